/*
 * Tests the command layer against a ScriptedRunner that records each spec it receives and answers
 * from scripted replies, with a clean exit as the default. Each Fixture wires the runner into a
 * fresh InstallerContext and records pauses instead of sleeping, so retry timing is checked as a
 * list of nanosecond values. The checks cover the spawn guard, the clean-exit rule, passing
 * secrets on stdin, the parsing helpers, and the order, retries, log lines and progress reports of
 * cleanup_target.
 */
#include "installer/install/command_layer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/fakes/log_capture.h"
#include "tests/fakes/scripted_runner.h"

namespace zox {
namespace {

using fakes::ScriptedReply;
using fakes::ScriptedRunner;

// A reply with the given exit code and stdout; tests that need a signal status or a runner error
// set it on the reply themselves.
ScriptedReply exits(uint32_t code, std::string out = {}) {
  ScriptedReply reply;
  reply.code = code;
  reply.stdout_text = std::move(out);
  return reply;
}

// Each case builds its own Fixture, so scripted replies, recorded calls and pauses never carry
// over between cases.
struct Fixture {
  ScriptedRunner script;
  InstallerContext context;
  std::vector<uint64_t> pauses;
  Fixture() {
    // Any argv without its own script exits 0 with no output.
    script.otherwise(exits(0));
    context.runner = script.runner();
    context.io.context = &pauses;
    // The pause hook only appends the requested nanoseconds, so retries take no real time and
    // their pauses can be compared.
    context.io.pause = [](void* pauses, uint64_t ns) { static_cast<std::vector<uint64_t>*>(pauses)->push_back(ns); };
  }
};

// Counts the log lines containing text; used to check how many retry, failure and completion lines
// a cleanup wrote.
size_t count_containing(const std::vector<std::string>& lines, std::string_view text) {
  return std::count_if(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

TEST(SpawnGuarded, RefusesShellsWithoutCallingTheRunner) {
  // The empty argv and each refused suffix, with and without arguments; none may reach the runner.
  const std::vector<Argv> refused = {{}, {"/bin/bash", "-c", "true"}, {"/usr/bin/env", "true"},
                                     {"/bin/sh"}, {"/usr/bin/bash"}};
  for (const Argv& argv : refused) {
    Fixture f;
    CommandSpec spec;
    spec.argv = argv;
    auto result = spawn_guarded(f.context, spec);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), Error::UnsafeCommand);
    EXPECT_TRUE(f.script.calls().empty());
  }
}

TEST(SpawnGuarded, AlwaysAsksForTheWholeGroupToBeReaped) {
  Fixture f;
  CommandSpec spec;
  spec.argv = {"/usr/bin/shred", "-u", "/run/zox/key"};
  spec.timeout_ns = kCommandTimeoutNs;
  // Passing false shows that the guard overrides the caller's choice.
  spec.reap_group = false;
  auto result = spawn_guarded(f.context, spec);
  ASSERT_TRUE(result.has_value());
  // The successful result is freed, as every caller must do.
  free_command_result(*result);
  ASSERT_EQ(f.script.calls().size(), 1u);
  EXPECT_TRUE(f.script.calls()[0].reap_group);
}

TEST(RunCommand, OnlyACleanExitSucceeds) {
  struct Case {
    ScriptedReply reply;
    Error want;
  };
  // Code 9 with signal status must still fail, which shows that the status is checked and not only
  // the code.
  ScriptedReply signal = exits(9);
  signal.status = SubprocessStatus::signal;
  // A runner error must pass through unchanged rather than become CommandFailed.
  ScriptedReply timeout;
  timeout.error = Error::Timeout;
  const std::vector<Case> cases = {
      {exits(0), Error::None}, {exits(1), Error::CommandFailed}, {signal, Error::CommandFailed},
      {timeout, Error::Timeout}};
  for (const Case& c : cases) {
    Fixture f;
    f.script.otherwise(c.reply);
    // run_command and run_capture share one table, so their exit rules must agree.
    auto ran = run_command(f.context, OperationId::target_mount_root, {"/usr/bin/true"}, {}, kCommandTimeoutNs);
    auto captured = run_capture(f.context, OperationId::target_identity_read, {"/usr/bin/true"},
                                kCommandTimeoutNs, 128);
    EXPECT_EQ(ran ? Error::None : ran.error(), c.want);
    EXPECT_EQ(captured ? Error::None : captured.error(), c.want);
  }
}

TEST(RunCommand, SecretsTravelOnlyOnStandardInput) {
  Fixture f;
  ASSERT_TRUE(run_command(f.context, OperationId::target_open_encryption,
                          {"/usr/bin/cryptsetup", "open", "--key-file=-", "/dev/vda2", "m"},
                          "hunter2 pass", kCommandTimeoutNs));
  ASSERT_TRUE(run_command(f.context, OperationId::target_mount_root, {"/usr/bin/true"}, {}, kCommandTimeoutNs));
  auto calls = f.script.calls();
  ASSERT_EQ(calls.size(), 2u);
  // "hunter2 pass" is 12 bytes; the secret shows up only as the stdin length and never in argv.
  EXPECT_EQ(calls[0].stdin_length, 12u);
  EXPECT_EQ(calls[0].stdout_max, 256u * 1024);
  EXPECT_EQ(calls[0].stderr_max, 256u * 1024);
  EXPECT_EQ(calls[0].stdin_max, 64u * 1024);
  // With the fixture's default context, the spec carries no cancel flag.
  EXPECT_FALSE(calls[0].has_cancel);
  // An empty input leaves stdin unset rather than zero-length.
  EXPECT_FALSE(calls[1].stdin_length.has_value());
}

TEST(HashFile, TakesSixtyFourLowercaseDigits) {
  const std::string good(64, 'a');
  struct Case {
    std::string output;
    Error want;
  };
  // Cases: a full line with separator and name, 63 digits (too short), an uppercase first digit,
  // and the non-hex letter g.
  const std::vector<Case> cases = {
      {good + " *tmp/file\n", Error::None},
      {std::string(63, 'a'), Error::InvalidHashOutput},
      {"A" + std::string(63, 'a') + "  x\n", Error::InvalidHashOutput},
      {std::string(64, 'g'), Error::InvalidHashOutput},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.script.otherwise(exits(0, c.output));
    auto digest = hash_file(f.context, "/boot/EFI/Zox/zox.efi");
    EXPECT_EQ(digest ? Error::None : digest.error(), c.want) << c.output;
    if (digest) {
      // Only the 64 digits remain; the separator and file name are cut.
      EXPECT_EQ(*digest, good);
    }
    auto calls = f.script.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].argv, (Argv{"/usr/bin/sha256sum", "--binary", "/boot/EFI/Zox/zox.efi"}));
    EXPECT_EQ(calls[0].operation, OperationId::target_file_hash);
    EXPECT_EQ(calls[0].timeout_ns, kLongCommandTimeoutNs);
    EXPECT_EQ(calls[0].stdout_max, 4096u);
  }
}

