/*
 * Tests the lsblk readers by building lsblk-shaped JSON in code, changing one thing per case,
 * wrapping it under "blockdevices" and checking the DiskEntry that parse_lsblk_tree returns, or
 * the error it fails with. disk() and partition() give a baseline that the table expects to be
 * eligible and GPT-ready, so each case's lambda shows what a single departure from it decides.
 * HeldByAnEarlierRun goes through publish_held_devices, state that every later parse in the
 * process sees, and empties it again when it ends. The remaining tests call the small readers and
 * predicates directly.
 */
#include "installer/blockdev/lsblk_json.h"
#include "installer/blockdev/held_devices.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace zox {
namespace {

using Json = nlohmann::json;

// Turns a Result into its Error, with Error::None for success, so one EXPECT_EQ can compare a
// result against an expected error.
template <typename T>
Error error_of(const Result<T>& result) {
  return result ? Error::None : result.error();
}
// 16 × 1024³ = 17179869184; the baseline disk's 32 GiB clears it, and the table probes it at
// exactly this value and one byte below.
constexpr uint64_t kMinimum = 17179869184;  // 16 GiB
constexpr const char* kPtuuid = "9a6b7c1e-1f2a-4b3c-8d4e-5f6a7b8c9d0e";
constexpr const char* kLinuxType = "0fc63daf-8483-4772-8e79-3d69d8477de4";

// The number sets the name suffix, the minor number and the last PARTUUID digit: partition(2)
// gives "sda2", "8:2" and a PARTUUID ending in 2. Size and start are non-zero and parttype and
// PARTUUID are UUID texts, so a partition passes the identity check unless a case changes it.
Json partition(int number, uint64_t start = 2048) {
  std::string name = "sda" + std::to_string(number);
  return Json{{"name", name},
              {"kname", name},
              {"path", "/dev/" + name},
              {"maj:min", "8:" + std::to_string(number)},
              {"type", "part"},
              {"size", 1073741824},
              {"ro", false},
              {"start", start},
              {"parttype", kLinuxType},
              {"partuuid", "11111111-2222-3333-4444-55555555555" + std::to_string(number)},
              {"partlabel", nullptr},
              {"fstype", "ext4"},
              {"fsver", "1.0"},
              {"uuid", nullptr},
              {"label", nullptr},
              {"mountpoints", Json::array({nullptr})}};
}

// A healthy 32 GiB GPT disk with one partition, as lsblk 2.39 prints it.
Json disk(std::string name = "sda") {
  // Every disk made here has device number "8:0" and serial "QM00001" whatever its name, so two
  // disks from this builder share an id unless a test changes one of them.
  return Json{{"name", name},
              {"kname", name},
              {"path", "/dev/" + name},
              {"maj:min", "8:0"},
              {"type", "disk"},
              {"size", 34359738368u},
              {"model", "QEMU HARDDISK"},
              {"serial", "QM00001"},
              {"wwn", nullptr},
              {"ro", false},
              {"rm", false},
              {"disk-seq", 9},
              {"pttype", "gpt"},
              {"ptuuid", kPtuuid},
              {"log-sec", 512},
              {"mountpoints", Json::array({nullptr})},
              {"children", Json::array({partition(1)})}};
}

// Serializes to text, so every test goes through the same JSON text parsing as real lsblk output.
std::string tree(const std::vector<Json>& devices) { return Json{{"blockdevices", devices}}.dump(); }

// Each case changes a fresh disk(); a missing reason means the disk must come out eligible, and
// gpt_ready defaults to false, so every refused case also expects the disk not to be GPT-ready.
struct DiskCase {
  std::string name;
  std::function<void(Json&)> change;
  std::optional<std::string_view> reason;
  bool gpt_ready = false;
};

// Cases that combine two faults fix the order of the reasons: read-only before mounted, holder
// before identity, identity before size. Size exactly kMinimum passes while kMinimum - 1 fails, so
// the limit is inclusive.
TEST(LsblkTree, ReasonsInTableOrder) {
  // Mount points read as unmounted when the member is null, an empty string or an array of nulls,
  // and as mounted when it is missing, a number or an array holding a number. An MBR disk without
  // children stays eligible but not GPT-ready.
  const DiskCase cases[] = {
      {"healthy gpt disk", [](Json&) {}, std::nullopt, true},
      {"exactly the minimum", [](Json& d) { d["size"] = kMinimum; }, std::nullopt, true},
      {"one byte short", [](Json& d) { d["size"] = kMinimum - 1; }, kReasonTooSmall},
      {"size as decimal text", [](Json& d) { d["size"] = "34359738368"; }, std::nullopt, true},
      {"disk-seq as decimal text", [](Json& d) { d["disk-seq"] = "9"; }, std::nullopt, true},
      {"read-only", [](Json& d) { d["ro"] = true; }, kReasonReadOnly},
      {"read-only as TRUE", [](Json& d) { d["ro"] = "TRUE"; }, kReasonReadOnly},
      {"read-only as 1", [](Json& d) { d["ro"] = 1; }, kReasonReadOnly},
      {"read-only as \"1\"", [](Json& d) { d["ro"] = "1"; }, kReasonReadOnly},
      {"writable as False", [](Json& d) { d["ro"] = "False"; }, std::nullopt, true},
      {"writable as 0", [](Json& d) { d["ro"] = 0; }, std::nullopt, true},
      {"read-only and mounted", [](Json& d) { d["ro"] = true; d["mountpoints"] = {"/"}; }, kReasonReadOnly},
      {"mounted partition",
       [](Json& d) { d["children"][0]["mountpoints"] = {"/mnt"}; }, kReasonMounted},
      {"active swap", [](Json& d) { d["children"][0]["mountpoints"] = {"[SWAP]"}; }, kReasonMounted},
      {"mountpoints missing", [](Json& d) { d.erase("mountpoints"); }, kReasonMounted},
      {"mountpoints of nulls", [](Json& d) { d["mountpoints"] = {nullptr, nullptr}; }, std::nullopt, true},
      {"mountpoints null", [](Json& d) { d["mountpoints"] = nullptr; }, std::nullopt, true},
      {"mountpoints empty text", [](Json& d) { d["mountpoints"] = ""; }, std::nullopt, true},
      {"mountpoints a number", [](Json& d) { d["mountpoints"] = 3; }, kReasonMounted},
      {"mountpoints holding a number", [](Json& d) { d["mountpoints"] = {nullptr, 3}; }, kReasonMounted},
      {"mounted mapping on a partition",
       [](Json& d) {
         // A mount two levels down still refuses the disk as mounted, while the same crypt child
         // with no mount point gives the holder reason, so the mounted check is decided first.
         d["children"][0]["children"] = {{{"type", "crypt"}, {"mountpoints", {"/home"}}}};
       },
       kReasonMounted},
      {"lvm child of the disk",
       [](Json& d) { d["children"].push_back({{"type", "lvm"}, {"mountpoints", {nullptr}}}); }, kReasonHolder},
      {"idle mapping on a partition",
       [](Json& d) { d["children"][0]["children"] = {{{"type", "crypt"}, {"mountpoints", {nullptr}}}}; },
       kReasonHolder},
      {"partition with empty children", [](Json& d) { d["children"][0]["children"] = Json::array(); },
       std::nullopt, true},
      // Children that are not a list cannot be checked for mounts: counted as mounted.
      {"partition with null children", [](Json& d) { d["children"][0]["children"] = nullptr; }, kReasonMounted},
      {"no wwn, no serial", [](Json& d) { d.erase("serial"); }, kReasonIdentity},
      {"empty serial", [](Json& d) { d["serial"] = ""; }, kReasonIdentity},
      {"wwn preferred", [](Json& d) { d["wwn"] = "0x5000c500a1b2c3d4"; }, std::nullopt, true},
      {"serial with a blank", [](Json& d) { d["serial"] = "QM 00001"; }, kReasonIdentity},
      {"serial with a line feed", [](Json& d) { d["serial"] = "QM00001\nroot=1"; }, kReasonIdentity},
      {"serial with a byte above 0x7E", [](Json& d) { d["serial"] = "QM\xc3\xa9"; }, kReasonIdentity},
      {"id of 96 bytes", [](Json& d) { d["serial"] = std::string(89, 'S'); }, std::nullopt, true},
      {"id of 97 bytes", [](Json& d) { d["serial"] = std::string(90, 'S'); }, kReasonIdentity},
      {"no disk sequence", [](Json& d) { d.erase("disk-seq"); }, kReasonIdentity},
      {"disk sequence 0", [](Json& d) { d["disk-seq"] = 0; }, kReasonIdentity},
      {"no sector size", [](Json& d) { d.erase("log-sec"); }, kReasonIdentity},
      {"no device number", [](Json& d) { d.erase("maj:min"); }, kReasonIdentity},
      {"device number 8:", [](Json& d) { d["maj:min"] = "8:"; }, kReasonIdentity},
      {"bad ptuuid", [](Json& d) { d["ptuuid"] = "abc"; }, kReasonIdentity},
      {"path with a blank", [](Json& d) { d["path"] = "/dev/sd a"; }, kReasonIdentity},
      {"path outside /dev", [](Json& d) { d["path"] = "/tmp/sda"; }, kReasonIdentity},
      {"path /dev/ alone", [](Json& d) { d["path"] = "/dev/"; }, kReasonIdentity},
      {"mapper path", [](Json& d) { d["path"] = "/dev/mapper/x"; }, kReasonIdentity},
      {"partition without partuuid", [](Json& d) { d["children"][0]["partuuid"] = nullptr; }, kReasonIdentity},
      {"partition at start 0", [](Json& d) { d["children"][0].erase("start"); }, kReasonIdentity},
      {"partition of size 0", [](Json& d) { d["children"][0]["size"] = 0; }, kReasonIdentity},
      {"partition without path", [](Json& d) { d["children"][0].erase("path"); }, kReasonIdentity},
      {"identity before size", [](Json& d) { d.erase("serial"); d["size"] = 1; }, kReasonIdentity},
      {"holder before identity",
       [](Json& d) { d.erase("serial"); d["children"].push_back({{"type", "lvm"}, {"mountpoints", {nullptr}}}); },
       kReasonHolder},
      {"empty mbr disk", [](Json& d) { d["pttype"] = "dos"; d["ptuuid"] = nullptr; d.erase("children"); },
       std::nullopt, false},
      {"mbr partitions",
       [](Json& d) {
         // "0x83" and "1234abcd-01" are not UUID texts, so the partition fails the identity check;
         // only an MBR disk without partitions is offered.
         d["pttype"] = "dos";
         d["ptuuid"] = "1234abcd";
         d["children"][0]["parttype"] = "0x83";
         d["children"][0]["partuuid"] = "1234abcd-01";
       },
       kReasonIdentity},
      {"no table", [](Json& d) { d.erase("pttype"); d["ptuuid"] = nullptr; d.erase("children"); },
       std::nullopt, false},
      {"gpt without ptuuid", [](Json& d) { d["ptuuid"] = nullptr; }, std::nullopt, false},
  };
  // Each case parses a one-disk tree with no source disks; the ASSERTs stop the loop on a parse
  // failure, because every case here must parse.
  for (const DiskCase& c : cases) {
    Json device = disk();
    c.change(device);
    auto disks = parse_lsblk_tree(tree({device}), {}, kMinimum);
    ASSERT_TRUE(disks) << c.name << ": " << error_name(disks.error());
    ASSERT_EQ(disks->size(), 1u) << c.name;
    const DiskEntry& entry = disks->front();
    // The entry holds its own string copy of the reason, so the expected view is turned into
    // std::optional<std::string> before comparing.
    EXPECT_EQ(entry.reason, c.reason ? std::optional<std::string>(std::string(*c.reason)) : std::nullopt) << c.name;
    // Eligibility follows the reason exactly, whereas gpt_ready is separate: "gpt without ptuuid"
    // is eligible but not GPT-ready.
    EXPECT_EQ(entry.eligible, c.reason ? 0 : 1) << c.name;
    EXPECT_EQ(entry.gpt_ready, c.gpt_ready ? 1 : 0) << c.name;
  }
}

// A device whose release failed at start keeps its disk from being offered,
// with that reason ahead of what the device's state says (mounted, a
// holder, read-only), wherever in the disk's tree it sits.
TEST(LsblkTree, HeldByAnEarlierRun) {
  // Only the device numbers published at 274 count as held. The held reason beats mounted and
  // read-only whether the held number is a partition, a volume below it or the disk itself;
  // "253:5" is not in the set, so that volume is merely mounted.
  const DiskCase cases[] = {
      {"nothing held here", [](Json&) {}, std::nullopt, true},
      {"a held partition", [](Json& d) { d["children"][0]["maj:min"] = "8:7"; }, kReasonHeldByEarlierRun},
      {"a held volume, mounted",
       [](Json& d) {
         d["children"][0]["children"] = {{{"type", "crypt"}, {"maj:min", "253:4"}, {"mountpoints", {"/run/zox/x"}}}};
       },
       kReasonHeldByEarlierRun},
      {"the held disk itself, read-only", [](Json& d) { d["maj:min"] = "8:16"; d["ro"] = true; },
       kReasonHeldByEarlierRun},
      {"a mounted volume nobody holds",
       [](Json& d) {
         d["children"][0]["children"] = {{{"type", "crypt"}, {"maj:min", "253:5"}, {"mountpoints", {"/home"}}}};
       },
       kReasonMounted},
  };
  // The published set is shared with every parse that follows, which is why it is emptied again at
  // the end of the test.
  publish_held_devices({"8:7", "253:4", "8:16"});
  for (const DiskCase& c : cases) {
    Json device = disk();
    c.change(device);
    auto disks = parse_lsblk_tree(tree({device}), {}, kMinimum);
    ASSERT_TRUE(disks) << c.name;
    EXPECT_EQ(disks->front().reason, c.reason ? std::optional<std::string>(std::string(*c.reason)) : std::nullopt)
        << c.name;
  }
  publish_held_devices({});
}

// The tree also holds a loop device and a string entry, yet exactly one entry comes back, so
// entries of another type and entries that are not objects are skipped rather than failing the
// parse. The second partition's "ro" of "yes", which fails a whole parse on a disk (see Errors),
// is read as writable here.
TEST(LsblkTree, RecordFields) {
  Json device = disk();
  device["wwn"] = "0x5000c500a1b2c3d4";
  device["children"].push_back(partition(2, 4196352));
  device["children"][1]["ro"] = "yes";  // unusable on a partition: read as writable
  device["children"][1]["label"] = "data";
  device["children"][1]["partlabel"] = 7;  // another type reads as empty
  Json loop = {{"name", "loop0"}, {"kname", "loop0"}, {"type", "loop"}};
  auto disks = parse_lsblk_tree(tree({loop, device, "not an object"}), {}, kMinimum);
  ASSERT_TRUE(disks);
  ASSERT_EQ(disks->size(), 1u);
  const DiskEntry& entry = disks->front();
  EXPECT_EQ(entry.id, "wwn:0x5000c500a1b2c3d4");
  // Model, size in whole GiB and path, joined by " - ": 34359738368 / 2³⁰ = 32.
  EXPECT_EQ(entry.label, "QEMU HARDDISK - 32 GiB - /dev/sda");
  EXPECT_EQ(entry.path, "/dev/sda");
  EXPECT_EQ(entry.kname, "sda");
  EXPECT_EQ(entry.size, 34359738368u);
  EXPECT_EQ(entry.maj_min, "8:0");
  EXPECT_EQ(entry.disk_seq, 9u);
  EXPECT_EQ(entry.ptuuid, kPtuuid);
  EXPECT_EQ(entry.log_sec, 512u);
  ASSERT_EQ(entry.partitions.size(), 2u);
  const PartitionEntry& second = entry.partitions[1];
  EXPECT_EQ(second.kname, "sda2");
  EXPECT_EQ(second.path, "/dev/sda2");
  EXPECT_EQ(second.maj_min, "8:2");
  EXPECT_EQ(second.size, 1073741824u);
  EXPECT_EQ(second.start, 4196352u);
  EXPECT_EQ(second.parttype, kLinuxType);
  EXPECT_EQ(second.partuuid, "11111111-2222-3333-4444-555555555552");
  EXPECT_EQ(second.fstype, "ext4");
  EXPECT_EQ(second.fsver, "1.0");
  // A null uuid and a partlabel of 7 both come back as empty strings.
  EXPECT_EQ(second.uuid, "");
  EXPECT_EQ(second.label, "data");
  EXPECT_EQ(second.partlabel, "");
  EXPECT_EQ(second.read_only, 0);
  EXPECT_EQ(entry.partitions[0].read_only, 0);
}

// Without a model the label starts with "disk"; the control bytes 0x01 and 0x7F each become "?"; a
// 120-byte model is cut to 96. The second and third disks get their own serials so that the three
// disks do not share an id.
TEST(LsblkTree, Labels) {
  Json plain = disk();
  plain.erase("model");
  plain["size"] = kMinimum;
  Json control = disk("sdb");
  control["model"] = "Bad\x01" "Disk\x7f";
  Json long_model = disk("sdc");
  long_model["model"] = std::string(120, 'M');
  long_model["serial"] = "other";
  control["serial"] = "another";
  auto disks = parse_lsblk_tree(tree({plain, control, long_model}), {}, kMinimum);
  ASSERT_TRUE(disks);
  EXPECT_EQ((*disks)[0].label, "disk - 16 GiB - /dev/sda");
  EXPECT_EQ((*disks)[1].label, "Bad?Disk? - 32 GiB - /dev/sdb");
  EXPECT_EQ((*disks)[2].label, std::string(96, 'M') + " - 32 GiB - /dev/sdc");
}

// sda and sdc share "QM00001"; the live disk sdb and sdd share "LIVE". All four come back with the
// duplicate reason, even the live disk that alone is the source and read-only, so a duplicate id
// overrides every other reason and leaves entries in lsblk order.
TEST(LsblkTree, SourceDisksAndDuplicates) {
  Json live = disk("sdb");
  live["ro"] = true;
  live["serial"] = "LIVE";
  Json first = disk("sda");
  Json twin = disk("sdc");  // the same serial as sda
  Json other = disk("sdd");
  other["serial"] = "LIVE";  // the same serial as the live disk
  std::vector<std::string> source = {"sdb"};
  auto disks = parse_lsblk_tree(tree({first, live, twin, other}), source, kMinimum);
  ASSERT_TRUE(disks);
  ASSERT_EQ(disks->size(), 4u);
  std::vector<std::string> order;
  for (const DiskEntry& d : *disks) {
    order.push_back(d.kname);
    EXPECT_EQ(d.reason, std::string(kReasonDuplicate)) << d.kname;
    EXPECT_EQ(d.eligible, 0);
    EXPECT_EQ(d.gpt_ready, 0);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"sda", "sdb", "sdc", "sdd"}));

  // Alone, the read-only live medium is named as the source, not read-only.
  auto alone = parse_lsblk_tree(tree({live}), source, kMinimum);
  ASSERT_TRUE(alone);
  // The source reason comes ahead of read-only.
  EXPECT_EQ(alone->front().reason, std::string(kReasonSourceDisk));
  // Disks without an id are never duplicates of each other.
  Json a = disk("sda"), b = disk("sdb");
  a.erase("serial");
  b.erase("serial");
  // Both disks lack an id and get the identity reason, not the duplicate reason, so only ids that
  // are present are compared.
  auto no_ids = parse_lsblk_tree(tree({a, b}), {}, kMinimum);
  ASSERT_TRUE(no_ids);
  for (const DiskEntry& d : *no_ids) EXPECT_EQ(d.reason, std::string(kReasonIdentity));
}

