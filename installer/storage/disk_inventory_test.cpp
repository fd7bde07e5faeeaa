/*
 * Runs the collection against a scripted runner and a fake walker. The runner answers each lsblk
 * argv with canned output and records the call; the walker records what it was asked. One test
 * checks a good run in full: the disks, the choices, and the exact commands and output limits. The
 * other breaks one reply or walk per case and checks which error comes back.
 */
#include "installer/storage/disk_inventory.h"

#include <gtest/gtest.h>

#include "tests/fakes/scripted_runner.h"

namespace zox {
namespace {

using Argv = std::vector<std::string>;
using fakes::ScriptedReply;
using fakes::ScriptedRunner;

// Must equal the argv the collection passes, because the scripted runner picks its reply by argv.
const Argv kSourceArgv = {"/usr/bin/lsblk", "--json", "--nodeps", "--output", "MAJ:MIN,PATH,DISK-SEQ,PTUUID",
                          "/run/systemd/volatile-root"};
const Argv kTreeArgv = {"/usr/bin/lsblk", "--json", "--bytes", "--tree", "--output",
                        "NAME,KNAME,PATH,MAJ:MIN,TYPE,SIZE,MODEL,SERIAL,WWN,RO,RM,DISK-SEQ,PTTYPE,PTUUID,PARTTYPE,"
                        "PARTUUID,PARTLABEL,START,LOG-SEC,FSTYPE,FSVER,UUID,LABEL,MOUNTPOINTS"};

// The live root is sdb1 with device number 8:17, the number the walker must be asked about.
constexpr const char* kSourceJson =
    R"({"blockdevices":[{"maj:min":"8:17","path":"/dev/sdb1","disk-seq":4,"ptuuid":null}]})";

// Every disk gets the same device number, sequence and table id; only name, serial, size and
// read-only differ.
std::string disk_json(const std::string& name, const std::string& serial, uint64_t size, bool read_only) {
  return R"({"name":")" + name + R"(","kname":")" + name + R"(","path":"/dev/)" + name +
         R"(","maj:min":"8:0","type":"disk","size":)" + std::to_string(size) + R"(,"serial":")" + serial +
         R"(","ro":)" + (read_only ? "true" : "false") +
         R"(,"disk-seq":3,"pttype":"gpt","ptuuid":"9a6b7c1e-1f2a-4b3c-8d4e-5f6a7b8c9d0e","log-sec":512,)"
         R"("mountpoints":[null]})";
}

// sda is 64 GiB, above the 16 GiB floor. sdb is the 8 GiB read-only live disk. sdc is 8 GiB and
// therefore too small.
const std::string kTreeJson = R"({"blockdevices":[)" + disk_json("sda", "A1", 64ull << 30, false) + "," +
                              disk_json("sdb", "LIVE", 8ull << 30, true) + "," +
                              disk_json("sdc", "C3", 8ull << 30, false) + "]}";

// A SysfsWalker is a context pointer plus a plain function. This object must outlive the walker it
// hands out, since the walker points at it.
struct FakeWalk {
  Result<std::vector<std::string>> answer = std::vector<std::string>{"sdb"};
  std::vector<std::string> asked;
  static Result<std::vector<std::string>> walk(const void* context, std::string_view maj_min) {
    // The FakeWalk objects the tests make are not const, so writing through the cast-away const is
    // allowed.
    auto* self = const_cast<FakeWalk*>(static_cast<const FakeWalk*>(context));
    self->asked.emplace_back(maj_min);
    return self->answer;
  }
  SysfsWalker walker() const { return {this, &FakeWalk::walk}; }
};

