/*
 * Tests the staged repart texts, the seed, each phase's command line and prepare_repart_plan end
 * to end. prepare_repart_plan gets a RecordingStore, which counts created and discarded attempts
 * and logs written definitions. It also gets a ScriptedRunner that answers any systemd-repart call
 * with a scripted reply. The checks cover what is staged, which commands are built, that only the
 * dry run runs and that every failure after the attempt exists discards it exactly once.
 */
#include "installer/storage/repart_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fakes/scripted_runner.h"

namespace zox {
namespace {

using Argv = std::vector<std::string>;

// The path whose SHA-256 the seed test depends on; the store fake checks every call against it.
constexpr std::string_view kAttempt = "/run/zox/attempt-0123456789abcdef0123456789abcdef";

TEST(RepartDefinitions, TextsByteForByte) {
  EXPECT_EQ(esp_definition_text(),
            "[Partition]\nType=esp\nLabel=Zox ESP\nFormat=vfat\nSizeMinBytes=1G\nSizeMaxBytes=1G\n");
  const std::string head = "[Partition]\nType=root-x86-64\nLabel=Zox\nSizeMinBytes=4096\nCopyBlocks=/dev/loop3\n";
  // Without encryption, free_space changes nothing in the text.
  EXPECT_EQ(root_definition_text(4096, "/dev/loop3", false, false), head);
  EXPECT_EQ(root_definition_text(4096, "/dev/loop3", false, true), head);
  EXPECT_EQ(root_definition_text(4096, "/dev/loop3", true, false), head + "Encrypt=key-file\nDiscard=yes\n");
  EXPECT_EQ(root_definition_text(4096, "/dev/loop3", true, true), head + "Encrypt=key-file\n");
}

TEST(RepartSeed, VersionFourUuidOfThePathDigest) {
  EXPECT_EQ(format_uuid_text("0123456789abcdef0123456789abcdef"), "01234567-89ab-cdef-0123-456789abcdef");
  // The digest begins 7940507f65f5316287620a5c54d1731c: byte 6 (0x31)
  // becomes 0x41, byte 8 (0x87) stays within the variant.
  auto seed = repart_seed(kAttempt);
  ASSERT_TRUE(seed);
  EXPECT_EQ(*seed, "7940507f-65f5-4162-8762-0a5c54d1731c");
  // Changing the path's last character yields a different seed.
  EXPECT_NE(*seed, *repart_seed("/run/zox/attempt-0123456789abcdef0123456789abcdee"));
}

// Gives a key path only when asked, as a store does for an encrypted attempt.
AttemptPaths attempt(bool with_key) {
  AttemptPaths paths{.attempt_dir = std::string(kAttempt), .definitions_dir = std::string(kAttempt) + "/repart.d"};
  if (with_key) paths.key_path = std::string(kAttempt) + "/repart.key";
  return paths;
}

TEST(BuildRepartCommand, ThreePhases) {
  const std::string seed = "01234567-89ab-4def-8123-456789abcdef";
  const std::string definitions = "--definitions=" + std::string(kAttempt) + "/repart.d";
  const std::string key = "--key-file=" + std::string(kAttempt) + "/repart.key";
  auto argv = [&](std::string_view dry, std::string_view empty, std::vector<std::string> tail) {
    Argv out = {"/usr/bin/systemd-repart", std::string(dry), "--json=short", "--pretty=no", "--no-pager",
                "--seed=" + seed, std::string(empty), definitions};
    out.insert(out.end(), tail.begin(), tail.end());
    out.push_back("/dev/nvme0n1");
    return out;
  };
  struct Case {
    std::string name;
    bool with_key;
    bool free_space;
    RepartPhase phase;
    Argv expected;
  };
  // The tail varies by phase: the key file and --defer-partitions in prepare, and the key file
  // plus --discard=no in whole-disk execute. The free-space dry run refuses an empty table just as
  // execute does.
  const Case cases[] = {
      {"whole disk dry run", true, false, RepartPhase::dry_run, argv("--dry-run=yes", "--empty=force", {})},
      {"whole disk prepare", true, false, RepartPhase::prepare,
       argv("--dry-run=no", "--empty=force", {key, "--defer-partitions=esp,root-x86-64"})},
      {"whole disk execute", true, false, RepartPhase::execute,
       argv("--dry-run=no", "--empty=refuse", {key, "--discard=no"})},
      {"plain whole disk execute", false, false, RepartPhase::execute,
       argv("--dry-run=no", "--empty=refuse", {"--discard=no"})},
      {"free space dry run", true, true, RepartPhase::dry_run, argv("--dry-run=yes", "--empty=refuse", {})},
      {"free space execute", true, true, RepartPhase::execute, argv("--dry-run=no", "--empty=refuse", {key})},
      {"plain free space execute", false, true, RepartPhase::execute, argv("--dry-run=no", "--empty=refuse", {})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build_repart_command(attempt(c.with_key), "/dev/nvme0n1", c.free_space, seed, c.phase), c.expected);
  }
  // A target carrying a second option is refused before any argv is built.
  EXPECT_EQ(build_repart_command(attempt(false), "/dev/sda --empty=force", false, seed, RepartPhase::dry_run),
            fail(Error::UnsafeRepartPlan));
}

// A store that records what is asked of it and fails where told to.
struct RecordingStore {
  Error create_error = Error::None;
  Error write_error = Error::None;
  std::vector<std::string> written;  // name and content
  int created = 0;
  int discarded = 0;

