/*
 * Tests the installation checks against a scripted runner that answers only the exact argv it was
 * given and records every call. Each table case gets its own runner or inventory, so calls and
 * collisions never carry over between cases. The account cases show the passwd lookup runs before
 * the group lookup and that any answer other than "not found" stops the check there. The FAT id
 * cases feed fixed bytes through a RandomSource and spread taken ids over two disks, with attempts
 * taken from fat_id_attempts as the run takes them.
 */
#include "installer/engine/installation_checks.h"

#include <gtest/gtest.h>

#include "installer/engine/installation_run_test.h"
#include "tests/fakes/scripted_runner.h"

namespace zox {
namespace {

using fakes::ScriptedReply;
using fakes::ScriptedRunner;
using run_test::exits;

// A reply for a subprocess ended by signal 9 rather than an exit, to show that any outcome other
// than an exit status is refused.
ScriptedReply killed() {
  ScriptedReply reply;
  reply.status = SubprocessStatus::signal;
  reply.code = 9;
  return reply;
}

// The argv must match the runner's call exactly, program path included, or the scripted reply is
// never used.
std::vector<std::string> getent(std::string database, std::string key) {
  return {"/usr/bin/getent", std::move(database), std::move(key)};
}

struct AccountCase {
  const char* name;
  ScriptedReply passwd;
  ScriptedReply group;
  Error expected;  // None: free
  // How many lookups ran: 1 means the group lookup was skipped because the passwd answer already
  // decided the case.
  size_t commands;
};

TEST(AccountChecks, NewAccountNeedsBothLookupsToFindNothing) {
  const AccountCase cases[] = {
      {"neither exists", exits(2), exits(2), Error::None, 2},
      {"user exists", exits(0, "ada:x:1001:1001::/home/ada:/bin/sh\n"), exits(2), Error::AccountAlreadyExists, 1},
      {"group exists", exits(2), exits(0, "ada:x:1001:\n"), Error::AccountAlreadyExists, 2},
      {"lookup broken", exits(1), exits(2), Error::AccountQueryFailed, 1},
      {"group lookup killed", exits(2), killed(), Error::AccountQueryFailed, 2},
  };
  for (const AccountCase& c : cases) {
    ScriptedRunner runner;
    runner.on(getent("passwd", "ada"), c.passwd);
    runner.on(getent("group", "ada"), c.group);
    auto checked = check_account_free(runner.runner(), "ada");
    // Error names are compared so that a failure prints readable names; a success counts as
    // Error::None.
    EXPECT_EQ(error_name(checked ? Error::None : checked.error()), error_name(c.expected)) << c.name;
    // ASSERT ends the whole test on a wrong count, before the per-call checks below index into the
    // calls.
    ASSERT_EQ(runner.calls().size(), c.commands) << c.name;
    for (const fakes::RecordedCommand& call : runner.calls()) {
      EXPECT_EQ(call.operation, OperationId::account_preflight) << c.name;
      // Every lookup carries a 30 s limit, 16 KiB output caps and no stdin.
      EXPECT_EQ(call.timeout_ns, 30'000'000'000) << c.name;
      EXPECT_EQ(call.stdout_max, 16384u) << c.name;
      EXPECT_EQ(call.stderr_max, 16384u) << c.name;
      EXPECT_FALSE(call.stdin_length.has_value()) << c.name;
    }
  }
}

// The runner has nothing scripted, so any lookup would show up in calls(); "zox" equals
// kLiveAccount.
TEST(AccountChecks, LiveAccountNameIsNotLookedUp) {
  ScriptedRunner runner;
  ASSERT_TRUE(check_account_free(runner.runner(), "zox"));
  EXPECT_TRUE(runner.calls().empty());
}

TEST(AccountChecks, LiveAccountMustHaveItsIds) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    bool good;
  };
  // Surrounding blanks and a trailing CR are trimmed, the name must match exactly, at least four
  // fields are needed, and status 2 means missing.
  const Case cases[] = {
      {"as shipped", exits(0, "zox:x:1000:1000:Zox:/home/zox:/usr/bin/fish\n"), true},
      {"blanks around", exits(0, " \tzox:x:1000:1000::/home/zox:/bin/sh\r\n "), true},
      {"user id 1001", exits(0, "zox:x:1001:1000::/home/zox:/bin/sh\n"), false},
      {"group id 1001", exits(0, "zox:x:1000:1001::/home/zox:/bin/sh\n"), false},
      {"another name", exits(0, "zoxx:x:1000:1000::/home/zox:/bin/sh\n"), false},
      {"too few fields", exits(0, "zox:x:1000\n"), false},
      {"missing", exits(2), false},
      {"killed", killed(), false},
  };
  for (const Case& c : cases) {
    ScriptedRunner runner;
    runner.on(getent("passwd", "zox"), c.reply);
    auto checked = check_source_account(runner.runner());
    if (c.good) {
      EXPECT_TRUE(checked) << c.name;
    } else {
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error(), Error::InvalidSourceAccount) << c.name;
    }
  }
}