TEST(HardwareProfile, ReadsTheTrimmedVariant) {
  struct Case {
    std::string output;
    Result<HardwareProfile> want;
  };
  // Cases: a trailing newline, leading blanks with CRLF, no newline, a capital letter (refused)
  // and an empty file (refused).
  const std::vector<Case> cases = {
      {"intel\n", HardwareProfile::intel},
      {" \tamd\r\n", HardwareProfile::amd},
      {"nvidia", HardwareProfile::nvidia},
      {"Intel\n", fail(Error::InvalidHardwareProfile)},
      {"", fail(Error::InvalidHardwareProfile)},
  };
  for (const Case& c : cases) {
    Fixture f;
    // Scripted on the exact argv, so a changed path or flag would fall to the default empty output
    // and fail.
    f.script.on({"/usr/bin/head", "--lines=1", "/etc/zox/variant"}, exits(0, c.output));
    EXPECT_EQ(read_hardware_profile(f.context), c.want) << c.output;
  }
}

TEST(TargetPath, JoinsOnlySafeAbsolutePaths) {
  EXPECT_EQ(target_path("/run/zox/target-1", "/etc/fstab"), std::string("/run/zox/target-1/etc/fstab"));
  // Cases: a relative path, the root alone, a ".." segment, ".." inside a name, and the empty
  // string.
  for (std::string_view bad : {"etc/fstab", "/", "/var/../etc", "/a..b", ""})
    EXPECT_EQ(target_path("/run/zox/target-1", bad), fail(Error::InvalidTargetPath)) << bad;
}

