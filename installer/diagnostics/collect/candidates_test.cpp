/*
 * Checks how debug candidates are found, along with two of the helpers that discovery uses. Table
 * tests feed literal paths and lsblk-style JSON to is_dev_path and partition_in_use. A scripted
 * runner answers only the live-root query, which shows that discover_candidates stops before
 * asking for the device tree whenever the live root cannot be resolved. The testbed test builds
 * real disks with layouts, file systems, a LUKS container, a mount and a changed udev property. It
 * then compares each disk's listing, repoints the live-root link and injects a faulty lsblk reply
 * to check that the live disk is excluded and that an unresolved source is reported. Every table
 * case carries a name that is streamed into the failure message.
 */
#include "installer/diagnostics/collect/candidates.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "tests/fakes/loop_device.h"
#include "tests/fakes/patient_runner.h"
#include "tests/fakes/scripted_runner.h"
#include "tests/fakes/testbed_disk.h"

namespace zox {
namespace {

// Only a single flat name directly under /dev passes. Per the table, names made of letters, digits
// and "_.+-" are accepted, while a subdirectory, a blank, a trailing line end, an upper-case
// prefix, a relative path, ".." or an empty name are all rejected.
TEST(IsDevPath, Table) {
  const struct {
    const char* text;
    bool expected;
  } cases[] = {
      {"/dev/sda", true},          {"/dev/nvme0n1p2", true},  {"/dev/x", true},
      {"/dev/a_b.c+d-e", true},    {"/dev/", false},          {"/dev", false},
      {"/dev/mapper/root", false}, {"/dev/sd a", false},      {"dev/sda", false},
      {"/dev/sda\n", false},       {"/DEV/sda", false},       {"/dev/../etc", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_dev_path(c.text), c.expected) << c.text;
}

// partition_in_use answers false only when sda2 is provably free. Per the table, any of these
// counts as in use: the disk itself being mounted or having no mountpoints field, anything stacked
// below sda2, a sibling that is no partition, a missing sda2, or children that are not a list. A
// different partition being mounted does not count.
TEST(PartitionInUse, Table) {
  const struct {
    const char* name;
    const char* disk;
    bool expected;
  } cases[] = {
      {"free", R"({"mountpoints": [null], "children": [
          {"kname": "sda1", "type": "part", "mountpoints": [null]},
          {"kname": "sda2", "type": "part", "mountpoints": [null]}]})", false},
      {"the partition mounted", R"({"mountpoints": [null], "children": [
          {"kname": "sda2", "type": "part", "mountpoints": ["/mnt"]}]})", true},
      {"another partition mounted", R"({"mountpoints": [null], "children": [
          {"kname": "sda1", "type": "part", "mountpoints": ["/boot"]},
          {"kname": "sda2", "type": "part", "mountpoints": [null]}]})", false},
      {"the disk mounted", R"({"mountpoints": ["/mnt"], "children": [
          {"kname": "sda2", "type": "part", "mountpoints": [null]}]})", true},
      {"the disk without mount points", R"({"children": [
          {"kname": "sda2", "type": "part", "mountpoints": [null]}]})", true},
      {"a crypt mapping on it", R"({"mountpoints": [null], "children": [
          {"kname": "sda2", "type": "part", "mountpoints": [null],
           "children": [{"kname": "dm-0", "type": "crypt", "mountpoints": [null]}]}]})", true},
      {"a mapping mounted below it", R"({"mountpoints": [null], "children": [
          {"kname": "sda2", "type": "part", "mountpoints": [null],
           "children": [{"kname": "dm-0", "type": "crypt", "mountpoints": ["/"]}]}]})", true},
      {"a child that is no partition", R"({"mountpoints": [null], "children": [
          {"kname": "sda2", "type": "part", "mountpoints": [null]},
          {"kname": "dm-1", "type": "lvm", "mountpoints": [null]}]})", true},
      {"no such partition", R"({"mountpoints": [null], "children": [
          {"kname": "sda1", "type": "part", "mountpoints": [null]}]})", true},
      {"no children", R"({"mountpoints": [null]})", true},
      {"children not a list", R"({"mountpoints": [null], "children": {}})", true},
  };
  for (const auto& c : cases) {
    auto disk = parse_json_text(c.disk);
    // ASSERT rather than EXPECT, because the next line dereferences the parsed value.
    ASSERT_TRUE(disk) << c.name;
    EXPECT_EQ(partition_in_use(*disk, "sda2"), c.expected) << c.name;
  }
}