// Node is "/dev/loop7p" plus partno + 1 (partno 1 gives "/dev/loop7p2"); every row is 1 MiB with
// activity "create".
RepartPartition partition(std::string type, std::string uuid, uint64_t partno, uint64_t offset) {
  return {std::move(type), std::move(uuid), partno, "/dev/loop7p" + std::to_string(partno + 1), offset, 1u << 20,
          "create"};
}

TEST(RepartResult, OnePartitionPerTypeOrNone) {
  std::vector<RepartPartition> result = {partition(std::string(kEspTypeGuid), "a", 0, 1 << 20),
                                         partition("4F68BCE3-E8CD-4DB1-96E7-FBCAF984B709", "b", 1, 2 << 20)};
  // The second row's upper-case type text must match kRootX86TypeGuid without regard to case.
  ASSERT_NE(find_repart_partition(result, kRootX86TypeGuid), nullptr);
  EXPECT_EQ(find_repart_partition(result, kRootX86TypeGuid)->uuid, "b");
  EXPECT_EQ(find_repart_partition(result, "0fc63daf-8483-4772-8e79-3d69d8477de4"), nullptr);
  // A second ESP row makes the lookup ambiguous, so it yields null rather than the first match.
  result.push_back(partition(std::string(kEspTypeGuid), "c", 2, 3 << 20));
  EXPECT_EQ(find_repart_partition(result, kEspTypeGuid), nullptr);
}

TEST(RepartResult, EqualityIgnoresOnlyTheCaseOfUuids) {
  const std::vector<RepartPartition> staged = {partition(std::string(kEspTypeGuid), "aa-bb", 0, 1 << 20),
                                               partition(std::string(kRootX86TypeGuid), "cc-dd", 1, 2 << 20)};
  struct Case {
    const char* name;
    void (*change)(std::vector<RepartPartition>&);
    bool equal;
  };
  const Case cases[] = {
      {"same", [](std::vector<RepartPartition>&) {}, true},
      {"upper-case type and uuid",
       [](std::vector<RepartPartition>& p) {
         // This upper-case type text must compare equal to kEspTypeGuid's when case is ignored.
         p[0].type = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
         p[1].uuid = "CC-DD";
       },
       true},
      {"other uuid", [](std::vector<RepartPartition>& p) { p[1].uuid = "cc-de"; }, false},
      {"other entry", [](std::vector<RepartPartition>& p) { p[0].partno = 2; }, false},
      {"other node", [](std::vector<RepartPartition>& p) { p[0].node = "/dev/loop8p1"; }, false},
      {"other offset", [](std::vector<RepartPartition>& p) { p[1].offset += 512; }, false},
      {"other size", [](std::vector<RepartPartition>& p) { p[1].raw_size -= 512; }, false},
      {"other activity", [](std::vector<RepartPartition>& p) { p[1].activity = "unchanged"; }, false},
      {"swapped", [](std::vector<RepartPartition>& p) { std::swap(p[0], p[1]); }, false},
      {"one more", [](std::vector<RepartPartition>& p) { p.push_back(p[0]); }, false},
  };
  // Each case changes its own copy, so staged stays the reference; "swapped" shows that order
  // counts and "one more" that length counts.
  for (const Case& c : cases) {
    std::vector<RepartPartition> now = staged;
    c.change(now);
    EXPECT_EQ(repart_partitions_equal(staged, now), c.equal) << c.name;
  }
}

