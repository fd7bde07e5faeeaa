/*
 * Drives the target preparation through the scripted Bench and checks the exact commands it runs,
 * the operation id and limits of each call, the hook events it emits and the target it answers.
 * Plan checks must fail before any command runs and must clear the retry record. A failing step
 * must end with the recovery releasing what was set up, newest first, and logging
 * target_sync_cleanup once. Cancel cases raise the flag from inside a scripted reply, so the
 * command after it is the one that ends. The dd report parser is also checked on its own.
 */
#include "installer/install/target_preparation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "installer/install/pipeline_bench_test.h"
#include "tests/fakes/log_capture.h"

namespace zox {
namespace {

using namespace pipeline_test;

// The tail shared by every preparation. Each test writes its own root mount line with the real
// root device, so only entries 1 and 2 are reused as they stand.
const Argv kMountSteps[] = {
    {"/usr/bin/mount", "--types=ext4", "--options=rw,nodev", "<root>", kRoot},
    {"/usr/bin/install", "--directory", "--mode=0700", kEsp},
    {"/usr/bin/mount", "--types=vfat", "--options=rw,nodev,nosuid,noexec", "/dev/vdb1", kEsp},
};

TEST(PrepareTarget, RawCopyWithEncryptionRunsTheGoldenSequence) {
  // true, true picks the raw-copy form with encryption; the partitioned test passes false as the
  // first argument.
  Bench bench(true, true);
  auto target = bench.run();
  ASSERT_TRUE(target.has_value()) << error_name(target.error());
  const std::string dev = "/dev/vdb2";
  // The device is wiped and formatted as LUKS before it is opened, and its mapped size is read
  // before dd copies 8589934592 bytes into it. The copied filesystem is then checked, given a
  // random UUID and grown to fill the mapping, and only then is its UUID read back.
  EXPECT_EQ(bench.script.argvs(),
            (Argvs{
                {"/usr/bin/mkdir", "--mode=0700", kRoot},
                {"/usr/bin/wipefs", "--all", dev},
                {"/usr/bin/cryptsetup", "luksFormat", "--batch-mode", "--type=luks2", "--cipher=aes-xts-plain64",
                 "--key-size=512", "--offset=32768", "--pbkdf=argon2id", "--key-file=-", dev},
                {"/usr/bin/cryptsetup", "open", "--type=luks2", "--allow-discards", "--persistent", "--key-file=-",
                 dev, kMapper},
                {"/usr/bin/blockdev", "--getsize64", kMapperPath},
                {"/usr/bin/dd", "if=/dev/vda", "of=" + kMapperPath, "bs=4M", "iflag=fullblock",
                 "count=8589934592B", "conv=fsync,notrunc,nocreat"},
                {"/usr/bin/mkfs.fat", "-F", "32", "-n", "Zox ESP", "-i", "1A2B3C4D", "/dev/vdb1"},
                {"/usr/bin/blkid", "--probe", "--output", "value", "--match-tag", "UUID", "/dev/vdb1"},
                {"/usr/bin/e2fsck", "-f", "-y", kMapperPath},
                {"/usr/bin/tune2fs", "-U", "random", kMapperPath},
                {"/usr/bin/resize2fs", kMapperPath},
                {"/usr/bin/blkid", "--probe", "--output", "value", "--match-tag", "UUID", kMapperPath},
                {"/usr/bin/cryptsetup", "luksUUID", dev},
                {"/usr/bin/mount", "--types=ext4", "--options=rw,nodev", kMapperPath, kRoot},
                kMountSteps[1],
                kMountSteps[2],
            }));
  // selected_format appears twice (luksFormat and mkfs.fat), and target_identity_read appears
  // three times (the ESP UUID, the root UUID and luksUUID).
  std::vector<OperationId> operations;
  for (const auto& call : bench.script.calls()) operations.push_back(call.operation);
  using O = OperationId;
  EXPECT_EQ(operations,
            (std::vector<OperationId>{O::target_prepare_directory, O::selected_wipe, O::selected_format,
                                      O::target_open_encryption, O::selected_source, O::selected_copy,
                                      O::selected_format, O::target_identity_read, O::target_filesystem_check,
                                      O::target_filesystem_identity, O::target_filesystem_resize,
                                      O::target_identity_read, O::target_identity_read, O::target_mount_root,
                                      O::target_prepare_esp, O::target_mount_esp}));
  auto calls = bench.script.calls();
  // context.cancel is never set in this bench, so no call carries a cancel flag; every call reaps
  // its whole process group.
  for (const auto& call : calls) {
    EXPECT_TRUE(call.reap_group);
    EXPECT_FALSE(call.has_cancel);
  }
  // The passphrase reaches cryptsetup only on stdin (--key-file=-), and its length is exactly the
  // passphrase size. luksFormat gets the long timeout and open gets the ordinary one.
  EXPECT_EQ(calls[2].stdin_length, kPassphrase.size());
  EXPECT_EQ(calls[2].timeout_ns, kLongCommandTimeoutNs);
  EXPECT_EQ(calls[3].stdin_length, kPassphrase.size());
  EXPECT_EQ(calls[3].timeout_ns, kCommandTimeoutNs);
  // blockdev prints one decimal size, so 128 bytes of stdout is enough.
  EXPECT_EQ(calls[4].stdout_max, 128u);
  // dd runs with a minimal environment and no stdin. Its report goes to stderr, which the
  // 4096-byte limit must hold for dd_copy_complete to parse.
  const auto& dd = calls[5];
  EXPECT_EQ(dd.timeout_ns, kRawCopyTimeoutNs);
  EXPECT_EQ(dd.stdout_max, 1024u);
  EXPECT_EQ(dd.stderr_max, 4096u);
  EXPECT_EQ(dd.stdin_max, 64u * 1024);
  EXPECT_TRUE(dd.minimal_environment);
  EXPECT_FALSE(dd.stdin_length.has_value());
  // e2fsck may print a lot, so both streams get 256 KiB. Unlike dd, it keeps the full environment,
  // is not private and is not stopped at its stdout limit.
  const auto& fsck = calls[8];
  EXPECT_EQ(fsck.timeout_ns, kLongCommandTimeoutNs);
  EXPECT_EQ(fsck.stdout_max, 256u * 1024);
  EXPECT_EQ(fsck.stderr_max, 256u * 1024);
  EXPECT_FALSE(fsck.minimal_environment || fsck.private_run || fsck.stop_at_stdout_max);
  EXPECT_EQ(calls[10].timeout_ns, kLongCommandTimeoutNs);
  expect_no_secret_in_argv(bench.script);

  // Each work item reports begun and then done, in step order. The list goes on to phase 1 and
  // system_files begun after mount_target done.
  EXPECT_EQ(bench.hooks.events,
            (std::vector<std::string>{"open_encryption begun", "open_encryption done", "copy_image begun",
                                      "copy_image done", "storage_finish begun", "storage_finish done",
                                      "check_filesystem begun", "check_filesystem done",
                                      "resize_filesystem begun", "resize_filesystem done", "mount_target begun",
                                      "mount_target done", "phase 1", "system_files begun"}));
  EXPECT_EQ(target->run_id, kId);
  EXPECT_EQ(target->root_device, kMapperPath);
  // A successful raw copy hands every set-up resource to the target, which must release them
  // later.
  EXPECT_TRUE(target->mounts.root_mounted && target->mounts.esp_mounted && target->mounts.encryption_open);
  EXPECT_TRUE(target->identity.present);
  EXPECT_EQ(target->identity.fs_uuid, kFsUuid);
  EXPECT_EQ(target->identity.luks_uuid, kLuksUuid);
  EXPECT_EQ(target->identity.esp_partuuid, kPartuuid);
}

// The partitioned form skips wipe, format, copy and every identity read. It only opens, checks,
// renews the UUID, resizes and mounts what repart made.
TEST(PrepareTarget, PartitionedFormOpensAndMountsWhatRepartMade) {
  for (bool encrypt : {false, true}) {
    Bench bench(false, encrypt);
    bench.plan.explicit_boot = 0;
    auto target = bench.run();
    ASSERT_TRUE(target.has_value()) << error_name(target.error());
    // An encrypted root is used through its mapping and a plain root directly as /dev/vdb2.
    const std::string root = encrypt ? kMapperPath : "/dev/vdb2";
    Argvs want = {{"/usr/bin/mkdir", "--mode=0700", kRoot}};
    if (encrypt)
      want.push_back({"/usr/bin/cryptsetup", "open", "--type=luks2", "--key-file=-", "/dev/vdb2", kMapper});
    want.push_back({"/usr/bin/e2fsck", "-f", "-y", root});
    want.push_back({"/usr/bin/tune2fs", "-U", "random", root});
    want.push_back({"/usr/bin/resize2fs", root});
    want.push_back({"/usr/bin/mount", "--types=ext4", "--options=rw,nodev", root, kRoot});
    want.push_back(kMountSteps[1]);
    want.push_back(kMountSteps[2]);
    EXPECT_EQ(bench.script.argvs(), want);
    std::vector<std::string> events;
    if (encrypt) events = {"open_encryption begun", "open_encryption done"};
    for (const char* e : {"check_filesystem begun", "check_filesystem done", "resize_filesystem begun",
                          "resize_filesystem done", "mount_target begun", "mount_target done", "phase 1",
                          "system_files begun"})
      events.push_back(e);
    EXPECT_EQ(bench.hooks.events, events);
    // No identity read runs in this form, so the target carries no identity.
    EXPECT_FALSE(target->identity.present);
    expect_no_secret_in_argv(bench.script);
  }
}

// Each case breaks one field of an otherwise valid plan. The check must answer the listed error
// with no command run at all.
TEST(PrepareTarget, PlanChecksRunNoCommand) {
  struct Case {
    const char* name;
    void (*change)(InstallPlan&);
    Error want;
  };
  // A 1025-byte password is refused.
  static const std::string long_password(1025, 'x');
  const Case cases[] = {
      {"foreign esp", [](InstallPlan& p) { p.foreign_esp_write_forbidden = 1; }, Error::ForeignEspWriteForbidden},
      {"hostname", [](InstallPlan& p) { p.hostname = "-bad"; }, Error::InvalidHostname},
      {"timezone", [](InstallPlan& p) { p.timezone = "Europe/../x"; }, Error::InvalidTimezone},
      {"keymap", [](InstallPlan& p) { p.keymap = ".."; }, Error::InvalidKeymap},
      {"username", [](InstallPlan& p) { p.username = "root"; }, Error::InvalidUsername},
      {"hostname before username",
       [](InstallPlan& p) {
         // With both fields invalid, the hostname error wins, so hostname is checked before
         // username.
         p.hostname = "";
         p.username = "root";
       },
       Error::InvalidHostname},
      {"target path", [](InstallPlan& p) { p.target_device = "vdb2"; }, Error::InvalidRequest},
      {"esp path", [](InstallPlan& p) { p.esp_device = "/dev/"; }, Error::InvalidRequest},
      {"long password", [](InstallPlan& p) { p.user_password = long_password; }, Error::InvalidRequest},
      {"line feed", [](InstallPlan& p) { p.root_password = "a\nb"; }, Error::InvalidRequest},
      {"empty password", [](InstallPlan& p) { p.user_password = ""; }, Error::InvalidRequest},
      {"encrypt without passphrase", [](InstallPlan& p) { p.luks_passphrase.reset(); }, Error::InvalidRequest},
      {"passphrase without encrypt", [](InstallPlan& p) { p.encrypt = 0; }, Error::InvalidRequest},
      {"empty passphrase", [](InstallPlan& p) { p.luks_passphrase = ""; }, Error::InvalidRequest},
      {"windows flag", [](InstallPlan& p) { p.has_windows = 1; }, Error::InvalidRequest},
      {"windows id", [](InstallPlan& p) { p.windows_esp_uuid = "ABCD-1234"; }, Error::InvalidRequest},
      {"no boot policy", [](InstallPlan& p) { p.boot_policy = nullptr; }, Error::InvalidRequest},
  };
  for (const Case& c : cases) {
    Bench bench(true, true);
    // A retry record set before the run must be cleared by a failed plan check.
    bench.context.retry.present = 1;
    bench.context.retry.root_device = "/dev/old";
    c.change(bench.plan);
    EXPECT_EQ(bench.run(), fail(c.want)) << c.name;
    EXPECT_TRUE(bench.script.calls().empty()) << c.name;
    EXPECT_EQ(bench.context.retry.present, 0) << c.name;
    EXPECT_TRUE(bench.context.retry.root_device.empty()) << c.name;
  }
  // has_windows is refused in the raw-copy case above but accepted in the partitioned form with
  // explicit_boot cleared.
  Bench windows_without_boot(false, false);
  windows_without_boot.plan.explicit_boot = 0;
  windows_without_boot.plan.has_windows = 1;
  EXPECT_TRUE(check_install_plan(windows_without_boot.plan));
}

// Only the exact three-line report for the exact byte count counts as complete. It fails on fewer
// bytes, an extra line, a missing final line feed, a missing byte line, swapped lines, a missing
// "copied" or words out of order.
TEST(DdReport, OnlyACompleteReportCounts) {
  const std::string good = dd_report(4096);
  EXPECT_TRUE(dd_copy_complete(good, 4096));
  EXPECT_FALSE(dd_copy_complete(dd_report(4095), 4096));
  EXPECT_FALSE(dd_copy_complete(good + "extra\n", 4096));
  EXPECT_FALSE(dd_copy_complete(good.substr(0, good.size() - 1), 4096));
  EXPECT_FALSE(dd_copy_complete("1+0 records in\n1+0 records out\n", 4096));
  EXPECT_FALSE(dd_copy_complete("1+0 records out\n1+0 records in\n4096 bytes (4 kB) copied, 1 s\n", 4096));
  EXPECT_FALSE(dd_copy_complete("1+0 records in\n1+0 records out\n4096 bytes (4 kB), 1 s\n", 4096));
  EXPECT_FALSE(dd_copy_complete("1+0 records in\n1+0 records out\nbytes 4096 copied,\n", 4096));
}

// One failing step each, with what the recovery must then release.
TEST(PrepareTarget, AFailedStepIsRecoveredAndAnswered) {
  // cleanup is the expected tail of the recorded commands: what the recovery releases, newest
  // first.
  struct Case {
    const char* name;
    bool encrypt;
    void (*script)(Bench&);
    Error want;
    Argvs cleanup;
  };
  const Argv rmdir = {"/usr/bin/rmdir", kRoot};
  const Argv close = {"/usr/bin/cryptsetup", "close", kMapper};
  const Case cases[] = {
      {"capacity one byte short", false,
       [](Bench& b) { b.plan.target_capacity = kSourceBytes - 1; }, Error::InvalidCapacity, {rmdir}},
      {"device smaller than the source", true,
       [](Bench& b) {
         // 8589934591 is one byte below the 8589934592-byte source. The check comes after the
         // mapping is open, so close comes before rmdir.
         b.script.on({"/usr/bin/blockdev", "--getsize64", kMapperPath}, exits(0, "8589934591\n"));
       },
       Error::InvalidCapacity, {close, rmdir}},
      {"short dd", true,
       [](Bench& b) { b.script.on_prefix({"/usr/bin/dd"}, exits(0, {}, dd_report(kSourceBytes - 512))); },
       Error::IncompleteCopy, {close, rmdir}},
      {"dd without final line feed", false,
       [](Bench& b) {
         // A correct count without the final line feed still fails.
         std::string report = dd_report(kSourceBytes);
         report.pop_back();
         b.script.on_prefix({"/usr/bin/dd"}, exits(0, {}, report));
       },
       Error::IncompleteCopy, {rmdir}},
      {"dd fourth line", false,
       [](Bench& b) { b.script.on_prefix({"/usr/bin/dd"}, exits(0, {}, dd_report(kSourceBytes) + "x\n")); },
       Error::IncompleteCopy, {rmdir}},
      {"esp volume id differs", false,
       [](Bench& b) {
         // The ESP was formatted with volume id 1A2B3C4D. A UUID that differs only in the last
         // digit must fail verification.
         b.script.on({"/usr/bin/blkid", "--probe", "--output", "value", "--match-tag", "UUID", "/dev/vdb1"},
                     exits(0, "1A2B-3C4E\n"));
       },
       Error::EspFormatVerificationFailed, {rmdir}},
      {"esp volume id not hex", false, [](Bench& b) { b.plan.esp_volume_id[7] = 'G'; }, Error::InvalidRequest,
       {rmdir}},
      {"e2fsck 4", true,
       [](Bench& b) { b.script.on({"/usr/bin/e2fsck", "-f", "-y", kMapperPath}, exits(4)); },
       Error::FilesystemCheckFailed, {close, rmdir}},
      {"resize2fs after the mapping was opened", true,
       [](Bench& b) { b.script.on({"/usr/bin/resize2fs", kMapperPath}, exits(1)); }, Error::CommandFailed,
       {close, rmdir}},
      {"esp mount", false,
       [](Bench& b) {
         // Exit 32 from the ESP mount leaves the root mounted. The recovery flushes it, unmounts
         // it and removes the directory; there is nothing to close without encryption.
         b.script.on({"/usr/bin/mount", "--types=vfat", "--options=rw,nodev,nosuid,noexec", "/dev/vdb1", kEsp},
                     exits(32));
       },
       Error::CommandFailed,
       {{"/usr/bin/sync", "--file-system", kRoot}, {"/usr/bin/umount", kRoot}, rmdir}},
      {"hook error", true,
       [](Bench& b) {
         // The hook fails at mount_target. The tail has no umount, so the root was not mounted
         // when the failure came.
         b.hooks.fail_on_progress = Error::EventQueueFull;
         b.hooks.fail_item = WorkItem::mount_target;
       },
       Error::EventQueueFull, {close, rmdir}},
  };
  for (const Case& c : cases) {
    Bench bench(true, c.encrypt);
    c.script(bench);
    LogCapture log;
    // LogCapture collects the recovery's log lines while run() executes.
    EXPECT_EQ(bench.run(), fail(c.want)) << c.name;
    auto lines = log.lines();
    auto argvs = bench.script.argvs();
    ASSERT_GE(argvs.size(), c.cleanup.size()) << c.name;
    // Only the tail is compared, since the steps before the failure differ from case to case.
    EXPECT_EQ(Argvs(argvs.end() - c.cleanup.size(), argvs.end()), c.cleanup) << c.name;
    for (const auto& call : bench.script.calls()) EXPECT_FALSE(call.has_cancel);
    // The recovery runs once per failure and logs one start line and one completed line.
    EXPECT_EQ(count_containing(lines, "stage=start id=target_sync_cleanup recovery=true"), 1u) << c.name;
    EXPECT_EQ(count_containing(lines, "stage=completed id=target_sync_cleanup recovery=true duration_ms=7"), 1u)
        << c.name;
    expect_no_secret_in_argv(bench.script);
  }
}

// An encrypted partitioned-form preparation whose cancel flag is raised
// while `setup` runs, as by another thread.
struct CancelDuring {
  // Partitioned and encrypted, so the open and the mounts are the only set-up commands.
  Bench bench{false, true};
  std::atomic<uint8_t> cancel{0};
  explicit CancelDuring(const Argv& setup) {
    bench.plan.explicit_boot = 0;
    bench.context.cancel = &cancel;
    // The reply exits 0 and raises the flag while the command runs, so the command completes and
    // only later calls see the cancel.
    ScriptedReply raising = exits(0);
    raising.raises_cancel = &cancel;
    bench.script.on(setup, raising);
  }
};

// A cancel request that arrives while a command sets up something the
// recovery must release: the command runs to its end, the target records
// it, the next command ends with Canceled and the recovery releases it.
TEST(PrepareTarget, ACancelDuringASetUpCommandLeavesItToTheRecovery) {
  const Argv open = {"/usr/bin/cryptsetup", "open", "--type=luks2", "--key-file=-", "/dev/vdb2", kMapper};
  const Argv mount_root = {"/usr/bin/mount", "--types=ext4", "--options=rw,nodev", kMapperPath, kRoot};
  const Argv close = {"/usr/bin/cryptsetup", "close", kMapper};
  const Argv rmdir = {"/usr/bin/rmdir", kRoot};
  const Argv sync_root = {"/usr/bin/sync", "--file-system", kRoot};
  const Argv umount_root = {"/usr/bin/umount", kRoot};
  struct Case {
    Argv setup;
    Argv canceled;  // the next command, which the flag ends
    Argvs release;
  };
  // After the open, the next command is e2fsck. After the root mount, it is the ESP directory
  // step, and the release adds a flush and an unmount of the root.
  const Case cases[] = {
      {open, {"/usr/bin/e2fsck", "-f", "-y", kMapperPath}, {close, rmdir}},
      {mount_root, kMountSteps[1], {sync_root, umount_root, close, rmdir}},
  };
  for (const Case& c : cases) {
    CancelDuring run(c.setup);
    Bench& bench = run.bench;
    std::atomic<uint8_t>& cancel = run.cancel;
    LogCapture log;
    EXPECT_EQ(bench.run(), fail(Error::Canceled)) << c.setup.front();
    EXPECT_EQ(cancel.load(), 1);
    Argvs want = {c.setup, c.canceled};
    want.insert(want.end(), c.release.begin(), c.release.end());
    Argvs argvs = bench.script.argvs();
    // The matching index in calls is the same call, because argvs and calls record the same
    // commands in the same order.
    auto setup = std::find(argvs.begin(), argvs.end(), c.setup);
    ASSERT_NE(setup, argvs.end());
    EXPECT_EQ(Argvs(setup, argvs.end()), want) << c.setup.front();
    auto calls = bench.script.calls();
    auto call = calls.begin() + (setup - argvs.begin());
    // The set-up call began before the flag rose, so it carries no cancel. The next one does, and
    // the recovery's commands run without it so that the flag cannot end the cleanup.
    EXPECT_FALSE(call->has_cancel);
    EXPECT_TRUE((call + 1)->has_cancel);
    for (auto later = call + 2; later != calls.end(); ++later) EXPECT_FALSE(later->has_cancel);
    EXPECT_EQ(count_containing(log.lines(), "stage=completed id=target_sync_cleanup recovery=true"), 1u);
    // The recovery must not leave cancelling blocked on the context.
    EXPECT_FALSE(bench.context.cancel_blocked);
  }
}

// The last set-up command, the ESP mount, ends the preparation: the target
// it answers owns the mount, the run's next command is the one cancelled,
// and the recovery releases everything.
TEST(PrepareTarget, ACancelDuringTheEspMountLeavesItMountedAndOwned) {
  // The flag rises during the last command, so the preparation succeeds and the answered target
  // owns every mount.
  CancelDuring run(kMountSteps[2]);
  Bench& bench = run.bench;
  auto target = bench.run();
  ASSERT_TRUE(target.has_value()) << error_name(target.error());
  EXPECT_TRUE(target->mounts.esp_mounted && target->mounts.root_mounted && target->mounts.encryption_open);
  EXPECT_FALSE(bench.script.calls().back().has_cancel);
  // The raised flag ends the first command run after the preparation.
  EXPECT_EQ(run_command(bench.context, OperationId::target_file_hash, {"/usr/bin/true"}, {}, kCommandTimeoutNs),
            fail(Error::Canceled));
  // The recovery answers the error it was given. It flushes both mounts before it unmounts either,
  // unmounts the ESP before the root, and closes the mapping before the directory is removed.
  EXPECT_EQ(recover_target(bench.context, target->mounts, Error::Canceled), Error::Canceled);
  Argvs argvs = bench.script.argvs();
  EXPECT_EQ(Argvs(argvs.end() - 6, argvs.end()),
            (Argvs{{"/usr/bin/sync", "--file-system", kEsp},
                   {"/usr/bin/sync", "--file-system", kRoot},
                   {"/usr/bin/umount", kEsp},
                   {"/usr/bin/umount", kRoot},
                   {"/usr/bin/cryptsetup", "close", kMapper},
                   {"/usr/bin/rmdir", kRoot}}));
  // The recovery clears each mount flag it releases.
  EXPECT_FALSE(target->mounts.esp_mounted || target->mounts.root_mounted || target->mounts.encryption_open);
}

TEST(PrepareTarget, AFailedCleanupKeepsTheStepErrorAndEndsTheRetry) {
  Bench bench(true, true);
  // e2fsck exit 8 fails the step, and the close exit 5 then fails the cleanup.
  bench.script.on({"/usr/bin/e2fsck", "-f", "-y", kMapperPath}, exits(8));
  bench.script.on({"/usr/bin/cryptsetup", "close", kMapper}, exits(5));
  LogCapture log;
  InstallerContext& context = bench.context;
  // A record filled during this run (as the boot phase does) loses its cause.
  Hooks& hooks = bench.hooks;
  hooks.fail_on_progress = Error::None;
  // At check_filesystem begun, this hook fills the retry record as interrupted, so the test shows
  // that a failed cleanup overrides it.
  struct Marker {
    static Result<void> progress(void* c, WorkItem item, bool done) {
      auto* ctx = static_cast<InstallerContext*>(c);
      if (item == WorkItem::check_filesystem && !done) {
        ctx->retry.present = 1;
        ctx->retry.cause = RetryCause::interrupted;
      }
      return {};
    }
    static Result<void> stage(void*, InstallPhase) { return {}; }
  };
  // The hook context is the installer context itself, so the marker can write the retry record.
  InstallerHooks marker{&context, &Marker::stage, &Marker::progress};
  // The preparation is called directly here, so the default replies are installed by hand.
  bench.script_defaults();
  EXPECT_EQ(prepare_install_target(context, bench.plan, marker), fail(Error::FilesystemCheckFailed));
  auto lines = log.lines();
  // A failed cleanup leaves the target in an unknown state, so the run can no longer be retried.
  EXPECT_EQ(context.retry.cause, RetryCause::not_retryable);
  EXPECT_EQ(count_containing(lines, "stage=failed id=target_sync_cleanup recovery=true duration_ms=7 "
                                    "cause=TargetCleanupFailed"),
            1u);
  EXPECT_EQ(count_containing(lines, "target_cleanup=result failed_after_primary cause=TargetCleanupFailed"), 1u);
  EXPECT_EQ(count_containing(lines, "stage=completed id=target_sync_cleanup"), 0u);
  // The recovery keeps going after the failed close, and the root directory removal is still its
  // last command.
  EXPECT_EQ(bench.script.argvs().back(), (Argv{"/usr/bin/rmdir", kRoot}));
}

TEST(PrepareTarget, FilesystemCheckAcceptsCorrectedErrors) {
  Bench bench(false, false);
  // e2fsck exit 1 means errors were corrected, which is accepted.
  bench.script.on({"/usr/bin/e2fsck", "-f", "-y", "/dev/vdb2"}, exits(1));
  EXPECT_TRUE(bench.run().has_value());
  Bench killed(false, false);
  ScriptedReply signal = exits(9);
  // A process ended by a signal fails the check, whatever its number.
  signal.status = SubprocessStatus::signal;
  killed.script.on({"/usr/bin/e2fsck", "-f", "-y", "/dev/vdb2"}, signal);
  EXPECT_EQ(killed.run(), fail(Error::FilesystemCheckFailed));
}

TEST(PrepareTarget, VolumeIdComparesWithoutCase) {
  Bench bench(true, false);
  // A lowercase UUID ending in CR LF still matches 1A2B3C4D, so the comparison ignores case and
  // the trailing line end.
  bench.script.on({"/usr/bin/blkid", "--probe", "--output", "value", "--match-tag", "UUID", "/dev/vdb1"},
                  exits(0, "1a2b-3c4d\r\n"));
  EXPECT_TRUE(bench.run().has_value());
}

}  // namespace
}  // namespace zox