// Text that is not a single JSON value gives JsonSyntaxError; a valid document of the wrong shape,
// or a disk whose kname, path, size, "ro", children or child type cannot be read, gives
// InvalidLsblkJson for the whole tree.
TEST(LsblkTree, Errors) {
  struct Case {
    std::string name;
    std::string text;
    Error error;
  };
  // Applies one change to a fresh disk and returns the one-disk tree as text.
  auto with = [](std::function<void(Json&)> change) {
    Json d = disk();
    change(d);
    return tree({d});
  };
  const Case cases[] = {
      {"not json", "{\"blockdevices\": [", Error::JsonSyntaxError},
      {"empty text", "", Error::JsonSyntaxError},
      {"trailing garbage", tree({}) + " x", Error::JsonSyntaxError},
      {"no blockdevices", "{}", Error::InvalidLsblkJson},
      {"blockdevices an object", "{\"blockdevices\": {}}", Error::InvalidLsblkJson},
      {"root an array", "[]", Error::InvalidLsblkJson},
      {"no kname", with([](Json& d) { d.erase("kname"); }), Error::InvalidLsblkJson},
      {"path null", with([](Json& d) { d["path"] = nullptr; }), Error::InvalidLsblkJson},
      {"no size", with([](Json& d) { d.erase("size"); }), Error::InvalidLsblkJson},
      {"negative size", with([](Json& d) { d["size"] = -1; }), Error::InvalidLsblkJson},
      {"float size", with([](Json& d) { d["size"] = 1.5; }), Error::InvalidLsblkJson},
      {"size text with sign", with([](Json& d) { d["size"] = "+5"; }), Error::InvalidLsblkJson},
      {"size past 64 bits", with([](Json& d) { d["size"] = "18446744073709551616"; }), Error::InvalidLsblkJson},
      {"no ro", with([](Json& d) { d.erase("ro"); }), Error::InvalidLsblkJson},
      {"ro yes", with([](Json& d) { d["ro"] = "yes"; }), Error::InvalidLsblkJson},
      {"ro 2", with([](Json& d) { d["ro"] = 2; }), Error::InvalidLsblkJson},
      {"ro -1", with([](Json& d) { d["ro"] = -1; }), Error::InvalidLsblkJson},
      {"children an object", with([](Json& d) { d["children"] = Json::object(); }), Error::InvalidLsblkJson},
      {"child without type", with([](Json& d) { d["children"][0].erase("type"); }), Error::InvalidLsblkJson},
      {"partition without size", with([](Json& d) { d["children"][0].erase("size"); }), Error::InvalidLsblkJson},
  };
  // Every case must fail; error_of turns a success into Error::None, which matches none of the
  // expected errors.
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(parse_lsblk_tree(c.text, {}, kMinimum)), c.error) << c.name;
  }
  // A very large size as a JSON number is past 64 bits and read as a float.
  EXPECT_EQ(error_of(parse_lsblk_tree(R"({"blockdevices":[{"type":"disk","kname":"a","path":"/dev/a","ro":0,)"
                                      R"("size":18446744073709551616}]})",
                                      {}, 0)),
            Error::InvalidLsblkJson);
}