TEST(IdentityUuid, AcceptsUuidTextOfEitherCase) {
  struct Case {
    std::string output;
    Error want;
  };
  // Cases: uppercase with a newline, lowercase without one, one digit short, one digit extra, and
  // a short non-UUID identifier.
  const std::vector<Case> cases = {
      {"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0\n", Error::None},
      {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", Error::None},
      {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f", Error::InvalidBootIdentity},
      {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f00", Error::InvalidBootIdentity},
      {"ABCD-1234\n", Error::InvalidBootIdentity},
  };
  // Both probe commands must give the same verdicts on the same outputs.
  for (bool luks : {false, true}) {
    for (const Case& c : cases) {
      Fixture f;
      f.script.otherwise(exits(0, c.output));
      auto uuid = read_identity_uuid(f.context, "/dev/vda2", luks);
      EXPECT_EQ(uuid ? Error::None : uuid.error(), c.want) << c.output;
      auto calls = f.script.calls();
      ASSERT_EQ(calls.size(), 1u);
      const Argv want = luks ? Argv{"/usr/bin/cryptsetup", "luksUUID", "/dev/vda2"}
                             : Argv{"/usr/bin/blkid", "--probe", "--output", "value",
                                    "--match-tag", "UUID", "/dev/vda2"};
      EXPECT_EQ(calls[0].argv, want);
      EXPECT_EQ(calls[0].operation, OperationId::target_identity_read);
      EXPECT_EQ(calls[0].stdout_max, 128u);
    }
  }
}

TEST(WriteTargetFile, InstallsTheContentWithTheMode) {
  Fixture f;
  ASSERT_TRUE(write_target_file(f.context, "/run/zox/target-1/etc/hostname", "0644", "zox\n"));
  auto calls = f.script.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].argv, (Argv{"/usr/bin/install", "--mode=0644", "/dev/stdin",
                                 "/run/zox/target-1/etc/hostname"}));
  EXPECT_EQ(calls[0].operation, OperationId::target_policy_write);
  // "zox\n" is 4 bytes, passed on stdin and not in argv.
  EXPECT_EQ(calls[0].stdin_length, 4u);
}

TEST(EfivarsWritable, FollowsTheTest) {
  for (uint32_t code : {0u, 1u}) {
    Fixture f;
    f.script.otherwise(exits(code));
    EXPECT_EQ(efivars_writable(f.context), code == 0);
    EXPECT_EQ(f.script.calls().at(0).operation, OperationId::firmware_read);
  }
}

// Records every progress report and answers one chosen item with EventQueueFull, to check that
// cleanup ignores a report's error.
struct HookLog {
  std::vector<std::pair<WorkItem, bool>> reports;
  std::optional<WorkItem> refused;  // answered with EventQueueFull
  static Result<void> progress(void* context, WorkItem item, bool done) {
    auto* log = static_cast<HookLog*>(context);
    log->reports.emplace_back(item, done);
    if (log->refused == item) return fail(Error::EventQueueFull);
    return {};
  }
  static Result<void> stage(void*, InstallPhase) { return {}; }
  InstallerHooks hooks() { return {this, &HookLog::stage, &HookLog::progress}; }
};

// Every flag set, with the ESP inside the root directory, as cleanup expects when it unmounts the
// ESP first.
TargetMounts everything_set_up() {
  TargetMounts target;
  target.root_directory = "/run/zox/target-1";
  target.esp_directory = "/run/zox/target-1/boot";
  target.mapper_name = "zox-target-1";
  target.root_mounted = target.esp_mounted = target.encryption_open = true;
  return target;
}

TEST(CleanupTarget, ReleasesEverythingInOrderAndReports) {
  Fixture f;
  HookLog hook;
  InstallerHooks hooks = hook.hooks();
  TargetMounts target = everything_set_up();
  LogCapture log;
  ASSERT_TRUE(cleanup_target(f.context, target, &hooks));
  auto lines = log.lines();
  // Sync the ESP, then root; unmount the ESP, then root; close; rmdir: six commands, each run
  // once.
  EXPECT_EQ(f.script.argvs(), (std::vector<Argv>{
                                  {"/usr/bin/sync", "--file-system", "/run/zox/target-1/boot"},
                                  {"/usr/bin/sync", "--file-system", "/run/zox/target-1"},
                                  {"/usr/bin/umount", "/run/zox/target-1/boot"},
                                  {"/usr/bin/umount", "/run/zox/target-1"},
                                  {"/usr/bin/cryptsetup", "close", "zox-target-1"},
                                  {"/usr/bin/rmdir", "/run/zox/target-1"},
                              }));
  std::vector<OperationId> operations;
  for (const auto& call : f.script.calls()) operations.push_back(call.operation);
  EXPECT_EQ(operations, (std::vector<OperationId>{
                            OperationId::target_sync_esp, OperationId::target_sync_root,
                            OperationId::target_unmount_esp, OperationId::target_unmount_root,
                            OperationId::target_close_encryption, OperationId::target_remove_directory}));
  using W = WorkItem;
  // Four work items, each reported as started and as done.
  EXPECT_EQ(hook.reports, (std::vector<std::pair<WorkItem, bool>>{
                              {W::sync_target, false}, {W::sync_target, true},
                              {W::unmount_target, false}, {W::unmount_target, true},
                              {W::close_encryption, false}, {W::close_encryption, true},
                              {W::cleanup, false}, {W::cleanup, true}}));
  EXPECT_FALSE(target.root_mounted || target.esp_mounted || target.encryption_open);
  EXPECT_EQ(count_containing(lines, "target_cleanup=result completed"), 1u);
}

TEST(CleanupTarget, AReportTheEngineRefusesLeavesTheReleaseCompleted) {
  Fixture f;
  HookLog hook;
  // Refusing both unmount_target reports must stop neither the later reports nor the releases.
  hook.refused = WorkItem::unmount_target;
  InstallerHooks hooks = hook.hooks();
  TargetMounts target = everything_set_up();
  LogCapture log;
  ASSERT_TRUE(cleanup_target(f.context, target, &hooks));
  EXPECT_FALSE(target.root_mounted || target.esp_mounted || target.encryption_open);
  EXPECT_EQ(f.script.argvs().size(), 6u);
  // Both refused reports are still recorded, so all eight arrive.
  EXPECT_EQ(hook.reports.size(), 8u);
  EXPECT_EQ(count_containing(log.lines(), "target_cleanup=result completed"), 1u);
}

TEST(CleanupTarget, AFailingEspUnmountStillReleasesTheRest) {
  Fixture f;
  // Exit 32 answers every ESP unmount try, so all five attempts fail.
  f.script.on({"/usr/bin/umount", "/run/zox/target-1/boot"}, exits(32));
  HookLog hook;
  InstallerHooks hooks = hook.hooks();
  TargetMounts target = everything_set_up();
  LogCapture log;
  EXPECT_EQ(cleanup_target(f.context, target, &hooks), fail(Error::TargetCleanupFailed));
  auto lines = log.lines();
  auto argvs = f.script.argvs();
  // Five tries of the ESP's unmount, then the rest once each.
  ASSERT_EQ(argvs.size(), 10u);
  // Indices 2 to 6 are the five ESP tries that follow the two syncs.
  for (size_t i = 2; i < 7; ++i) EXPECT_EQ(argvs[i], (Argv{"/usr/bin/umount", "/run/zox/target-1/boot"}));
  EXPECT_EQ(argvs[7], (Argv{"/usr/bin/umount", "/run/zox/target-1"}));
  EXPECT_EQ(argvs[8], (Argv{"/usr/bin/cryptsetup", "close", "zox-target-1"}));
  EXPECT_EQ(argvs[9], (Argv{"/usr/bin/rmdir", "/run/zox/target-1"}));
  EXPECT_TRUE(target.esp_mounted);
  EXPECT_FALSE(target.root_mounted || target.encryption_open);
  EXPECT_EQ(count_containing(lines, "target_cleanup=retry operation=target_unmount_esp"), 4u);
  EXPECT_EQ(count_containing(lines, "target_cleanup=operation_failed operation=target_unmount_esp "
                                    "cause=CommandFailed"),
            1u);
  // Four retry lines plus one failure line make five; no completion line is written.
  EXPECT_EQ(count_containing(lines, "target_cleanup="), 5u);
  // Four half-second pauses separate the five tries.
  EXPECT_EQ(f.pauses, std::vector<uint64_t>(4, 500'000'000));
  // Reports stop at the failure.
  using W = WorkItem;
  // Only reports made before the first failure arrive; the failure falls inside the unmount step,
  // so its done report is missing.
  EXPECT_EQ(hook.reports, (std::vector<std::pair<WorkItem, bool>>{
                              {W::sync_target, false}, {W::sync_target, true}, {W::unmount_target, false}}));

  // A second attempt repeats only what is still set up.
  f.script.on({"/usr/bin/umount", "/run/zox/target-1/boot"}, exits(0));
  // No hooks this time; only the ESP is still mounted, so the second call syncs and unmounts it
  // and then removes the directory.
  ASSERT_TRUE(cleanup_target(f.context, target, nullptr));
  auto again = f.script.argvs();
  // The first run's calls fill indices 0 to 9, so the new ones start at 10.
  EXPECT_EQ(std::vector<Argv>(again.begin() + 10, again.end()),
            (std::vector<Argv>{{"/usr/bin/sync", "--file-system", "/run/zox/target-1/boot"},
                               {"/usr/bin/umount", "/run/zox/target-1/boot"},
                               {"/usr/bin/rmdir", "/run/zox/target-1"}}));
}

// A busy unmount or close is usually over a moment later: each release is
// tried again, a short pause apart and each retry logged, and only then
// counts as failed. A release that ran into its timeout is not tried again.
TEST(CleanupTarget, ABusyReleaseIsTriedAgainAFewTimes) {
  const Argv esp = {"/usr/bin/umount", "/run/zox/target-1/boot"};
  const Argv root = {"/usr/bin/umount", "/run/zox/target-1"};
  const Argv close = {"/usr/bin/cryptsetup", "close", "zox-target-1"};
  ScriptedReply timeout;
  timeout.error = Error::Timeout;
  struct Case {
    std::string_view name;
    Argv argv;
    std::vector<ScriptedReply> replies;  // the last one keeps answering
    bool released;
    size_t tries;
  };
  // The ESP frees on try 2, root on try 3 and the close on its fifth and last try; root that never
  // frees fails after five tries; a close that times out on try 1 is not retried.
  const Case cases[] = {
      {"target_unmount_esp", esp, {exits(32), exits(0)}, true, 2},
      {"target_unmount_root", root, {exits(32), exits(32), exits(0)}, true, 3},
      {"target_close_encryption", close, {exits(5), exits(5), exits(5), exits(5), exits(0)}, true, 5},
      {"target_unmount_root", root, {exits(32)}, false, 5},
      {"target_close_encryption", close, {timeout}, false, 1},
  };
  for (const Case& c : cases) {
    Fixture f;
    // Only the case's argv is scripted; every other command exits 0.
    for (const ScriptedReply& reply : c.replies) f.script.on(c.argv, reply);
    HookLog hook;
    InstallerHooks hooks = hook.hooks();
    TargetMounts target = everything_set_up();
    LogCapture log;
    auto cleaned = cleanup_target(f.context, target, &hooks);
    auto lines = log.lines();
    auto argvs = f.script.argvs();
    EXPECT_EQ(static_cast<size_t>(std::count(argvs.begin(), argvs.end(), c.argv)), c.tries) << c.name;
    // There are tries minus one pauses; e.g. two tries give one pause, and a timeout on try 1
    // gives none.
    EXPECT_EQ(f.pauses, std::vector<uint64_t>(c.tries - 1, 500'000'000)) << c.name;
    std::string retry = "target_cleanup=retry operation=" + std::string(c.name);
    // Retry numbering starts at 1, so the first warning reads attempt=1.
    EXPECT_EQ(count_containing(lines, retry + " attempt=1 cause="), c.tries > 1 ? 1u : 0u) << c.name;
    EXPECT_EQ(count_containing(lines, retry), c.tries - 1) << c.name;
    // rmdir still runs last, even when a release failed.
    EXPECT_EQ(argvs.back(), (Argv{"/usr/bin/rmdir", "/run/zox/target-1"})) << c.name;
    if (c.released) {
      EXPECT_TRUE(cleaned) << c.name;
      EXPECT_FALSE(target.root_mounted || target.esp_mounted || target.encryption_open) << c.name;
      EXPECT_EQ(count_containing(lines, "target_cleanup=operation_failed"), 0u) << c.name;
      EXPECT_EQ(count_containing(lines, "target_cleanup=result completed"), 1u) << c.name;
      // All eight reports arrive once every release has succeeded.
      EXPECT_EQ(hook.reports.size(), 8u) << c.name;
    } else {
      EXPECT_EQ(cleaned, fail(Error::TargetCleanupFailed)) << c.name;
      EXPECT_EQ(count_containing(lines, "target_cleanup=operation_failed operation=" + std::string(c.name)), 1u)
          << c.name;
      // A failed cleanup writes no "result" line.
      EXPECT_EQ(count_containing(lines, "target_cleanup=result"), 0u) << c.name;
    }
  }
}

TEST(CleanupTarget, WithNothingSetUpOnlyRemovesTheDirectory) {
  Fixture f;
  // rmdir fails with exit 1, showing that the removal alone decides the outcome when nothing else
  // is set up.
  f.script.on({"/usr/bin/rmdir", "/run/zox/target-1"}, exits(1));
  TargetMounts target;
  target.root_directory = "/run/zox/target-1";
  target.esp_directory = "/run/zox/target-1/boot";
  target.mapper_name = "zox-target-1";
  LogCapture log;
  EXPECT_EQ(cleanup_target(f.context, target, nullptr), fail(Error::TargetCleanupFailed));
  auto lines = log.lines();
  // With every flag false, no sync, unmount or close runs.
  EXPECT_EQ(f.script.argvs(), (std::vector<Argv>{{"/usr/bin/rmdir", "/run/zox/target-1"}}));
  EXPECT_EQ(count_containing(lines, "target_cleanup=operation_failed operation=target_remove_directory"), 1u);
  // The failure is logged once, and the run does not end with a completion line.
  EXPECT_EQ(count_containing(lines, "target_cleanup=result"), 0u);
}

}  // namespace
}  // namespace zox