  // Every callback reaches the store only through the context pointer that table sets to this, so
  // the store must outlive the table's use.
  static RecordingStore& of(void* context) { return *static_cast<RecordingStore*>(context); }
  ArtifactStore table() {
    return {
        .context = this,
        .create_attempt = [](void* context, bool with_key) -> Result<AttemptPaths> {
          // A failed create leaves created untouched, and there is no attempt to discard.
          if (of(context).create_error != Error::None) return fail(of(context).create_error);
          ++of(context).created;
          return attempt(with_key);
        },
        .write_repart_definition = [](void* context, const AttemptPaths& paths, std::string_view name,
                                      std::string_view content, uint16_t mode) -> Result<void> {
          EXPECT_EQ(paths.attempt_dir, kAttempt);
          // Definitions must reach the store as private files, mode 0600.
          EXPECT_EQ(mode, 0600);
          if (of(context).write_error != Error::None) return fail(of(context).write_error);
          of(context).written.push_back(std::string(name) + ":" + std::string(content));
          return {};
        },
        .write_repart_key = nullptr,
        .shred_repart_key = nullptr,
        .discard_attempt = [](void* context, const AttemptPaths& paths) {
          EXPECT_EQ(paths.attempt_dir, kAttempt);
          ++of(context).discarded;
        },
    };
  }
};

constexpr std::string_view kSource = "/dev/loop3";
constexpr uint64_t kSourceBytes = 1 << 30;

// Both nodes are on /dev/sda. The ESP is "unchanged" for free space and "create" otherwise, and
// the root's size is the parameter.
std::string dry_run_output(bool free_space, uint64_t root_bytes) {
  std::string root =
      "{\"type\":\"root-x86-64\",\"uuid\":\"60322cca-dd18-4e43-b8f8-f47148a1c1da\",\"partno\":1,"
      "\"node\":\"/dev/sda2\",\"offset\":1074790400,\"raw_size\":" +
      std::to_string(root_bytes) + ",\"activity\":\"create\"}";
  std::string esp = std::string("{\"type\":\"esp\",\"uuid\":\"483d28c8-e063-a246-90bb-364406f93973\",\"partno\":0,") +
                    "\"node\":\"/dev/sda1\",\"offset\":1048576,\"raw_size\":1073741824,\"activity\":\"" +
                    (free_space ? "unchanged" : "create") + "\"}";
  return "[" + esp + "," + root + "]\n";
}

DiskEntry target_disk() {
  DiskEntry disk;
  disk.path = "/dev/sda";
  return disk;
}

TEST(PrepareRepartPlan, WholeDiskEncrypted) {
  RecordingStore store;
  fakes::ScriptedRunner runner;
  // Any argv starting with the program gets this reply.
  runner.on_prefix({"/usr/bin/systemd-repart"}, {.stdout_text = dry_run_output(false, 2ull << 30)});
  auto plan = prepare_repart_plan(runner.runner(), store.table(), target_disk(), false, true, kSourceBytes, kSource);
  ASSERT_TRUE(plan) << error_name(plan.error());
  // Encryption adds 32 MiB to the source size; the free-space test below shows a plain root needs
  // exactly the source size.
  const uint64_t required = kSourceBytes + (32 << 20);
  EXPECT_EQ(plan->required_bytes, required);
  EXPECT_EQ(store.written,
            (std::vector<std::string>{"00-esp.conf:" + esp_definition_text(),
                                      "10-root.conf:" + root_definition_text(required, kSource, true, false)}));
  ASSERT_EQ(plan->definitions.size(), 2u);
  EXPECT_EQ(plan->definitions[0].path, std::string(kAttempt) + "/repart.d/00-esp.conf");
  EXPECT_EQ(plan->definitions[1].path, std::string(kAttempt) + "/repart.d/10-root.conf");
  ASSERT_TRUE(plan->key_file);
  EXPECT_EQ(plan->key_file->path, std::string(kAttempt) + "/repart.key");
  EXPECT_EQ(plan->key_file->mode, 0600);
  // The seed depends only on the attempt path, so the test can rebuild every command and compare.
  std::string seed = *repart_seed(kAttempt);
  EXPECT_EQ(plan->dry_run_command,
            *build_repart_command(plan->attempt, "/dev/sda", false, seed, RepartPhase::dry_run));
  EXPECT_EQ(plan->prepare_command,
            *build_repart_command(plan->attempt, "/dev/sda", false, seed, RepartPhase::prepare));
  EXPECT_EQ(plan->execute_command,
            *build_repart_command(plan->attempt, "/dev/sda", false, seed, RepartPhase::execute));
  EXPECT_EQ(plan->partitions.size(), 2u);
  EXPECT_EQ(store.discarded, 0);

  auto calls = runner.calls();
  // Only the dry run is executed; prepare and execute are built but not run.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].argv, plan->dry_run_command);
  EXPECT_EQ(calls[0].operation, OperationId::repart_plan);
  EXPECT_EQ(calls[0].stdin_length, 0u);
  // 64 KiB in, 2 MiB out, 128 KiB of errors, and 600 s.
  EXPECT_EQ(calls[0].stdin_max, 64u << 10);
  EXPECT_EQ(calls[0].stdout_max, 2u << 20);
  EXPECT_EQ(calls[0].stderr_max, 128u << 10);
  EXPECT_EQ(calls[0].timeout_ns, 600'000'000'000);
}

TEST(PrepareRepartPlan, FreeSpacePlainStagesOnlyTheRoot) {
  RecordingStore store;
  fakes::ScriptedRunner runner;
  runner.on_prefix({"/usr/bin/systemd-repart"}, {.stdout_text = dry_run_output(true, 2ull << 30)});
  auto plan = prepare_repart_plan(runner.runner(), store.table(), target_disk(), true, false, kSourceBytes, kSource);
  ASSERT_TRUE(plan) << error_name(plan.error());
  EXPECT_EQ(store.written,
            (std::vector<std::string>{"10-root.conf:" + root_definition_text(kSourceBytes, kSource, false, true)}));
  EXPECT_FALSE(plan->key_file);
  EXPECT_FALSE(plan->prepare_command);
  EXPECT_EQ(store.discarded, 0);
}

// Every failure after the attempt exists discards it, once.
TEST(PrepareRepartPlan, FailuresDiscardTheAttempt) {
  struct Case {
    std::string name;
    Error create_error = Error::None;
    Error write_error = Error::None;
    fakes::ScriptedReply reply;
    uint64_t source_bytes = kSourceBytes;
    std::string source = std::string(kSource);
    Error expected;
    int discarded;
  };
  // The first three cases fail before an attempt exists, so discarded stays 0. The rest fail
  // after, so it is 1. The last case feeds free-space output, with the ESP unchanged, to a
  // whole-disk plan.
  const Case cases[] = {
      {"zero source size", {}, {}, {}, 0, std::string(kSource), Error::InvalidCapacity, 0},
      {"source path with a line break", {}, {}, {}, kSourceBytes, "/dev/loop3\nEncrypt=no", Error::UnsafeRepartPlan,
       0},
      {"store cannot create", Error::UnsafeArtifactMode, {}, {}, kSourceBytes, std::string(kSource),
       Error::UnsafeArtifactMode, 0},
      {"definition write fails", {}, Error::NoSpaceLeft, {}, kSourceBytes, std::string(kSource), Error::NoSpaceLeft,
       1},
      {"runner fails", {}, {}, {.error = Error::Timeout}, kSourceBytes, std::string(kSource), Error::Timeout, 1},
      {"dry run exits 1", {}, {}, {.stdout_text = dry_run_output(false, 2ull << 30), .code = 1}, kSourceBytes,
       std::string(kSource), Error::RepartDryRunFailed, 1},
      {"dry run killed", {}, {}, {.status = SubprocessStatus::signal, .code = 9}, kSourceBytes, std::string(kSource),
       Error::RepartDryRunFailed, 1},
      {"empty array", {}, {}, {.stdout_text = "[]"}, kSourceBytes, std::string(kSource), Error::InvalidRepartJson, 1},
      {"root too small", {}, {}, {.stdout_text = dry_run_output(false, 4096)}, kSourceBytes, std::string(kSource),
       Error::UnsafeRepartPlan, 1},
      {"ESP unchanged on a whole disk", {}, {}, {.stdout_text = dry_run_output(true, 2ull << 30)}, kSourceBytes,
       std::string(kSource), Error::UnsafeRepartPlan, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingStore store;
    store.create_error = c.create_error;
    store.write_error = c.write_error;
    fakes::ScriptedRunner runner;
    runner.on_prefix({"/usr/bin/systemd-repart"}, c.reply);
    // A plain whole-disk plan: free_space and encrypt are both false.
    auto plan = prepare_repart_plan(runner.runner(), store.table(), target_disk(), false, false, c.source_bytes,
                                    c.source);
    EXPECT_EQ(plan.error(), c.expected);
    EXPECT_EQ(store.discarded, c.discarded);
  }

  // The dry run's nodes are on /dev/sda while the target is /dev/sdb. The plan check passes, the
  // node check refuses, and the attempt is discarded once.
  RecordingStore store;
  fakes::ScriptedRunner runner;
  runner.on_prefix({"/usr/bin/systemd-repart"}, {.stdout_text = dry_run_output(false, 2ull << 30)});
  DiskEntry elsewhere = target_disk();
  elsewhere.path = "/dev/sdb";
  EXPECT_EQ(prepare_repart_plan(runner.runner(), store.table(), elsewhere, false, false, kSourceBytes, kSource),
            fail(Error::UnsafeRepartPlan));
  EXPECT_EQ(store.discarded, 1);
}

}  // namespace
}  // namespace zox