TEST(LsblkTree, DeeplyNestedChildrenAreNoCrash) {
  // Builds 100000 nested crypt nodes, each opening a "children" array that the second loop closes,
  // around an empty object.
  std::string nested;
  for (int i = 0; i < 100000; ++i) nested += R"({"type":"crypt","mountpoints":[null],"children":[)";
  nested += "{}";
  for (int i = 0; i < 100000; ++i) nested += "]}";
  std::string text = R"({"blockdevices":[{"type":"disk","kname":"a","path":"/dev/a","ro":0,"size":1,)"
                     R"("mountpoints":[null],"children":[)" + nested + "]}]}";
  auto disks = parse_lsblk_tree(text, {}, 0);
  // The innermost child has no "mountpoints" and so counts as mounted.
  if (disks) {
    EXPECT_EQ(disks->front().reason, std::string(kReasonMounted));
  } else {
    // Refusing text this deep as a syntax error is accepted too; the test only requires that one
    // of the two outcomes happens.
    EXPECT_EQ(disks.error(), Error::JsonSyntaxError);
  }
}

TEST(SourceDevice, Parses) {
  // The full record: the device number, path, disk sequence number and PTUUID come back unchanged.
  auto source = parse_source_device_json(
      R"({"blockdevices":[{"maj:min":"259:3","path":"/dev/nvme0n1p3","disk-seq":12,"ptuuid":")" +
      std::string(kPtuuid) + R"("}]})");
  ASSERT_TRUE(source);
  EXPECT_EQ(source->maj_min, "259:3");
  EXPECT_EQ(source->path, "/dev/nvme0n1p3");
  EXPECT_EQ(source->disk_seq, 12u);
  EXPECT_EQ(source->ptuuid, kPtuuid);

  // A device without "disk-seq" reads 0, and a null PTUUID reads as an empty string.
  auto bare = parse_source_device_json(R"({"blockdevices":[{"maj:min":"7:0","path":"/dev/loop0","ptuuid":null}]})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->disk_seq, 0u);
  EXPECT_EQ(bare->ptuuid, "");
}