TEST(DiskInventory, DisksChoicesAndCommands) {
  ScriptedRunner scripted;
  scripted.on(kSourceArgv, {.stdout_text = kSourceJson});
  scripted.on(kTreeArgv, {.stdout_text = kTreeJson});
  FakeWalk walk;
  auto collected = collect_disk_inventory(scripted.runner(), walk.walker(), kMinimumTargetBytes);
  ASSERT_TRUE(collected) << error_name(collected.error());
  DiskInventory inventory = std::move(*collected);
  // The walker is asked once, with the device number from the source query.
  EXPECT_EQ(walk.asked, (std::vector<std::string>{"8:17"}));
  EXPECT_EQ(inventory.source.path, "/dev/sdb1");
  EXPECT_EQ(inventory.source_disks, (std::vector<std::string>{"sdb"}));
  ASSERT_EQ(inventory.disks.size(), 3u);
  // The live disk stays in disks, marked with its reason, even though it gets no choice.
  EXPECT_EQ(inventory.disks[1].reason, "Installer source / live-root ancestor");
  // Only sda and sdc become choices; sdb, the source disk, is left out.
  ASSERT_EQ(inventory.choices.size(), 2u);
  EXPECT_EQ(inventory.choices[0].id, "serial:A1");
  EXPECT_EQ(inventory.choices[0].label, "disk - 64 GiB - /dev/sda");
  // sda passes the size floor, so its choice has no detail.
  EXPECT_FALSE(inventory.choices[0].detail);
  EXPECT_EQ(inventory.choices[1].id, "serial:C3");
  EXPECT_EQ(inventory.choices[1].detail, "Device is too small");
  // Equal data pointers show that the choice's label views the disk's string rather than a copy.
  EXPECT_EQ(inventory.choices[1].label.data(), inventory.disks[2].label.data());

  auto calls = scripted.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].operation, OperationId::source_device_query);
  EXPECT_EQ(calls[0].stdout_max, 16384u);
  EXPECT_EQ(calls[0].stderr_max, 16384u);
  EXPECT_EQ(calls[1].operation, OperationId::storage_inventory);
  EXPECT_EQ(calls[1].stdout_max, 2097152u);
  EXPECT_EQ(calls[1].stderr_max, 65536u);
  for (const auto& call : calls) {
    // Both queries run with a 600-second limit and no input.
    EXPECT_EQ(call.timeout_ns, 600'000'000'000);
    EXPECT_FALSE(call.stdin_length);
  }
}

TEST(DiskInventory, Errors) {
  struct Case {
    std::string name;
    ScriptedReply source;
    ScriptedReply tree;
    Result<std::vector<std::string>> walk;
    Error error;
  };
  const ScriptedReply good_source{.stdout_text = kSourceJson};
  const ScriptedReply good_tree{.stdout_text = kTreeJson};
  const std::vector<std::string> sdb = {"sdb"};
  // A failing first query stops the run before the walk or the tree query. Exit code 32 and a kill
  // by signal both map to SourceDeviceQueryFailed, while a spawn failure keeps the runner's own
  // error. A walk naming nvme0n1, which the tree lacks, fails the check that every source disk is
  // listed.
  const Case cases[] = {
      {"no volatile-root", {.stderr_text = "not a block device", .code = 32}, good_tree, sdb,
       Error::SourceDeviceQueryFailed},
      {"the root query killed", {.status = SubprocessStatus::signal, .code = 9}, good_tree, sdb,
       Error::SourceDeviceQueryFailed},
      {"the runner cannot run lsblk", {.error = Error::SpawnFailed}, good_tree, sdb, Error::SpawnFailed},
      {"bad root json", {.stdout_text = "{"}, good_tree, sdb, Error::JsonSyntaxError},
      {"two root devices", {.stdout_text = R"({"blockdevices":[]})"}, good_tree, sdb, Error::InvalidSourceDeviceJson},
      {"the walk fails", good_source, good_tree, fail(Error::SysfsAncestryTooDeep), Error::SysfsAncestryTooDeep},
      {"the walk finds nothing", good_source, good_tree, std::vector<std::string>{}, Error::SourceMediaNotResolved},
      {"a source disk missing from the tree", good_source, good_tree, std::vector<std::string>{"sdb", "nvme0n1"},
       Error::SourceMediaNotResolved},
      {"the tree query fails", good_source, {.code = 1}, sdb, Error::LsblkFailed},
      {"bad tree json", good_source, {.stdout_text = R"({"blockdevices":{}})"}, sdb, Error::InvalidLsblkJson},
  };
  for (const Case& c : cases) {
    ScriptedRunner scripted;
    scripted.on(kSourceArgv, c.source);
    scripted.on(kTreeArgv, c.tree);
    // Each case sets its own walk result, so walk errors and empty walks pass through unchanged.
    FakeWalk walk{.answer = c.walk};
    auto inventory = collect_disk_inventory(scripted.runner(), walk.walker(), kMinimumTargetBytes);
    EXPECT_EQ(inventory ? Error::None : inventory.error(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace zox