// The exact argv that discover_candidates issues to resolve the live root; the scripted reply of
// each case is registered under it.
const std::vector<std::string> kLiveRootArgv = {"/usr/bin/lsblk", "--json", "--nodeps", "--output",
                                                "MAJ:MIN,PATH,DISK-SEQ,PTUUID", "/run/systemd/volatile-root"};

// Walker callbacks for SysfsWalker: this one finds no disk below the device, and the next one
// fails as if the sysfs ancestry were too deep. Their context is nullptr in every case.
Result<std::vector<std::string>> no_disks(const void*, std::string_view) { return std::vector<std::string>{}; }
Result<std::vector<std::string>> too_deep(const void*, std::string_view) { return fail(Error::SysfsAncestryTooDeep); }

// Each case ends in a different failure during live-root resolution. A nonzero lsblk exit gives
// ProbeFailed, a cancellation passes through unchanged, and an empty blockdevices list gives
// InvalidSourceDeviceJson. A loop device with no disk below it gives SourceMediaNotResolved, a
// walker error propagates, and a session without a walker gives NotSupported.
TEST(DiscoverCandidates, StopsBeforeTheTreeWhenTheLiveRootIsNotResolved) {
  const struct {
    const char* name;
    fakes::ScriptedReply live_root;
    SysfsWalker walker;
    Error expected;
  } cases[] = {
      {"lsblk fails", {.stdout_text = "{}", .code = 1}, {nullptr, no_disks}, Error::ProbeFailed},
      {"lsblk is canceled", {.error = Error::Canceled}, {nullptr, no_disks}, Error::Canceled},
      {"no device", {.stdout_text = R"({"blockdevices": []})"}, {nullptr, no_disks}, Error::InvalidSourceDeviceJson},
      {"no disk below it",
       {.stdout_text = R"({"blockdevices": [{"maj:min": "7:0", "path": "/dev/loop0", "ptuuid": null}]})"},
       {nullptr, no_disks},
       Error::SourceMediaNotResolved},
      {"the walk fails",
       {.stdout_text = R"({"blockdevices": [{"maj:min": "7:0", "path": "/dev/loop0", "ptuuid": null}]})"},
       {nullptr, too_deep},
       Error::SysfsAncestryTooDeep},
      {"no walker", {}, {}, Error::NotSupported},
  };
  for (const auto& c : cases) {
    fakes::ScriptedRunner scripted;
    scripted.on(kLiveRootArgv, c.live_root);
    DebugSession session;
    session.runner = scripted.runner();
    session.sysfs_walker = c.walker;
    auto found = discover_candidates(session);
    ASSERT_FALSE(found) << c.name;
    EXPECT_EQ(found.error(), c.expected) << c.name;
    // The tree is never asked for.
    EXPECT_LE(scripted.calls().size(), 1u) << c.name;
    // Any call that was made must belong to the inventory operation and carry a cancel hook. The
    // "no walker" case may issue no call at all.
    for (const auto& call : scripted.calls()) {
      EXPECT_EQ(call.operation, OperationId::debug_inventory);
      EXPECT_TRUE(call.has_cancel);
    }
  }
}

// Connects the session to the system's runner, sysfs walker and block operations, so that
// discovery sees the testbed's real devices.
void wire_system(DebugSession& session) {
  session.runner = fakes::patient_system_runner();
  session.sysfs_walker = system_sysfs_walker();
  session.block_ops = system_block_device_ops();
}