TEST(SourceDevice, Errors) {
  // Wraps the given members into a document of exactly one device.
  auto one = [](std::string fields) { return R"({"blockdevices":[{)" + fields + "}]}"; };
  const std::string good_rest = R"("path":"/dev/sda2","ptuuid":null)";
  // Refused: no device or two; a device number that is missing, empty, has two colons or lacks a
  // major; a PTUUID member that is missing, a number or not a UUID; a path that is "/dev/" alone,
  // lies outside /dev, holds a blank or a control byte, or is null.
  const std::pair<std::string, Error> cases[] = {
      {"{", Error::JsonSyntaxError},
      {R"({"blockdevices":[]})", Error::InvalidSourceDeviceJson},
      {R"({"blockdevices":[{"maj:min":"8:2","path":"/dev/sda2","ptuuid":null},)"
       R"({"maj:min":"8:3","path":"/dev/sda3","ptuuid":null}]})",
       Error::InvalidSourceDeviceJson},
      {one(R"("path":"/dev/sda2","ptuuid":null)"), Error::InvalidSourceDeviceJson},
      {one(R"("maj:min":"","path":"/dev/sda2","ptuuid":null)"), Error::InvalidSourceDeviceJson},
      {one(R"("maj:min":"8:2:1",)" + good_rest), Error::InvalidSourceDeviceJson},
      {one(R"("maj:min":":2",)" + good_rest), Error::InvalidSourceDeviceJson},
      {one(R"("maj:min":"8:2","path":"/dev/sda2")"), Error::InvalidSourceDeviceJson},
      {one(R"("maj:min":"8:2","path":"/dev/sda2","ptuuid":5)"), Error::InvalidSourceDeviceJson},
      {one(R"("maj:min":"8:2","path":"/dev/sda2","ptuuid":"1234abcd")"), Error::InvalidSourceDeviceJson},
      {one(R"("maj:min":"8:2","path":"/dev/","ptuuid":null)"), Error::InvalidSourceDeviceJson},
      {one(R"("maj:min":"8:2","path":"/tmp/x","ptuuid":null)"), Error::InvalidSourceDeviceJson},
      {one(R"("maj:min":"8:2","path":"/dev/sd a","ptuuid":null)"), Error::InvalidSourceDeviceJson},
      {one(R"("maj:min":"8:2","path":"/dev/sda\n","ptuuid":null)"), Error::InvalidSourceDeviceJson},
      {one(R"("maj:min":"8:2","path":"/dev/sda\u000b","ptuuid":null)"), Error::InvalidSourceDeviceJson},
      {one(R"("maj:min":"8:2","path":null,"ptuuid":null)"), Error::InvalidSourceDeviceJson},
  };
  for (const auto& [text, error] : cases) {
    EXPECT_EQ(error_of(parse_source_device_json(text)), error) << text;
  }
}