TEST(SysfsBlockPath, NamesTheKernelDevice) {
  EXPECT_EQ(sysfs_block_path("nvme0n1p2"), "/sys/class/block/nvme0n1p2");
}

// Random bytes from a fixed list.
struct FixedRandom {
  // Bytes repeat every four; the cases show they become the id's digits in order, {0x1a, 0x2b,
  // 0x3c, 0x4d} giving "1A2B3C4D".
  std::array<uint8_t, 4> bytes;
  static Result<void> fill(void* context, std::span<uint8_t> out) {
    auto* self = static_cast<FixedRandom*>(context);
    for (size_t i = 0; i < out.size(); ++i) out[i] = self->bytes[i % 4];
    return {};
  }
  // The context is this object, so it must outlive every use of the source.
  RandomSource source() { return {this, fill}; }
};

// Only each partition's uuid is set, alternating over two disks so that collisions are looked for
// across disks; the partition count drives fat_id_attempts.
DiskInventory inventory_with_fat_ids(std::vector<std::string> uuids) {
  DiskInventory inventory;
  inventory.disks.resize(2);
  for (size_t i = 0; i < uuids.size(); ++i) {
    PartitionEntry partition;
    partition.uuid = uuids[i];
    inventory.disks[i % 2].partitions.push_back(partition);
  }
  return inventory;
}

// The id holds 8 chars with no terminator, so its size bounds the string.
std::string text(const FatVolumeId& id) { return {id.data(), id.size()}; }

TEST(FatVolumeId, CountsUpPastCollisions) {
  struct Case {
    const char* name;
    std::array<uint8_t, 4> random;
    std::vector<std::string> taken;
    std::string expected;
  };
  // Taken ids use the "XXXX-XXXX" form: a taken start 1A2B3C4D and a taken 1A2B3C4E give 1A2B3C4F;
  // FFFFFFFF wraps past 0 to 00000001.
  const Case cases[] = {
      {"free at once", {0x1a, 0x2b, 0x3c, 0x4d}, {"AAAA-BBBB"}, "1A2B3C4D"},
      {"zero reads as one", {0, 0, 0, 0}, {}, "00000001"},
      {"collisions without regard to case", {0x1a, 0x2b, 0x3c, 0x4d}, {"1a2b-3c4d", "1A2B-3C4E"}, "1A2B3C4F"},
      {"past the top skips zero", {0xff, 0xff, 0xff, 0xff}, {"FFFF-FFFF"}, "00000001"},
      {"an ext4 uuid is no FAT id",
       {0x1a, 0x2b, 0x3c, 0x4d},
       {"1a2b3c4d-0000-0000-0000-000000000000"},
       "1A2B3C4D"},
  };
  for (const Case& c : cases) {
    DiskInventory inventory = inventory_with_fat_ids(c.taken);
    FixedRandom random{c.random};
    auto attempts = fat_id_attempts(inventory);
    ASSERT_TRUE(attempts) << c.name;
    auto id = choose_fat_volume_id(inventory, random.source(), *attempts);
    ASSERT_TRUE(id) << c.name;
    EXPECT_EQ(text(*id), c.expected) << c.name;
  }
}

// One candidate more than there are partitions always leaves a free id; only
// fewer candidates than collisions can run out.
TEST(FatVolumeId, RunsOutOnlyWhenEveryCandidateCollides) {
  // Three partitions give 4 attempts; starting at 7 with 7, 8 and 9 taken, the fourth candidate
  // 0000000A is free.
  DiskInventory inventory = inventory_with_fat_ids({"0000-0007", "0000-0008", "0000-0009"});
  FixedRandom random{{0, 0, 0, 7}};
  EXPECT_EQ(*fat_id_attempts(inventory), 4u);
  EXPECT_EQ(text(*choose_fat_volume_id(inventory, random.source(), 4)), "0000000A");
  // The same fixed source gives the same start again, and 3 candidates (7, 8, 9) all collide.
  auto exhausted = choose_fat_volume_id(inventory, random.source(), 3);
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error(), Error::FatIdUnavailable);
}

}  // namespace
}  // namespace zox