// A disk of the bench laid out with an sfdisk script, then file systems
// made on some of its partitions ({number, mkfs argv without the node}).
std::string disk_with(const std::string& layout, const std::map<int, std::vector<std::string>>& file_systems) {
  // Writes the sfdisk script to a temporary file and builds a 4G disk from it. Each mkfs then gets
  // its node appended, for example disk + "p2" for number 2. Any failure returns an empty string,
  // which the caller checks with empty().
  TestDir dir;
  std::ofstream(dir / "layout") << layout;
  auto disk = make_testbed_disk({"--size", "4G", "script:" + (dir / "layout")});
  if (!disk) return {};
  for (const auto& [number, mkfs] : file_systems) {
    std::vector<std::string> argv = mkfs;
    argv.push_back(*disk + "p" + std::to_string(number));
    if (!run_tool(argv)) return {};
  }
  // The testbed is refreshed after the file systems are made, before the disk is returned.
  if (!refresh_testbed(*disk)) return {};
  return *disk;
}

std::vector<std::string> ext4(const std::string& label) {
  return {"/usr/sbin/mkfs.ext4", "-q", "-F", "-L", label};
}

constexpr const char* kRoot = "4F68BCE3-E8CD-4DB1-96E7-FBCAF984B709";
constexpr const char* kEsp = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";

// For example, gpt({{"1GiB", kRoot}}) yields "label: gpt\nsize=1GiB, type=" followed by kRoot and
// a line feed.
std::string gpt(std::initializer_list<std::pair<const char*, const char*>> partitions) {
  std::string script = "label: gpt\n";
  for (auto [size, type] : partitions) script += std::string("size=") + size + ", type=" + type + "\n";
  return script;
}

// What a discovery listed on one disk: label, ESP path (empty for none),
// locked.
using Listed = std::vector<std::tuple<std::string, std::string, int>>;

// Keeps the inventory's order and takes only candidates whose disk path matches. A missing ESP
// becomes an empty string, and locked is widened to int so that the tuple compares directly.
Listed listed_on(const CandidateInventory& inventory, const std::string& disk) {
  Listed listed;
  for (const DebugCandidate& c : inventory.candidates) {
    if (c.disk.path != disk) continue;
    listed.emplace_back(c.label, c.esp ? c.esp->path : "", c.locked);
  }
  return listed;
}