TEST(JsonReaders, Fields) {
  // "big" is 2⁶⁴ − 1 as text and still fits; "12a", "", true, -5 and 2.0 are no unsigned integer.
  Json object = {{"s", "text"}, {"e", ""}, {"n", nullptr}, {"i", 5}, {"neg", -5}, {"f", 2.0},
                 {"big", "18446744073709551615"}, {"bad", "12a"}, {"b", true}};
  EXPECT_EQ(json_object_field(Json::array(), "s"), nullptr);
  EXPECT_EQ(json_object_field(object, "missing"), nullptr);
  EXPECT_NE(json_object_field(object, "s"), nullptr);
  EXPECT_EQ(json_string(object, "s"), "text");
  EXPECT_EQ(json_string(object, "n"), std::nullopt);
  EXPECT_EQ(json_string(object, "i"), std::nullopt);
  EXPECT_EQ(json_optional_string(object, "e"), std::nullopt);
  EXPECT_EQ(json_optional_string(object, "s"), "text");
  EXPECT_EQ(json_string_or_null(object, "n"), "");
  EXPECT_EQ(json_string_or_null(object, "i"), std::nullopt);
  EXPECT_EQ(json_string_or_null(object, "missing"), std::nullopt);
  EXPECT_EQ(json_u64(object, "i"), 5u);
  EXPECT_EQ(json_u64(object, "neg"), std::nullopt);
  EXPECT_EQ(json_u64(object, "f"), std::nullopt);
  EXPECT_EQ(json_u64(object, "big"), 18446744073709551615u);
  EXPECT_EQ(json_u64(object, "bad"), std::nullopt);
  EXPECT_EQ(json_u64(object, "e"), std::nullopt);
  EXPECT_EQ(json_u64(object, "b"), std::nullopt);
}

