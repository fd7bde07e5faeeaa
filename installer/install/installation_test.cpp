/*
 * Tests the installation pipeline and its boot-setup retry against a scripted command runner. Each
 * test builds an Install or Retry bench, scripts replies for exact argv lists or argv prefixes,
 * and runs install, retry_boot_setup, check_live_source or fill_retry_record. It then compares
 * what was recorded with fixed expectations: the commands, their cancel and output settings, the
 * hook events, the log lines and the retry record. The file replaces the global allocator so that
 * one test can make each allocation in turn fail. After a failure, most tests check the tail of
 * the recovery: the unmounts, the closed mapping and the removed mount directory.
 */
#include "installer/install/installation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "installer/firmware/firmware_state.h"
#include "installer/install/installation_bench_test.h"
#include "installer/model/boot_texts.h"
#include "installer/install/system_configuration.h"
#include "installer/install/system_verification.h"
#include "installer/model/sha256.h"
#include "tests/fakes/log_capture.h"

// This test program's heap can be made to fail: once `g_allocations_left`
// reaches 0, every allocation of the arming thread throws as an exhausted
// heap would; -1 (the default) never fails. Every plain form of new and
// delete is replaced, so each pair meets the same heap.
namespace {
// Thread-local, so only the thread that arms it is counted; threads the test does not arm keep a
// working heap. A value of n lets n more allocations through, and every allocation after them
// throws.
thread_local long g_allocations_left = -1;

// Kept out of line: inlined, the compiler would pair a new at one place with
// the free at another and warn of a mismatch that is not there.
[[gnu::noinline]] void* test_allocate(std::size_t size) {
  // The zero check comes before the decrement. With 2 left, the first call goes 2→1 and the second
  // 1→0, and the third throws. A value of -1 skips both branches.
  if (g_allocations_left == 0) throw std::bad_alloc();
  if (g_allocations_left > 0) --g_allocations_left;
  // malloc(0) may legally return null, so a zero-byte request asks for one byte and is never
  // mistaken for an exhausted heap.
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
// The nothrow forms share the same counter but turn the throw into a null return, as nothrow new
// must.
[[gnu::noinline]] void* test_allocate_nothrow(std::size_t size) noexcept {
  try {
    return test_allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
// Every allocator here takes its memory from malloc, so each delete form ends in free.
[[gnu::noinline]] void test_release(void* memory) noexcept { std::free(memory); }
}  // namespace

// With these replaced, every plain new in the program, including those made by standard containers
// and strings, passes through the counter.
void* operator new(std::size_t size) { return test_allocate(size); }
void* operator new[](std::size_t size) { return test_allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return test_allocate_nothrow(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return test_allocate_nothrow(size); }
void operator delete(void* memory) noexcept { test_release(memory); }
void operator delete[](void* memory) noexcept { test_release(memory); }
// The sized forms ignore the size, because free does not need it.
void operator delete(void* memory, std::size_t) noexcept { test_release(memory); }
void operator delete[](void* memory, std::size_t) noexcept { test_release(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { test_release(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { test_release(memory); }

namespace zox {
namespace {

using namespace pipeline_test;
using fakes::RecordedCommand;

// The default bench runs to the boot setup and stops there with BootFilesIncomplete, because that
// step is not scripted to succeed. Everything recorded before it is the target configuration,
// which is checked against the golden list.
TEST(Installation, ConfiguresTheTargetInOrderWithTheGoldenCommands) {
  Install bench;
  LogCapture log;
  EXPECT_EQ(bench.install(), fail(Error::BootFilesIncomplete));
  const std::string sys = kRoot + "/etc/systemd/system/";
  // rm --force followed by 11 target paths, which makes the 13 elements checked below.
  Argv identity = {"/usr/bin/rm", "--force"};
  for (const char* p : {"/etc/machine-id", "/var/lib/dbus/machine-id", "/var/lib/systemd/random-seed",
                        "/etc/ssh/ssh_host_dsa_key", "/etc/ssh/ssh_host_dsa_key.pub", "/etc/ssh/ssh_host_ecdsa_key",
                        "/etc/ssh/ssh_host_ecdsa_key.pub", "/etc/ssh/ssh_host_ed25519_key",
                        "/etc/ssh/ssh_host_ed25519_key.pub", "/etc/ssh/ssh_host_rsa_key",
                        "/etc/ssh/ssh_host_rsa_key.pub"})
    identity.push_back(kRoot + p);
  const std::string groups = "wheel,audio,input,render,seat,systemd-journal,video";
  // bench.configuration() is compared as a whole, so order and repeats both count: the fstab
  // install is expected twice in a row.
  Argvs want = {
      {"/usr/bin/head", "--lines=1", "/etc/machine-id"},
      identity,
      {"/usr/bin/systemd-firstboot", "--root=" + kRoot, "--force", "--setup-machine-id", "--hostname=zox-box",
       "--timezone=Europe/Berlin", "--keymap=de-latin1"},
      {"/usr/bin/install", "--directory", "--mode=0700", "--owner=root", "--group=root", kRoot + "/var/lib/iwd"},
      {"/usr/bin/groupmod", "--root", kRoot, "--new-name", "ada", "zox"},
      {"/usr/bin/usermod", "--root", kRoot, "--login", "ada", "--home", "/home/ada", "--move-home", "--shell",
       "/usr/bin/fish", "--append", "--groups", groups, "zox"},
      {"/usr/bin/chpasswd", "--root", kRoot},
      {"/usr/bin/mv", "--no-clobber", kRoot + "/var/lib/systemd/linger/zox", kRoot + "/var/lib/systemd/linger/ada"},
      {"/usr/bin/install", "--directory", "--mode=0755", sys + "zox-kiosk.service.d"},
      {"/usr/bin/install", "--mode=0644", "/dev/stdin", sys + "zox-kiosk.service.d/zz-installed-account.conf"},
      {"/usr/bin/install", "--directory", "--mode=0755", sys + "getty@tty2.service.d"},
      {"/usr/bin/install", "--mode=0644", "/dev/stdin", sys + "getty@tty2.service.d/zz-installed-account.conf"},
      {"/usr/bin/install", "--directory", "--mode=0755", sys + "serial-getty@.service.d"},
      {"/usr/bin/install", "--mode=0644", "/dev/stdin", sys + "serial-getty@.service.d/zz-installed-account.conf"},
      {"/usr/bin/install", "--mode=0440", "/dev/stdin", kRoot + "/etc/sudoers.d/10-zox-wheel"},
      {"/usr/bin/install", "--directory", "--mode=0755", kRoot + "/etc/ssh/sshd_config.d"},
      {"/usr/bin/install", "--mode=0600", "/dev/stdin", kRoot + "/etc/ssh/sshd_config.d/10-zox-installed.conf"},
      {"/usr/bin/install", "--mode=0644", "/dev/stdin", kFstabFile},
      {"/usr/bin/install", "--mode=0644", "/dev/stdin", kFstabFile},
  };
  // One systemctl call for each kInstalledUnits row, enabling or disabling it by the row's flag.
  // The voice unit is disabled here; the next test shows it enabled when plan.voice_enabled is
  // set.
  for (const UnitSwitch& row : kInstalledUnits)
    want.push_back({"/usr/bin/systemctl", "--root=" + kRoot, "--no-reload", row.enable ? "enable" : "disable",
                    std::string(row.unit)});
  want.push_back({"/usr/bin/systemctl", "--root=" + kRoot, "--no-reload", "disable", "zox-voice.service"});
  // 29 elements: rm, --force and the 27 payload paths under the target root.
  Argv payload = {"/usr/bin/rm", "--force"};
  for (std::string_view p : kLivePayload) payload.push_back(kRoot + std::string(p));
  want.push_back(payload);
  EXPECT_EQ(bench.configuration(), want);
  EXPECT_EQ(identity.size(), 13u);
  EXPECT_EQ(payload.size(), 29u);
  // The Wi-Fi profile is copied through bench.profiles and not by a command; the copy is recorded
  // as the destination directory, a space, and the file name.
  EXPECT_EQ(bench.profiles.copies, std::vector<std::string>{kRoot + "/var/lib/iwd Home.psk"});

  // Both passwords reach chpasswd together on standard input, nowhere else.
  for (const RecordedCommand& call : bench.script.calls()) {
    if (call.argv.front() == "/usr/bin/chpasswd") {
      // The expected length is the two passwords' lengths plus 11 bytes of framing, so any extra
      // or missing byte on standard input fails the check.
      EXPECT_EQ(call.stdin_length, 4 + kUserPassword.size() + 7 + kRootPassword.size());
      EXPECT_EQ(call.operation, OperationId::target_password_configure);
    }
    // argv[2] being --no-reload picks out the enable and disable calls and leaves out queries such
    // as is-enabled. The voice unit's call is excluded from the output-cap check.
    if (call.argv.front() == "/usr/bin/systemctl" && call.argv[2] == "--no-reload" &&
        call.argv.back() != "zox-voice.service") {
      // Output caps: 16 KiB for stdout and 32 KiB for stderr.
      EXPECT_EQ(call.stdout_max, 16u * 1024);
      EXPECT_EQ(call.stderr_max, 32u * 1024);
    }
    // The shadow lines hold password hashes: wiped and never logged.
    if (call.argv.size() > 3 && call.argv[3] == "shadow") {
      EXPECT_TRUE(call.private_run);
    }
    EXPECT_FALSE(call.has_cancel);
  }
  // The secrets are checked in two places: in no recorded argv, and in no captured log line.
  expect_no_secret_in_argv(bench.script);
  for (const std::string& line : log.lines())
    for (std::string_view secret : {kUserPassword, kRootPassword})
      EXPECT_EQ(line.find(secret), std::string::npos) << line;

  // Events from earlier phases are dropped. The list ends at "boot begun" because the run fails
  // inside the boot setup.
  auto first = std::find(bench.hooks.events.begin(), bench.hooks.events.end(), "phase 1");
  std::vector<std::string> events(first, bench.hooks.events.end());
  EXPECT_EQ(events, (std::vector<std::string>{"phase 1", "system_files begun",
                                              "system_files done", "wifi_profile begun", "wifi_profile done",
                                              "phase 2", "accounts begun", "accounts done", "policies begun",
                                              "policies done", "services begun", "services done", "phase 3",
                                              "boot begun"}));
}

TEST(Installation, TheImageAccountKeepsItsNameAndHome) {
  // The account given to the bench is the same one the configuration would otherwise rename. So no
  // groupmod and no linger mv appear, and usermod gets no --login, --home or --move-home.
  Install bench(false, "zox");
  // Without a Wi-Fi profile, no iwd directory is created and no profile is copied.
  bench.plan.has_wifi_profile = 0;
  bench.plan.voice_enabled = 1;
  EXPECT_EQ(bench.install(), fail(Error::BootFilesIncomplete));
  Argvs config = bench.configuration();
  for (const Argv& argv : config) {
    EXPECT_NE(argv.front(), "/usr/bin/groupmod");
    EXPECT_NE(argv.front(), "/usr/bin/mv");
    EXPECT_EQ(std::find(argv.begin(), argv.end(), kRoot + "/var/lib/iwd"), argv.end());
  }
  EXPECT_NE(std::find(config.begin(), config.end(),
                      Argv{"/usr/bin/usermod", "--root", kRoot, "--shell", "/usr/bin/fish", "--append", "--groups",
                           "wheel,audio,input,render,seat,systemd-journal,video", "zox"}),
            config.end());
  EXPECT_NE(std::find(config.begin(), config.end(),
                      Argv{"/usr/bin/systemctl", "--root=" + kRoot, "--no-reload", "enable", "zox-voice.service"}),
            config.end());
  for (const std::string& event : bench.hooks.events) EXPECT_EQ(event.find("wifi_profile"), std::string::npos);
  EXPECT_TRUE(bench.profiles.copies.empty());
}

// One failing step of the configuration or its verification each: the run
// ends with the step's error after one recovery that unmounts everything.
TEST(Installation, AFailedStepOfTheConfigurationEndsInTheRecovery) {
  // Each case has a label for the failure messages, a function that changes a fresh bench before
  // the run, and the error the run must end with.
  struct Case {
    const char* name;
    void (*script)(Install&);
    Error want;
  };
  const Case cases[] = {
      {"sshd enable", [](Install& b) {
         // The first command to fail is the enable of sshd; a failing enable maps to
         // UnitConfigurationFailed.
         b.script.on({"/usr/bin/systemctl", "--root=" + kRoot, "--no-reload", "enable", "sshd.service"}, exits(1));
       }, Error::UnitConfigurationFailed},
      {"profile copy", [](Install& b) { b.profiles.error = Error::ProfileChanged; }, Error::ProfileChanged},
      {"chpasswd", [](Install& b) { b.script.on({"/usr/bin/chpasswd", "--root", kRoot}, exits(1)); },
       Error::CommandFailed},
      {"two images", [](Install& b) {
         // Two images directly below the directory are ambiguous. Output that is only a newline
         // counts as no image at all.
         b.script.on_prefix({"/usr/bin/find", "/boot/EFI/Zox"}, exits(0, kUki + "\n/boot/EFI/Zox/other.efi\n"));
       }, Error::AmbiguousSourceUki},
      {"no image", [](Install& b) { b.script.on_prefix({"/usr/bin/find", "/boot/EFI/Zox"}, exits(0, "\n")); },
       Error::SourceUkiNotFound},
      {"live machine id", [](Install& b) {
         // The target still has the live medium's machine id, so its identity was not reset. An
         // empty id fails the same way.
         b.script.on({"/usr/bin/head", "--lines=1", kRoot + "/etc/machine-id"}, exits(0, kLiveId + "\n"));
       }, Error::IdentityVerificationFailed},
      {"empty machine id", [](Install& b) {
         b.script.on({"/usr/bin/head", "--lines=1", kRoot + "/etc/machine-id"}, exits(0, "\n"));
       }, Error::IdentityVerificationFailed},
      {"host key left", [](Install& b) {
         // `test ! -e` exiting 1 means the host key still exists.
         b.script.on({"/usr/bin/test", "!", "-e", kRoot + "/etc/ssh/ssh_host_ed25519_key"}, exits(1));
       }, Error::CommandFailed},
      {"not in wheel", [](Install& b) {
         // The groups output has "wheels" but no exact "wheel", so a substring match would wrongly
         // pass it.
         b.script.on({"/usr/bin/chroot", kRoot, "/usr/bin/id", "--groups", "--name", "ada"}, exits(0, "ada wheels\n"));
       }, Error::AccountVerificationFailed},
      {"passwd with 8 fields", [](Install& b) {
         // A passwd line with an eighth field is rejected, not trimmed.
         b.script.on({"/usr/bin/chroot", kRoot, "/usr/bin/getent", "passwd", "ada"},
                     exits(0, "ada:x:1000:1000::/home/ada:/usr/bin/fish:x\n"));
       }, Error::AccountVerificationFailed},
      {"wrong shell", [](Install& b) {
         // A shell other than /usr/bin/fish fails the account check.
         b.script.on({"/usr/bin/chroot", kRoot, "/usr/bin/getent", "passwd", "ada"},
                     exits(0, "ada:x:1000:1000::/home/ada:/bin/bash\n"));
       }, Error::AccountVerificationFailed},
      {"locked root", [](Install& b) {
         // The root entry's hash field is "!", a locked account, which the check refuses.
         b.script.on({"/usr/bin/chroot", kRoot, "/usr/bin/getent", "shadow", "root"}, exits(0, "root:!:19000::::::\n"));
       }, Error::AccountVerificationFailed},
      {"enabled-runtime", [](Install& b) {
         // Only a lasting enable passes; "enabled-runtime" is refused.
         b.script.on({"/usr/bin/systemctl", "--root=" + kRoot, "is-enabled", "iwd.service"},
                     exits(0, "enabled-runtime\n"));
       }, Error::ServiceVerificationFailed},
      {"fstab", [](Install& b) {
         // A hash of 64 'b's stands for an fstab whose content differs from what was written.
         b.script.on({"/usr/bin/sha256sum", "--binary", kFstabFile}, exits(0, std::string(64, 'b') + "\n"));
       }, Error::FstabVerificationFailed},
      {"variant", [](Install& b) {
         // The target's variant file reads nvidia, which the profile verification rejects.
         b.script.on({"/usr/bin/head", "--lines=1", kRoot + "/etc/zox/variant"}, exits(0, "nvidia\n"));
       }, Error::ProfileVerificationFailed},
      {"profile mode 0644", [](Install& b) {
         // stat prints uid:mode:size. Mode 644 is refused, while the open-profile test below
         // passes with 0:600:0.
         b.script.on({"/usr/bin/stat", "--format=%u:%a:%s", kRoot + "/var/lib/iwd/Home.psk"}, exits(0, "0:644:71\n"));
       }, Error::ProfileVerificationFailed},
      {"hook error", [](Install& b) {
         // The progress hook fails for the policies item, and its error becomes the run's error.
         b.hooks.fail_on_progress = Error::EventQueueFull;
         b.hooks.fail_item = WorkItem::policies;
       }, Error::EventQueueFull},
  };
  for (const Case& c : cases) {
    // A fresh bench per case, so scripts from one case never reach the next.
    Install bench;
    c.script(bench);
    LogCapture log;
    EXPECT_EQ(bench.install(), fail(c.want)) << c.name;
    auto lines = log.lines();
    // Exactly one recovery starts and completes, so the failure is neither left unreleased nor
    // released twice.
    EXPECT_EQ(count_containing(lines, "stage=start id=target_sync_cleanup recovery=true"), 1u) << c.name;
    EXPECT_EQ(count_containing(lines, "stage=completed id=target_sync_cleanup recovery=true"), 1u) << c.name;
    // Every case fails before the boot setup is reached.
    EXPECT_EQ(count_containing(lines, "boot_setup=incomplete"), 0u) << c.name;
    Argvs argvs = bench.script.argvs();
    // The third command from the end is the ESP unmount and the last is the directory removal, so
    // the recovery ran from the first unmount to the end.
    ASSERT_GE(argvs.size(), 3u);
    EXPECT_EQ(argvs[argvs.size() - 3], (Argv{"/usr/bin/umount", kEsp})) << c.name;
    EXPECT_EQ(argvs.back(), (Argv{"/usr/bin/rmdir", kRoot})) << c.name;
    // A failure before the boot setup leaves no retry record.
    EXPECT_FALSE(bench.context.retry.present) << c.name;
  }
}

TEST(Installation, AFailedDisableDoesNotStopTheRun) {
  Install bench;
  // A disable that exits 1 is tolerated, as is one that exits 0 with the other reply fields empty.
  bench.script.on({"/usr/bin/systemctl", "--root=" + kRoot, "--no-reload", "disable", "zox-installer.service"},
                  exits(1));
  bench.script.on({"/usr/bin/systemctl", "--root=" + kRoot, "--no-reload", "disable", "getty@tty1.service"},
                  exits(0, {}, {}));
  // It goes on to the boot setup, which is where this run stops.
  EXPECT_EQ(bench.install(), fail(Error::BootFilesIncomplete));
}

// An open network's profile is empty: it is checked with test -f and a stat of 0:600:0 with no
// content. It passes, so the run reaches the boot setup.
TEST(Installation, AnEmptyOpenProfilePassesTheVerification) {
  Install bench;
  bench.plan.wifi_profile.file_name = "Cafe.open";
  bench.plan.wifi_profile.entry.name = "Cafe.open";
  bench.plan.wifi_profile.entry.size = 0;
  bench.script.on({"/usr/bin/stat", "--format=%u:%a:%s", kRoot + "/var/lib/iwd/Cafe.open"}, exits(0, "0:600:0\n"));
  LogCapture log;
  EXPECT_EQ(bench.install(), fail(Error::BootFilesIncomplete));
  auto argvs = bench.script.argvs();
  EXPECT_NE(std::find(argvs.begin(), argvs.end(), Argv{"/usr/bin/test", "-f", kRoot + "/var/lib/iwd/Cafe.open"}),
            argvs.end());
  // The boot files are the first thing after a passed verification.
  EXPECT_EQ(count_containing(log.lines(), "boot_setup=incomplete files_ready=false cause="), 1u);
}

TEST(Installation, TheRecordOfARawCopyWithExplicitBootKeepsTheFailedBootSetup) {
  // An encrypted raw copy fails in the boot setup with its files not ready, which records every
  // identity the retry needs and the cause not_retryable.
  Install bench(true);
  LogCapture log;
  EXPECT_EQ(bench.install(), fail(Error::BootFilesIncomplete));
  const RetryRecord& record = bench.context.retry;
  ASSERT_TRUE(record.present);
  EXPECT_EQ(record.root_device, "/dev/vdb2");
  EXPECT_EQ(record.esp_device, "/dev/vdb1");
  EXPECT_EQ(record.source_uki_path, kUki);
  EXPECT_EQ(record.source_uki_sha256, kUkiHash);
  EXPECT_EQ(record.hardware_profile, HardwareProfile::amd);
  EXPECT_EQ(record.fs_uuid, kFsUuid);
  EXPECT_EQ(record.luks_uuid, kLuksUuid);
  EXPECT_EQ(record.esp_partuuid, kPartuuid);
  EXPECT_EQ(record.disk_path, "/dev/vdb");
  EXPECT_FALSE(record.boot_files_ready);
  EXPECT_EQ(record.cause, RetryCause::not_retryable);
  // With the cause not_retryable, no retry is offered. A passphrase is still reported as required
  // because the record holds a LUKS UUID.
  RetryStatus status = retry_status(bench.context);
  EXPECT_EQ(status.retry_possible, 0);
  EXPECT_EQ(status.passphrase_required, 1);

  Install partitioned;
  // A partitioned run, with no source device, gets no record from the same failure.
  partitioned.plan.raw_copy = 0;
  partitioned.plan.source_device = {};
  EXPECT_EQ(partitioned.install(), fail(Error::BootFilesIncomplete));
  EXPECT_FALSE(partitioned.context.retry.present);
}

TEST(BootSetupIncomplete, TheCauseSaysWhatARetryCanCure) {
  struct Case {
    Error error;
    bool files_ready;
    bool efivars_writable;
    RetryCause want;
  };
  // The cause is chosen as follows. Timeout and Canceled give interrupted whatever the files and
  // efivars are. CommandFailed gives efivars_readonly only when the files are ready and efivars is
  // not writable; every other CommandFailed gives not_retryable. For example, row three (files
  // ready, `test -w` exits 1) gives efivars_readonly.
  const Case cases[] = {
      {Error::Timeout, false, true, RetryCause::interrupted},
      {Error::Canceled, true, false, RetryCause::interrupted},
      {Error::CommandFailed, true, false, RetryCause::efivars_readonly},
      {Error::CommandFailed, true, true, RetryCause::not_retryable},
      {Error::CommandFailed, false, false, RetryCause::not_retryable},
  };
  for (const Case& c : cases) {
    ScriptedRunner script;
    // Every command not scripted otherwise succeeds, so only the efivars probe varies.
    script.otherwise(exits(0));
    script.on({"/usr/bin/test", "-w", "/sys/firmware/efi/efivars"}, exits(c.efivars_writable ? 0 : 1));
    InstallerContext context;
    context.runner = script.runner();
    // The record must already be present for log_boot_setup_incomplete to set its cause and file
    // state.
    context.retry.present = 1;
    LogCapture log;
    log_boot_setup_incomplete(context, c.error, c.files_ready);
    EXPECT_EQ(context.retry.cause, c.want) << error_name(c.error);
    EXPECT_EQ(context.retry.boot_files_ready, c.files_ready ? 1 : 0);
    // The log line names the error itself, for example "boot_setup=incomplete files_ready=true
    // cause=Canceled".
    std::string want = std::string("boot_setup=incomplete files_ready=") + (c.files_ready ? "true" : "false") +
                       " cause=" + std::string(error_name(c.error));
    EXPECT_EQ(count_containing(log.lines(), want), 1u) << want;
  }
}

// A record as a failed firmware step leaves it.
struct Retry {
  // The runner, I/O and hooks are members here, so they live as long as the context that points at
  // them.
  ScriptedRunner script;
  Io io;
  Hooks hooks;
  InstallerContext context;
  // The record matches a raw copy whose boot files are ready and whose firmware step failed with
  // `cause`. encrypted decides whether a LUKS UUID is recorded.
  explicit Retry(bool encrypted, RetryCause cause = RetryCause::efivars_readonly) {
    // The context reaches randomness and the clock through this Io member.
    context.io = {&io, &Io::random, &Io::clock};
    context.runner = script.runner();
    script.otherwise(exits(0));
    RetryRecord& r = context.retry;
    r.present = 1;
    r.root_device = "/dev/vdb2";
    r.esp_device = "/dev/vdb1";
    r.source_uki_path = kUki;
    r.source_uki_sha256 = kUkiHash;
    r.hardware_profile = HardwareProfile::amd;
    r.fs_uuid = kFsUuid;
    if (encrypted) r.luks_uuid = kLuksUuid;
    r.esp_partuuid = kPartuuid;
    r.boot_files_ready = 1;
    r.cause = cause;
  }
  // The answers of an unchanged system, given after a test's own.
  void script_defaults() {
    // Whether the record holds a LUKS UUID decides which device blkid must probe.
    bool encrypted = context.retry.luks_uuid.has_value();
    script.on({"/usr/bin/sha256sum", "--binary", kUki}, exits(0, kUkiHash + " *" + kUki + "\n"));
    script.on({"/usr/bin/head", "--lines=1", "/etc/zox/variant"}, exits(0, "amd\n"));
    script.on({"/usr/bin/cryptsetup", "luksUUID", "/dev/vdb2"}, exits(0, kLuksUuid + "\n"));
    // An encrypted target is probed through its mapper path and a plain one on the partition
    // itself; both must answer the recorded filesystem UUID.
    script.on({"/usr/bin/blkid", "--probe", "--output", "value", "--match-tag", "UUID",
               encrypted ? kMapperPath : "/dev/vdb2"},
              exits(0, kFsUuid + "\n"));
  }
  // The test's own replies come before these defaults, so a test can override any of them.
  Result<void> run(std::optional<std::string_view> passphrase) {
    script_defaults();
    return retry_boot_setup(context, passphrase, hooks.table());
  }
  // True once any mount was recorded; the refusals below must stop before one.
  bool mounted_anything() const {
    for (const Argv& argv : script.argvs())
      if (argv.front() == "/usr/bin/mount") return true;
    return false;
  }
};

TEST(RetryBootSetup, RefusalsBeforeTheRootIsMountedKeepTheRecord) {
  {
    // A not_retryable record is refused before any command runs.
    Retry retry(false, RetryCause::not_retryable);
    EXPECT_EQ(retry.run(std::nullopt), fail(Error::RetryUnavailable));
    EXPECT_TRUE(retry.script.argvs().empty());
  }
  {
    Retry retry(false);
    // efivars is still read-only, so the cause is not cured. The record stays and the retry is
    // still offered.
    retry.script.on({"/usr/bin/test", "-w", "/sys/firmware/efi/efivars"}, exits(1));
    EXPECT_EQ(retry.run(std::nullopt), fail(Error::CauseNotCorrected));
    EXPECT_FALSE(retry.mounted_anything());
    EXPECT_EQ(retry_status(retry.context).retry_possible, 1);
  }
  {
    Retry retry(true);
    // An encrypted record with no passphrase is an invalid request.
    EXPECT_EQ(retry.run(std::nullopt), fail(Error::InvalidRequest));
    EXPECT_EQ(retry_status(retry.context).passphrase_required, 1);
  }
  {
    Retry retry(false);
    // The image's hash no longer matches the recorded one.
    retry.script.on({"/usr/bin/sha256sum", "--binary", kUki}, exits(0, std::string(64, 'c') + "\n"));
    EXPECT_EQ(retry.run(std::nullopt), fail(Error::SourceChanged));
    EXPECT_FALSE(retry.mounted_anything());
  }
  {
    Retry retry(true);
    // The unlock fails. The mount directory is still removed at the end, and the record remains
    // retryable.
    retry.script.on({"/usr/bin/cryptsetup", "open", "--type=luks2", "--key-file=-", "/dev/vdb2", kMapper},
                    exits(2));
    EXPECT_EQ(retry.run(kPassphrase), fail(Error::RetryUnlockFailed));
    EXPECT_FALSE(retry.mounted_anything());
    EXPECT_EQ(retry.script.argvs().back(), (Argv{"/usr/bin/rmdir", kRoot}));
    RetryStatus status = retry_status(retry.context);
    EXPECT_EQ(status.retry_possible, 1);
    EXPECT_FALSE(retry.context.retry.disabled);
    for (const RecordedCommand& call : retry.script.calls())
      if (call.argv[1] == "open") {
        EXPECT_EQ(call.stdin_length, kPassphrase.size());
      }
    expect_no_secret_in_argv(retry.script);
  }
  {
    Retry retry(false);
    // An unencrypted record whose partition now reports the LUKS UUID as its filesystem UUID means
    // the target changed.
    retry.script.on({"/usr/bin/blkid", "--probe", "--output", "value", "--match-tag", "UUID", "/dev/vdb2"},
                    exits(0, kLuksUuid + "\n"));
    EXPECT_EQ(retry.run(std::nullopt), fail(Error::TargetChanged));
    EXPECT_FALSE(retry.mounted_anything());
  }
}

TEST(RetryBootSetup, ReadyBootFilesAreOnlyVerifiedAndTheEntryIsRegistered) {
  // Ready boot files are only verified: no bootctl runs and no new image is written. The firmware
  // entry is then registered and the record is cleared.
  Retry retry(false);
  RetryRecord& record = retry.context.retry;
  record.disk_path = "/dev/vdb";
  record.esp_partition.region.partuuid = partuuid_from(kPartuuid);
  pipeline_test_review(record.boot_policy);
  retry.context.console_options = kConsole;
  script_boot_answers(retry.script, record.esp_partition, false);
  // The flag is never raised. It only makes each command record whether it could be cancelled.
  std::atomic<uint8_t> cancel{0};
  retry.context.cancel = &cancel;
  ASSERT_EQ(retry.run(std::nullopt), Result<void>{});
  Argvs argvs = retry.script.argvs();
  for (const Argv& argv : argvs) {
    EXPECT_NE(argv.front(), "/usr/bin/bootctl");
    EXPECT_NE(argv.back(), kEsp + "/EFI/Zox/zox.efi.new");
  }
  EXPECT_NE(std::find(argvs.begin(), argvs.end(), Argv{"/usr/bin/efibootmgr", "--bootorder", "0000,0001"}),
            argvs.end());
  EXPECT_FALSE(record.present);
  EXPECT_EQ(retry_status(retry.context).retry_possible, 0);
  std::vector<RecordedCommand> calls = retry.script.calls();
  // The first command can be cancelled, but the final rmdir of the release cannot.
  EXPECT_TRUE(calls.front().has_cancel);
  EXPECT_EQ(calls.back().argv, (Argv{"/usr/bin/rmdir", kRoot}));
  EXPECT_FALSE(calls.back().has_cancel);
  EXPECT_EQ(std::vector<std::string>(retry.hooks.events.begin(), retry.hooks.events.begin() + 2),
            (std::vector<std::string>{"boot begun", "boot done"}));
}

TEST(RetryBootSetup, AFailureAfterTheRootMountEndsTheRetries) {
  Retry retry(true);
  // Only the defaults are scripted, so the retry fails after the root mount. The mapping is closed
  // and the directory removed, and no further retry is offered.
  EXPECT_FALSE(retry.run(kPassphrase));
  Argvs argvs = retry.script.argvs();
  EXPECT_NE(std::find(argvs.begin(), argvs.end(),
                      Argv{"/usr/bin/mount", "--types=ext4", "--options=ro,noload,nodev", kMapperPath, kRoot}),
            argvs.end());
  EXPECT_EQ(argvs.back(), (Argv{"/usr/bin/rmdir", kRoot}));
  EXPECT_NE(std::find(argvs.begin(), argvs.end(), Argv{"/usr/bin/cryptsetup", "close", kMapper}), argvs.end());
  EXPECT_EQ(retry_status(retry.context).retry_possible, 0);
}

// A cancel request that lands while the retry opens the volume or mounts
// the root: the command finishes, the next one ends with Canceled, and the
// retry's clean-up releases what was set up.
TEST(RetryBootSetup, ACancelDuringTheReopenIsHonouredAfterIt) {
  const Argv open = {"/usr/bin/cryptsetup", "open", "--type=luks2", "--key-file=-", "/dev/vdb2", kMapper};
  const Argv mount_root = {"/usr/bin/mount", "--types=ext4", "--options=ro,noload,nodev", kMapperPath, kRoot};
  const Argv mount_esp = {"/usr/bin/mount", "--types=vfat", "--options=rw,nodev,nosuid,noexec", "/dev/vdb1", kEsp};
  const Argv close = {"/usr/bin/cryptsetup", "close", kMapper};
  const Argv rmdir = {"/usr/bin/rmdir", kRoot};
  struct Case {
    Argv setup;
    Argvs after;  // the cancelled command, then the clean-up
  };
  // For each setup command: in the open case, the blkid that follows is recorded and cancelled. In
  // the root-mount case, the next setup command is never recorded and the release starts at once.
  // In the ESP case, the boot files' first command is recorded and cancelled before the release.
  const Case cases[] = {
      {open,
       {{"/usr/bin/blkid", "--probe", "--output", "value", "--match-tag", "UUID", kMapperPath}, close, rmdir}},
      // The ESP mount that would follow is a set-up command too: the request
      // ends the retry before it starts.
      {mount_root, {{"/usr/bin/sync", "--file-system", kRoot}, {"/usr/bin/umount", kRoot}, close, rmdir}},
      {mount_esp,
       {{"/usr/bin/sync", "--file-system", kEsp}, {"/usr/bin/sync", "--file-system", kRoot}, {"/usr/bin/umount", kEsp},
        {"/usr/bin/umount", kRoot}, close, rmdir}},
  };
  for (const Case& c : cases) {
    Retry retry(true);
    std::atomic<uint8_t> cancel{0};
    retry.context.cancel = &cancel;
    ScriptedReply raising = exits(0);
    // The reply raises the flag as the setup command ends, so the request arrives while that
    // command is running.
    raising.raises_cancel = &cancel;
    retry.script.on(c.setup, raising);
    EXPECT_EQ(retry.run(kPassphrase), fail(Error::Canceled)) << c.setup.front();
    Argvs argvs = retry.script.argvs();
    auto setup = std::find(argvs.begin(), argvs.end(), c.setup);
    ASSERT_NE(setup, argvs.end());
    Argvs want = {c.setup};
    if (c.setup == mount_esp) {
      // The next command, the boot files' first, is cancelled; the clean-up follows.
      auto sync = std::find(setup, argvs.end(), c.after.front());
      ASSERT_NE(sync, argvs.end());
      // Exactly one command lies between the ESP mount and the first sync. Its index among the
      // calls is one before the sync, and it must carry the cancel flag.
      ASSERT_EQ(sync - setup, 2);
      EXPECT_TRUE(retry.script.calls()[sync - argvs.begin() - 1].has_cancel);
      want.push_back(*(setup + 1));
    }
    want.insert(want.end(), c.after.begin(), c.after.end());
    EXPECT_EQ(Argvs(setup, argvs.end()), want) << c.setup.front();
    // Setup commands carry no cancel flag, so the request takes effect only at the next command.
    EXPECT_FALSE(retry.script.calls()[setup - argvs.begin()].has_cancel);
    // Nothing is still blocking cancellation once the retry returns.
    EXPECT_FALSE(retry.context.cancel_blocked);
  }
}

TEST(Installation, RegistersTheFirmwareEntryOnItsOwnCopyOfThePolicy) {
  Install bench;
  bench.plan.has_wifi_profile = 0;
  bench.script_boot_done();
  std::atomic<uint8_t> cancel{0};
  bench.context.cancel = &cancel;
  LogCapture log;
  // A complete run registers the firmware entry through a copy of the reviewed policy.
  ASSERT_EQ(bench.install(), Result<void>{});
  Argvs firmware = bench.from_firmware();
  ASSERT_FALSE(firmware.empty());
  EXPECT_NE(std::find(firmware.begin(), firmware.end(),
                      Argv{"/usr/bin/efibootmgr", "--create-only", "--bootnum", "0001", "--disk", "/dev/vdb", "--part",
                           "1", "--loader", "\\EFI\\systemd\\systemd-bootx64.efi", "--label", "Zox"}),
            firmware.end());
  EXPECT_NE(std::find(firmware.begin(), firmware.end(), Argv{"/usr/bin/efibootmgr", "--bootorder", "0000,0001"}),
            firmware.end());
  // The review's plan is only read: its flags say nothing was registered.
  EXPECT_EQ(bench.policy.entry_ready, 0);
  EXPECT_EQ(bench.policy.order_ready, 0);
  EXPECT_FALSE(bench.context.retry.present);
  EXPECT_EQ(count_containing(log.lines(), "boot_setup=incomplete"), 0u);

  // Every command up to the firmware's last one may be cancelled, except the
  // mounts, whose recovery needs to know that they took effect; from the
  // report that the target is being released on, none is.
  std::vector<RecordedCommand> calls = bench.script.calls();
  size_t last_firmware = 0;
  for (size_t i = 0; i < calls.size(); ++i)
    if (calls[i].argv.front() == "/usr/bin/efibootmgr") last_firmware = i;
  for (size_t i = 0; i <= last_firmware; ++i)
    EXPECT_EQ(calls[i].has_cancel, calls[i].argv.front() != "/usr/bin/mount") << calls[i].argv.front();
  // At least two commands follow the last efibootmgr call, so the check below covers a real
  // release.
  ASSERT_GT(calls.size(), last_firmware + 2);
  for (size_t i = last_firmware + 1; i < calls.size(); ++i) EXPECT_FALSE(calls[i].has_cancel) << calls[i].argv.front();
  EXPECT_EQ(calls.back().argv, (Argv{"/usr/bin/rmdir", kRoot}));
  auto verified = std::find(bench.hooks.events.begin(), bench.hooks.events.end(), "verify done");
  ASSERT_NE(verified, bench.hooks.events.end());
  // Phase 5 follows the verification directly.
  EXPECT_EQ(*(verified + 1), "phase 5");
}

// A cancel that reaches the firmware step leaves a record that a retry can
// cure; the recovery that follows is not cancelled itself.
TEST(Installation, ACanceledRegistrationIsRetryableAndItsRecoveryIsNot) {
  // The create is answered as if cancelled although the flag stays 0. The run ends
  // FirmwareIncomplete with the files ready, which leaves an interrupted, retryable record that
  // needs the passphrase.
  Install bench(true);
  bench.plan.has_wifi_profile = 0;
  bench.script_boot_done();
  ScriptedReply canceled;
  canceled.error = Error::Canceled;
  bench.script.on_prefix({"/usr/bin/efibootmgr", "--create-only"}, canceled);
  // The flag is never raised: the runner answers the create as a cancelled
  // command would end.
  std::atomic<uint8_t> cancel{0};
  bench.context.cancel = &cancel;
  LogCapture log;
  EXPECT_EQ(bench.install(), fail(Error::FirmwareIncomplete));
  EXPECT_EQ(count_containing(log.lines(), "boot_setup=incomplete files_ready=true cause=Canceled"), 1u);
  RetryStatus status = retry_status(bench.context);
  EXPECT_EQ(status.boot_files_ready, 1);
  EXPECT_EQ(status.retry_possible, 1);
  EXPECT_EQ(status.passphrase_required, 1);
  std::vector<RecordedCommand> calls = bench.script.calls();
  auto create = std::find_if(calls.begin(), calls.end(), [](const RecordedCommand& call) {
    return call.argv.size() > 1 && call.argv[1] == "--create-only";
  });
  ASSERT_NE(create, calls.end());
  EXPECT_TRUE(create->has_cancel);
  ASSERT_NE(create + 1, calls.end());
  // Every command after the cancelled create belongs to the recovery and carries no cancel flag.
  for (auto call = create + 1; call != calls.end(); ++call) EXPECT_FALSE(call->has_cancel) << call->argv.front();
  EXPECT_EQ(calls.back().argv, (Argv{"/usr/bin/rmdir", kRoot}));
  EXPECT_FALSE(bench.context.cancel_blocked);
}

// The record keeps the registration's progress: a retry after a timed-out
// order step finds the entry the installation made and creates no second one.
TEST(Installation, ARetryResumesTheRegistrationWhereItStopped) {
  Install bench;
  bench.plan.has_wifi_profile = 0;
  bench.script_boot_done();
  ScriptedReply timed_out;
  timed_out.error = Error::Timeout;
  // A timed-out boot order counts as interrupted. The record has already noted the created entry
  // and its number, 1.
  bench.script.on({"/usr/bin/efibootmgr", "--bootorder", "0000,0001"}, timed_out);
  LogCapture log;
  EXPECT_EQ(bench.install(), fail(Error::FirmwareIncomplete));
  EXPECT_EQ(count_containing(log.lines(), "boot_setup=incomplete files_ready=true cause=Timeout"), 1u);
  const RetryRecord& record = bench.context.retry;
  ASSERT_TRUE(record.present);
  EXPECT_EQ(record.cause, RetryCause::interrupted);
  EXPECT_EQ(record.boot_policy.entry_ready, 1);
  EXPECT_EQ(record.boot_policy.boot_number, 1);
  EXPECT_EQ(bench.policy.entry_ready, 0);

  // Only the retry's own commands are checked: there is no bootctl and no second --create-only.
  size_t before = bench.script.calls().size();
  // No passphrase is needed because the default bench is not encrypted.
  EXPECT_EQ(retry_boot_setup(bench.context, std::nullopt, bench.hooks.table()), Result<void>{});
  Argvs argvs = bench.script.argvs();
  for (size_t i = before; i < argvs.size(); ++i) {
    EXPECT_NE(argvs[i].front(), "/usr/bin/bootctl");
    EXPECT_FALSE(argvs[i].size() > 1 && argvs[i][1] == "--create-only");
  }
  EXPECT_FALSE(bench.context.retry.present);
}

TEST(Installation, AFailedReportThatTheTargetIsReleasedIsRecovered) {
  Install bench;
  bench.plan.has_wifi_profile = 0;
  bench.script_boot_done();
  // The hook fails at the stage that reports the target release. The run ends with that error, and
  // the recovery releases the target.
  bench.hooks.fail_stage = InstallPhase::target_sync_cleanup;
  std::atomic<uint8_t> cancel{0};
  bench.context.cancel = &cancel;
  LogCapture log;
  EXPECT_EQ(bench.install(), fail(Error::EventQueueFull));
  EXPECT_EQ(count_containing(log.lines(), "stage=completed id=target_sync_cleanup recovery=true"), 1u);
  // The boot setup was complete; nothing is left to retry.
  RetryStatus status = retry_status(bench.context);
  // The boot setup had finished, so the record offers nothing to retry.
  EXPECT_EQ(status.boot_files_ready, 1);
  EXPECT_EQ(status.retry_possible, 0);
  std::vector<RecordedCommand> calls = bench.script.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().argv, (Argv{"/usr/bin/rmdir", kRoot}));
  EXPECT_FALSE(calls.back().has_cancel);
  EXPECT_FALSE(bench.context.cancel_blocked);
}

// The engine's answer to a report of the final release says nothing about
// the target: the installation stays complete, and the release goes on.
TEST(Installation, ARefusedReportDuringTheFinalReleaseLeavesTheRunCompleted) {
  Install bench;
  bench.plan.has_wifi_profile = 0;
  bench.script_boot_done();
  bench.hooks.fail_on_progress = Error::EventQueueFull;
  // A refused progress report for the unmount item is ignored. The run stays complete and no
  // recovery starts.
  bench.hooks.fail_item = WorkItem::unmount_target;
  LogCapture log;
  ASSERT_EQ(bench.install(), Result<void>{});
  EXPECT_EQ(count_containing(log.lines(), "target_cleanup=result completed"), 1u);
  EXPECT_EQ(count_containing(log.lines(), "recovery=true"), 0u);
  EXPECT_EQ(bench.script.argvs().back(), (Argv{"/usr/bin/rmdir", kRoot}));
  EXPECT_FALSE(bench.context.retry.present);
}

// Every allocation of the record's copies fails in turn: each failure leaves
// no record at all, the earlier one included, and the fill is complete once
// the heap lets every copy through.
TEST(RetryRecordFill, AFailedCopyIsOutOfMemoryAndLeavesNoRecord) {
  Install bench(true);
  // Windows data and a reviewed firmware policy make the fill copy more fields.
  bench.review_firmware();
  bench.plan.has_windows = 1;
  bench.plan.windows_esp_uuid = "1A2B-3C4D";
  TargetIdentity identity{kFsUuid, kLuksUuid, kPartuuid, true};
  BootSource source{kUki, kUkiHash, HardwareProfile::nvidia};
  // For example, with allowed = 0 the first copy throws. Each round lets one more allocation
  // through, until the fill succeeds.
  for (long allowed = 0;; ++allowed) {
    InstallerContext context;
    // Each round starts with an earlier record present, so it shows that a failed fill removes
    // that record too.
    context.retry.present = 1;
    context.retry.source_uki_path = "/boot/EFI/Zox/an-earlier-image.efi";
    // Armed only around the call and disarmed at once, so gtest's own allocations are never
    // failed.
    g_allocations_left = allowed;
    Result<void> filled = fill_retry_record(context, bench.plan, identity, source);
    g_allocations_left = -1;
    if (filled) {
      // More than five allocations must succeed before a fill can complete.
      EXPECT_GT(allowed, 5);
      const RetryRecord& record = context.retry;
      EXPECT_TRUE(record.present);
      EXPECT_EQ(record.source_uki_path, kUki);
      EXPECT_EQ(record.luks_uuid, kLuksUuid);
      EXPECT_EQ(record.windows_esp_uuid, std::string("1A2B-3C4D"));
      EXPECT_EQ(record.boot_policy.firmware.entries.size(), 1u);
      EXPECT_EQ(record.boot_policy.boot_number, 1);
      EXPECT_EQ(record.cause, RetryCause::not_retryable);
      break;
    }
    ASSERT_EQ(filled, fail(Error::OutOfMemory)) << allowed;
    EXPECT_FALSE(context.retry.present) << allowed;
    EXPECT_TRUE(context.retry.source_uki_path.empty()) << allowed;
    // Bounds the loop if fill_retry_record never succeeds.
    ASSERT_LT(allowed, 1000);
  }
}

TEST(SourceUki, OnlyOneImageDirectlyBelowTheDirectory) {
  // Blank lines and the whitespace around a path, \r included, are dropped.
  EXPECT_EQ(single_source_uki("/boot/EFI/Zox/zox.efi\n"), std::string("/boot/EFI/Zox/zox.efi"));
  EXPECT_EQ(single_source_uki("\n  /boot/EFI/Zox/zox.efi \r\n\n"), std::string("/boot/EFI/Zox/zox.efi"));
  EXPECT_EQ(single_source_uki(""), fail(Error::SourceUkiNotFound));
  // A relative path, a second path, a path in a subdirectory or a name not ending in .efi each
  // count as ambiguous; only an empty list is "not found".
  EXPECT_EQ(single_source_uki("a.efi\n"), fail(Error::AmbiguousSourceUki));
  EXPECT_EQ(single_source_uki("/boot/EFI/Zox/a.efi\n/boot/EFI/Zox/b.efi\n"), fail(Error::AmbiguousSourceUki));
  EXPECT_EQ(single_source_uki("/boot/EFI/Zox/sub/a.efi\n"), fail(Error::AmbiguousSourceUki));
  EXPECT_EQ(single_source_uki("/boot/EFI/Zox/a.img\n"), fail(Error::AmbiguousSourceUki));
}

// Everything read from the live medium, checked without a single write.
TEST(LiveSource, EveryInputThePipelineReadsFromTheMediumIsCheckedUpFront) {
  const Argv variant = {"/usr/bin/head", "--lines=1", "/etc/zox/variant"};
  const Argv machine_id = {"/usr/bin/head", "--lines=1", "/etc/machine-id"};
  const Argv keys_regular = {"/usr/bin/test", "-f", "/boot/provision/authorized_keys"};
  const Argv keys_link = {"/usr/bin/test", "-L", "/boot/provision/authorized_keys"};
  // A Timeout reply stands for a read that never finishes.
  ScriptedReply endless;
  endless.error = Error::Timeout;
  struct Case {
    const char* name;
    std::vector<std::pair<Argv, ScriptedReply>> replies;
    // Cases keep kConsole unless they test the console options themselves.
    std::string_view console = kConsole;
    Error error;
  };
  const Case cases[] = {
      {"a medium the run can finish with", {}, kConsole, Error::None},
      {"no variant file", {{variant, exits(1)}}, kConsole, Error::CommandFailed},
      {"a variant file nobody writes to", {{variant, endless}}, kConsole, Error::Timeout},
      {"an unknown variant", {{variant, exits(0, "amd64\n")}}, kConsole, Error::InvalidHardwareProfile},
      {"no kernel image", {{{"/usr/bin/find", "/boot/EFI/Zox"}, exits(0, "")}}, kConsole, Error::SourceUkiNotFound},
      {"no machine id", {{machine_id, exits(1)}}, kConsole, Error::CommandFailed},
      {"a key file that is a link", {{keys_regular, exits(0)}, {keys_link, exits(0)}}, kConsole,
       Error::UnsafeProvisioningSource},
      {"no console options", {}, "", Error::InvalidConsoleOptions},
  };
  // Each case starts from replies that describe a medium the check accepts.
  for (const Case& c : cases) {
    // The find is answered by its prefix, everything else exactly; a case
    // answers in place of the default.
    std::vector<std::pair<Argv, ScriptedReply>> replies = {
        {variant, exits(0, "amd\n")},
        {machine_id, exits(0, kLiveId + "\n")},
        {{"/usr/bin/find", "/boot/EFI/Zox"}, exits(0, kUki + "\n")},
        {{"/usr/bin/sha256sum", "--binary", kUki}, exits(0, kUkiHash + " *" + kUki + "\n")},
        {keys_regular, exits(1)},
    };
    // A case's reply replaces the default for the same argv, and any other reply is added.
    for (const auto& changed : c.replies) {
      auto same = std::find_if(replies.begin(), replies.end(), [&](const auto& r) { return r.first == changed.first; });
      if (same != replies.end()) same->second = changed.second;
      else replies.push_back(changed);
    }
    ScriptedRunner script;
    // find is matched by prefix so that its further arguments do not matter.
    for (const auto& [argv, reply] : replies) {
      if (argv.front() == "/usr/bin/find") script.on_prefix(argv, reply);
      else script.on(argv, reply);
    }
    InstallerContext context;
    context.runner = script.runner();
    context.console_options = std::string(c.console);
    auto checked = check_live_source(context);
    // Error names are compared, so a failure message shows the name; success counts as
    // Error::None.
    EXPECT_EQ(error_name(checked ? Error::None : checked.error()), error_name(c.error)) << c.name;
    // Every command the check ran had a scripted reply.
    EXPECT_TRUE(script.unscripted().empty()) << c.name;
    // Only programs that read are allowed: head, find, sha256sum and test.
    for (const Argv& argv : script.argvs()) {
      const std::string& program = argv.front();
      EXPECT_TRUE(program == "/usr/bin/head" || program == "/usr/bin/find" || program == "/usr/bin/sha256sum" ||
                  program == "/usr/bin/test")
          << c.name << ": " << program;
    }
  }
}

TEST(InstallerBackendTable, CallsThePipelineOverItsContext) {
  Install bench;
  // The table's functions take table.context. The retry state set after the table is built is seen
  // through it, so the table refers to bench.context.
  InstallerBackend table = installer_backend(bench.context);
  bench.context.retry.present = 1;
  bench.context.retry.cause = RetryCause::interrupted;
  EXPECT_EQ(table.retry_status(table.context).retry_possible, 1);
  table.clear_retry_state(table.context);
  EXPECT_FALSE(bench.context.retry.present);
  // An invalid hostname is refused before any command runs.
  bench.plan.hostname = "-bad";
  EXPECT_EQ(table.install(table.context, bench.plan, bench.hooks.table()), fail(Error::InvalidHostname));
  EXPECT_TRUE(bench.script.argvs().empty());
  // With the record cleared, a retry is unavailable.
  EXPECT_EQ(table.retry_boot_setup(table.context, std::nullopt, bench.hooks.table()), fail(Error::RetryUnavailable));
}

}  // namespace
}  // namespace zox