TEST(TestbedCandidates, Table) {
  if (!in_testbed()) GTEST_SKIP() << "runs in the testbed (script.blockdev_testbed)";
  DebugSession session;
  wire_system(session);

  // Per the expected listings, these "linux" disks have an ESP at p1 and a 2 GiB root at p2.
  auto plain = make_testbed_disk({"--size", "4G", "linux"});
  auto mounted = make_testbed_disk({"--size", "4G", "linux"});
  auto upper = make_testbed_disk({"--size", "4G", "linux"});
  auto future_live = make_testbed_disk({"--size", "4G", "linux"});
  ASSERT_TRUE(plain && mounted && upper && future_live);
  // Two root partitions labelled ZOXLOGS and zoxlogs; only p2, the lower-case one, is expected in
  // the listing.
  const std::string logs = disk_with(gpt({{"1GiB", kRoot}, {"1GiB", kRoot}}), {{1, ext4("ZOXLOGS")}, {2, ext4("zoxlogs")}});
  // p1 gets a FAT32 file system and p2 an ext4 labelled "a", while p3 has none. Both roots are
  // expected without an ESP, and p3 is expected as "partial / unsupported".
  const std::string two_roots = disk_with(gpt({{"64MiB", kEsp}, {"1GiB", kRoot}, {"1GiB", kRoot}}),
                                          {{1, {"/usr/sbin/mkfs.fat", "-F", "32"}}, {2, ext4("a")}});
  const std::string locked = disk_with(gpt({{"1GiB", kRoot}}), {});
  ASSERT_FALSE(logs.empty() || two_roots.empty() || locked.empty());
  // The passphrase arrives on stdin through --key-file=-. A forced low pbkdf2 iteration count
  // keeps the format quick.
  ASSERT_TRUE(run_tool({"/usr/sbin/cryptsetup", "luksFormat", "--type", "luks2", "--pbkdf", "pbkdf2",
                        "--pbkdf-force-iterations", "1000", "--batch-mode", "--key-file=-", locked + "p1"},
                       "bench passphrase"));
  ASSERT_TRUE(refresh_testbed(locked));
  TestDir mount_dir;
  // Mounting p2 makes that disk's only root ineligible, so its listing must be empty.
  ASSERT_TRUE(run_tool({"/usr/bin/mount", *mounted + "p2", mount_dir.path()}));
  // What a tool that writes partition types in upper case would leave.
  ASSERT_TRUE(set_udev_property(*upper + "p2", "ID_PART_ENTRY_TYPE", kRoot));

  auto inventory = discover_candidates(session);
  // The mount is undone before the assertion, so a failed discovery does not leave it mounted;
  // value_or drops the result.
  run_tool({"/usr/bin/umount", mount_dir.path()}).value_or("");
  ASSERT_TRUE(inventory) << error_name(inventory.error());

  const struct {
    const char* name;
    std::string disk;
    Listed expected;
  } cases[] = {
      {"an ext4 root with its ESP", *plain, {{*plain + "p2 - 2 GiB - plain / unverified", *plain + "p1", 0}}},
      {"a mounted partition", *mounted, {}},
      {"upper-case PARTTYPE", *upper, {{*upper + "p2 - 2 GiB - plain / unverified", *upper + "p1", 0}}},
      {"ZOXLOGS skipped, zoxlogs kept", logs, {{logs + "p2 - 1 GiB - plain / unverified", "", 0}}},
      {"two roots, no ESP",
       two_roots,
       {{two_roots + "p2 - 1 GiB - plain / unverified", "", 0},
        {two_roots + "p3 - 1 GiB - partial / unsupported", "", 0}}},
      {"an encrypted root", locked, {{locked + "p1 - 1 GiB - locked / unverified", "", 1}}},
      {"not yet the live disk",
       *future_live,
       {{*future_live + "p2 - 2 GiB - plain / unverified", *future_live + "p1", 0}}},
  };
  // Each listing also fixes the order of candidates on its disk.
  for (const auto& c : cases) EXPECT_EQ(listed_on(*inventory, c.disk), c.expected) << c.name;

  // The live medium's disk is never offered, even with an eligible root.
  const std::string live_link = "/run/systemd/volatile-root";
  // The current target is saved so the link can be restored. readlink's output ends with a line
  // feed, which the substr on the restore line cuts off.
  auto live_target = run_tool({"/usr/bin/readlink", live_link});
  ASSERT_TRUE(live_target);
  // ln -sfn replaces the existing link in place, so that future_live's p2 now appears to be the
  // live root.
  ASSERT_TRUE(run_tool({"/usr/bin/ln", "-sfn", *future_live + "p2", live_link}));
  auto moved = discover_candidates(session);
  run_tool({"/usr/bin/ln", "-sfn", live_target->substr(0, live_target->find('\n')), live_link}).value_or("");
  ASSERT_TRUE(moved);
  // substr(5) drops the "/dev/" prefix, because leaf_disks holds bare names.
  EXPECT_EQ(moved->leaf_disks, std::vector<std::string>{future_live->substr(5)});
  EXPECT_EQ(listed_on(*moved, *future_live), Listed{});
  // Moving the live root must not change what is listed on the other disks.
  EXPECT_EQ(listed_on(*moved, *plain), listed_on(*inventory, *plain));

  // A listing without the live medium's disk.
  std::ofstream("/run/testbed/faults.json")
      << R"([{"match": "/usr/bin/lsblk --json --bytes --tree *", "exit": 0, "stdout": "{\"blockdevices\": []}"}])";
  // The fault rule makes the tree listing return no devices, so the live root's disk cannot be
  // found in it.
  auto unresolved = discover_candidates(session);
  // The fault list is emptied before asserting, so that later tests see normal lsblk output.
  std::ofstream("/run/testbed/faults.json") << "[]";
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error(), Error::SourceMediaNotResolved);
}

}  // namespace
}  // namespace zox