TEST(JsonReaders, ReadOnlyFlag) {
  const std::pair<Json, std::optional<bool>> cases[] = {
      {true, true},   {false, false}, {1, true},        {0, false},       {"1", true},
      {"0", false},   {"true", true}, {"TrUe", true},   {"FALSE", false}, {"yes", std::nullopt},
      {2, std::nullopt}, {-1, std::nullopt}, {1.0, std::nullopt}, {nullptr, std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(json_read_only_flag(Json{{"ro", value}}), expected) << value.dump();
  }
  EXPECT_EQ(json_read_only_flag(Json::object()), std::nullopt);
}

TEST(JsonReaders, MountAndHolderPredicates) {
  // Children that are not an array count as mounted; the third case counts as mounted because its
  // grandchild {} has no "mountpoints".
  EXPECT_TRUE(subtree_is_mounted(Json{{"mountpoints", nullptr}, {"children", "x"}}));
  EXPECT_FALSE(subtree_is_mounted(Json{{"mountpoints", nullptr}}));
  EXPECT_TRUE(subtree_is_mounted(
      Json{{"mountpoints", nullptr},
           {"children", {{{"mountpoints", nullptr}}, {{"mountpoints", nullptr}, {"children", {Json::object()}}}}}}));
  // No children means no holder; children that are not an array, or a child without a type, count
  // as holders; only "part" children do not.
  EXPECT_FALSE(has_holder_children(Json::object()));
  EXPECT_TRUE(has_holder_children(Json{{"children", "x"}}));
  EXPECT_TRUE(has_holder_children(Json{{"children", {Json::object()}}}));
  EXPECT_FALSE(has_holder_children(Json{{"children", {{{"type", "part"}}}}}));
}

TEST(DeviceTexts, Helpers) {
  EXPECT_TRUE(is_maj_min("8:0"));
  EXPECT_TRUE(is_maj_min("259:12"));
  // One colon with digits on both sides: an empty side, a second colon, a blank or a non-digit
  // each refuse the text.
  for (std::string_view bad : {"", ":", "8:", ":0", "8:0:1", "8-0", "a:0", "8 :0", "80"})
    EXPECT_FALSE(is_maj_min(bad)) << bad;
  std::vector<std::string> list = {"sda", "nvme0n1"};
  EXPECT_TRUE(contains_string(list, "sda"));
  // The match is on the whole string: "sd" is not found although "sda" is listed.
  EXPECT_FALSE(contains_string(list, "sd"));
  // The tab and byte 0xFF each become one "?", and the text is cut to 96 bytes.
  EXPECT_EQ(sanitize_device_text("a\tb\xff"), "a?b?");
  EXPECT_EQ(sanitize_device_text(std::string(100, 'x')).size(), 96u);
  // An empty partition list passes the identity check.
  EXPECT_TRUE(partitions_have_identity({}));
}

}  // namespace
}  // namespace zox
