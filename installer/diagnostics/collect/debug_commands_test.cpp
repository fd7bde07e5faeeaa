/*
 * Tests the diagnostics' command layer in two ways. First, a scripted runner answers exact argv
 * lists with canned output, exit codes or runner errors, so the tests can check the CommandSpec
 * limits, how failed commands lose their output, how findmnt reports are judged and which command
 * lines are built. Second, the TestbedMounts fixture mounts a real ext4 partition of a bench disk
 * and drives mount, verification, unmount and the mapping close against the kernel. Each
 * DebugCommands test starts with a fresh DebugSession whose runner points at the fixture's
 * scripted runner; tests that need other answers swap session_.runner before calling.
 */
#include "installer/diagnostics/collect/debug_commands.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <filesystem>

#include "tests/fakes/loop_device.h"
#include "tests/fakes/patient_runner.h"
#include "tests/fakes/scripted_runner.h"
#include "tests/fakes/testbed_disk.h"

namespace zox {
namespace {

using fakes::ScriptedReply;
using fakes::ScriptedRunner;

// Spec timeouts are in nanoseconds, so an 8 second limit is expected as 8 * kSecond =
// 8'000'000'000.
constexpr int64_t kSecond = 1'000'000'000;

// The exact argv verify_mount must hand to findmnt. The scripted runner answers only an identical
// list, so flags and column order here must match the code under test.
std::vector<std::string> findmnt_argv(const std::string& mount_point) {
  return {"/usr/bin/findmnt", "--json", "--mountpoint", mount_point, "--output",
          "MAJ:MIN,FSTYPE,VFS-OPTIONS,FS-OPTIONS"};
}

// Builds a one-entry findmnt --json report. Values are pasted in without escaping, so callers pass
// plain text without quotes or backslashes.
std::string findmnt_report(const std::string& maj_min, const std::string& type, const std::string& vfs,
                           const std::string& fs) {
  return R"({"filesystems": [{"maj:min": ")" + maj_min + R"(", "fstype": ")" + type + R"(", "vfs-options": ")" +
         vfs + R"(", "fs-options": ")" + fs + R"("}]})";
}

class DebugCommands : public ::testing::Test {
 protected:
  void SetUp() override { session_.runner = scripted_.runner(); }
  ScriptedRunner scripted_;
  DebugSession session_;
};

// In the expected table only debug_inventory has a 2 MiB stdout cap, and the last four operations
// get 30 s instead of 8 s. Every operation shares the 512 KiB stdin and stderr caps, a private run
// with a minimal environment, no early stop at the stdout cap, no notify, and the session's cancel
// byte.
TEST_F(DebugCommands, SpecsCarryTheDiagnosticsLimits) {
  const struct {
    OperationId operation;
    int64_t timeout_s;
    uint64_t stdout_max;
  } cases[] = {
      {OperationId::debug_inventory, 8, 2 * 1024 * 1024},   {OperationId::debug_protect, 8, 512 * 1024},
      {OperationId::debug_crypto_metadata, 8, 512 * 1024}, {OperationId::debug_collect, 8, 512 * 1024},
      {OperationId::debug_unlock, 30, 512 * 1024},         {OperationId::debug_mount, 30, 512 * 1024},
      {OperationId::debug_export, 30, 512 * 1024},         {OperationId::debug_cleanup, 30, 512 * 1024},
  };
  for (const auto& c : cases) {
    CommandSpec spec = debug_command_spec(session_, c.operation, {"/usr/bin/true"}, std::nullopt, Cancellable::yes);
    EXPECT_EQ(spec.timeout_ns, c.timeout_s * kSecond) << operation_name(c.operation);
    EXPECT_EQ(spec.stdout_max, c.stdout_max) << operation_name(c.operation);
    EXPECT_EQ(spec.stdin_max, 512u * 1024);
    EXPECT_EQ(spec.stderr_max, 512u * 1024);
    EXPECT_EQ(spec.operation, c.operation);
    EXPECT_TRUE(spec.private_run && spec.minimal_environment);
    EXPECT_FALSE(spec.stop_at_stdout_max || spec.notify);
    EXPECT_EQ(spec.cancel, &session_.cancel);
  }
  // Cancellable::no drops the cancel pointer even outside cleaning.
  EXPECT_EQ(debug_command_spec(session_, OperationId::debug_mount, {"/usr/bin/true"}, std::nullopt, Cancellable::no)
                .cancel,
            nullptr);
  // The clean-up runs to its end: no cancel byte, whatever the caller asks.
  session_.stage.store(static_cast<uint8_t>(DebugStage::cleaning));
  EXPECT_EQ(debug_command_spec(session_, OperationId::debug_cleanup, {"/usr/bin/true"}, std::nullopt,
                               Cancellable::yes)
                .cancel,
            nullptr);
  // Back in collecting, Cancellable::yes gets the cancel byte again. The cleaning stage is what
  // removes it, and the earlier call leaves nothing behind.
  session_.stage.store(static_cast<uint8_t>(DebugStage::collecting));
  EXPECT_NE(debug_command_spec(session_, OperationId::debug_collect, {"/usr/bin/true"}, std::nullopt,
                               Cancellable::yes)
                .cancel,
            nullptr);
}

// Exit 1, death by signal and a stop all end as ProbeFailed, even when the command wrote partial
// stdout. A runner error such as Timeout passes through unchanged.
TEST_F(DebugCommands, OnlyASuccessfulCommandHandsOnItsOutput) {
  scripted_.on({"/usr/bin/ok"}, {.stdout_text = "answer\n", .stderr_text = "noise"});
  scripted_.on({"/usr/bin/exit1"}, {.stdout_text = "partial output", .code = 1});
  scripted_.on({"/usr/bin/killed"}, {.stdout_text = "partial output", .status = SubprocessStatus::signal, .code = 9});
  scripted_.on({"/usr/bin/stopped"}, {.status = SubprocessStatus::stopped, .code = 19});
  scripted_.on({"/usr/bin/slow"}, {.error = Error::Timeout});
  auto ok = run_debug_command(session_, OperationId::debug_collect, {"/usr/bin/ok"}, std::nullopt, Cancellable::no);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->view(), "answer\n");
  const struct {
    const char* program;
    Error expected;
  } failures[] = {{"/usr/bin/exit1", Error::ProbeFailed},
                  {"/usr/bin/killed", Error::ProbeFailed},
                  {"/usr/bin/stopped", Error::ProbeFailed},
                  {"/usr/bin/slow", Error::Timeout}};
  for (const auto& f : failures) {
    auto out = run_debug_command(session_, OperationId::debug_collect, {f.program}, std::nullopt, Cancellable::no);
    ASSERT_FALSE(out) << f.program;
    EXPECT_EQ(out.error(), f.expected) << f.program;
  }
  EXPECT_EQ(run_debug_command_discard(session_, OperationId::debug_collect, {"/usr/bin/exit1"}, Cancellable::no),
            fail(Error::ProbeFailed));
  // calls[0] is the /usr/bin/ok run, made with std::nullopt. It must reach the runner as "no
  // stdin", not as an empty stdin.
  auto calls = scripted_.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_FALSE(calls[0].stdin_length.has_value());
  // A session whose runner was never set gets NotSupported instead of a run.
  DebugSession unwired;
  EXPECT_EQ(run_debug_command_discard(unwired, OperationId::debug_collect, {"/usr/bin/ok"}, Cancellable::no),
            fail(Error::NotSupported));
}

// Uses the real runner with the cancel byte already set before any command starts.
TEST(DebugCommandsRealRunner, CancelStopsACommandExceptWhileCleaning) {
  DebugSession session;
  session.runner = system_command_runner();
  session.cancel.store(1);
  session.stage.store(static_cast<uint8_t>(DebugStage::collecting));
  EXPECT_EQ(run_debug_command_discard(session, OperationId::debug_collect, {"/usr/bin/sleep", "0.2"},
                                      Cancellable::yes),
            fail(Error::Canceled));
  // Cancellable::no ignores the set byte, so the 0.2 s sleep runs to its end and succeeds.
  EXPECT_EQ(run_debug_command_discard(session, OperationId::debug_collect, {"/usr/bin/sleep", "0.2"},
                                      Cancellable::no),
            Result<void>{});
  // While cleaning, even Cancellable::yes runs past the set byte.
  session.stage.store(static_cast<uint8_t>(DebugStage::cleaning));
  EXPECT_EQ(run_debug_command_discard(session, OperationId::debug_cleanup, {"/usr/bin/sleep", "0.2"},
                                      Cancellable::yes),
            Result<void>{});
  // A successful command's output is still handed on during cleaning, and a nonzero exit is still
  // ProbeFailed.
  auto echoed = run_debug_command(session, OperationId::debug_cleanup, {"/usr/bin/printf", "%s", "kept"},
                                  std::nullopt, Cancellable::yes);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->view(), "kept");
  EXPECT_EQ(run_debug_command_discard(session, OperationId::debug_cleanup, {"/usr/bin/false"}, Cancellable::no),
            fail(Error::ProbeFailed));
}

// Only a whole comma-separated element counts. Leading or trailing blanks make the element differ,
// an empty element is skipped over, and "ro" inside "errors=remount-ro" or "noload" against
// "norecovery" do not match.
TEST(OptionListContains, Table) {
  const struct {
    const char* list;
    const char* option;
    bool expected;
  } cases[] = {
      {"ro,nodev,nosuid", "ro", true}, {"rw,nodev", "ro", false},   {"ro", "ro", true},
      {" ro,nodev", "ro", false},      {"nodev,ro ", "ro", false},  {"norecovery", "noload", false},
      {"", "ro", false},               {"a,,ro", "ro", true},       {"errors=remount-ro", "ro", false},
  };
  for (const auto& c : cases) EXPECT_EQ(option_list_contains(c.list, c.option), c.expected) << c.list;
}

// Each case gets its own ScriptedRunner, so calls() holds only that case's findmnt run. Every case
// must make exactly one call, under debug_mount and without the cancel byte. For ext4, fs-options
// need noload or norecovery besides ro; vfat needs neither. A second file system at the mount
// point, a missing or null field or an empty list is MountMismatch. Text that is not JSON is
// JsonSyntaxError.
TEST_F(DebugCommands, VerifyMountTable) {
  const std::string safe_vfs = "ro,nosuid,nodev,noexec,relatime";
  const struct {
    const char* name;
    std::string report;
    std::string type;
    Result<void> expected;
  } cases[] = {
      {"ext4 with noload", findmnt_report("259:2", "ext4", safe_vfs, "ro,noload"), "ext4", {}},
      {"ext4 with norecovery", findmnt_report("259:2", "ext4", safe_vfs, "ro,norecovery"), "ext4", {}},
      {"ext4 with ro alone", findmnt_report("259:2", "ext4", safe_vfs, "ro"), "ext4",
       fail(Error::UnsafeMountOptions)},
      {"vfat needs no journal option", findmnt_report("259:2", "vfat", safe_vfs, "ro,fmask=0077"), "vfat", {}},
      {"writable file system", findmnt_report("259:2", "ext4", safe_vfs, "rw,noload"), "ext4",
       fail(Error::UnsafeMountOptions)},
      {"no noexec", findmnt_report("259:2", "ext4", "ro,nosuid,nodev", "ro,noload"), "ext4",
       fail(Error::UnsafeMountOptions)},
      {"writable mount", findmnt_report("259:2", "ext4", "rw,nosuid,nodev,noexec", "ro,noload"), "ext4",
       fail(Error::UnsafeMountOptions)},
      {"another device", findmnt_report("259:3", "ext4", safe_vfs, "ro,noload"), "ext4", fail(Error::MountMismatch)},
      {"another type", findmnt_report("259:2", "tmpfs", safe_vfs, "ro"), "ext4", fail(Error::MountMismatch)},
      {"an over-mount",
       R"({"filesystems": [{"maj:min": "259:2", "fstype": "ext4", "vfs-options": "ro,nosuid,nodev,noexec",
          "fs-options": "ro,noload"}, {"maj:min": "0:52", "fstype": "tmpfs", "vfs-options": "rw",
          "fs-options": "rw"}]})",
       "ext4", fail(Error::MountMismatch)},
      {"no file system", R"({"filesystems": []})", "ext4", fail(Error::MountMismatch)},
      {"no vfs options", R"({"filesystems": [{"maj:min": "259:2", "fstype": "ext4", "fs-options": "ro,noload"}]})",
       "ext4", fail(Error::MountMismatch)},
      {"null fs options",
       R"({"filesystems": [{"maj:min": "259:2", "fstype": "ext4", "vfs-options": "ro,nosuid,nodev,noexec",
          "fs-options": null}]})",
       "ext4", fail(Error::MountMismatch)},
      {"no device number",
       R"({"filesystems": [{"fstype": "ext4", "vfs-options": "ro,nosuid,nodev,noexec", "fs-options": "ro,noload"}]})",
       "ext4", fail(Error::MountMismatch)},
      {"not JSON", "filesystems", "ext4", fail(Error::JsonSyntaxError)},
  };
  for (const auto& c : cases) {
    ScriptedRunner scripted;
    scripted.on(findmnt_argv("/run/zox/root"), {.stdout_text = c.report});
    session_.runner = scripted.runner();
    EXPECT_EQ(verify_mount(session_, "/run/zox/root", "259:2", c.type), c.expected) << c.name;
    auto calls = scripted.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].operation, OperationId::debug_mount);
    EXPECT_FALSE(calls[0].has_cancel);
  }
}

// The same vfat report is accepted below ".../esp" and rejected at ".../root". With the ext4
// runner further down, the outcome reverses.
TEST_F(DebugCommands, UnmountChecksAnEspAsVfat) {
  // Nothing is mounted at these directories, so a verified mount reaches
  // umount2 and fails there; one that fails verification finds nothing in
  // mountinfo and succeeds without unmounting.
  TestDir dir;
  const std::string esp = dir / "esp";
  const std::string root = dir / "root";
  const std::string vfs = "ro,nosuid,nodev,noexec";
  scripted_.on(findmnt_argv(esp), {.stdout_text = findmnt_report("259:1", "vfat", vfs, "ro")});
  scripted_.on(findmnt_argv(root), {.stdout_text = findmnt_report("259:1", "vfat", vfs, "ro")});
  // The esp check expects vfat and passes, so umount2 runs on a plain directory and fails.
  EXPECT_EQ(unmount_verified(session_, esp, "259:1"), fail(Error::UnmountFailed));
  // The root check expects ext4 and fails on vfat. The directory is absent from mountinfo, so
  // nothing is unmounted and the result is success.
  EXPECT_EQ(unmount_verified(session_, root, "259:1"), Result<void>{});

  ScriptedRunner ext4;
  ext4.on(findmnt_argv(esp), {.stdout_text = findmnt_report("259:1", "ext4", vfs, "ro,noload")});
  ext4.on(findmnt_argv(root), {.stdout_text = findmnt_report("259:1", "ext4", vfs, "ro,noload")});
  session_.runner = ext4.runner();
  EXPECT_EQ(unmount_verified(session_, esp, "259:1"), Result<void>{});
  EXPECT_EQ(unmount_verified(session_, root, "259:1"), fail(Error::UnmountFailed));
}

// The lsblk answer carries disk-seq as a JSON number and ptuuid as null; the identity must still
// parse to 254:0 and 31.
TEST_F(DebugCommands, ExactCommandLines) {
  scripted_.on({"/usr/bin/lsblk", "--json", "--nodeps", "--output", "MAJ:MIN,PATH,DISK-SEQ,PTUUID",
                "/dev/mapper/zox-debug-x"},
               {.stdout_text = R"({"blockdevices": [{"maj:min": "254:0", "path": "/dev/mapper/zox-debug-x",
                  "disk-seq": 31, "ptuuid": null}]})"});
  auto identity = query_device_identity(session_, "/dev/mapper/zox-debug-x");
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->maj_min, "254:0");
  EXPECT_EQ(identity->disk_seq, 31u);
  // Any argv not scripted now gets an empty successful reply, so the mount command line is
  // recorded instead of failing.
  scripted_.otherwise({});
  ASSERT_TRUE(mount_read_only(session_, "/dev/vdb2", "/run/zox/debug/root", "ext4",
                              "ro,nodev,nosuid,noexec,noload"));
  auto argvs = scripted_.argvs();
  ASSERT_EQ(argvs.size(), 2u);
  // --internal-only, --no-mtab and --options-source=disable keep mount from running type helpers
  // or reading fstab and mtab. "--" keeps the device from being read as an option.
  EXPECT_EQ(argvs[1], (std::vector<std::string>{"/usr/bin/mount", "--internal-only", "--no-mtab",
                                                "--options-source=disable", "--types", "ext4", "--options",
                                                "ro,nodev,nosuid,noexec,noload", "--", "/dev/vdb2",
                                                "/run/zox/debug/root"}));
  // The identity query runs under debug_inventory, with its larger stdout cap; the mount runs
  // under debug_mount.
  auto calls = scripted_.calls();
  EXPECT_EQ(calls[0].operation, OperationId::debug_inventory);
  EXPECT_EQ(calls[1].operation, OperationId::debug_mount);
}

// lsblk reports 254:0, /dev/dm-0 and sequence 31. Each `other` below differs from that in one
// field only (maj:min, path or disk sequence), and each must be refused as MapperMismatch.
TEST_F(DebugCommands, CloseRefusesAnotherMapping) {
  scripted_.on({"/usr/bin/lsblk", "--json", "--nodeps", "--output", "MAJ:MIN,PATH,DISK-SEQ,PTUUID",
                "/dev/mapper/zox-debug-x"},
               {.stdout_text = R"({"blockdevices": [{"maj:min": "254:0", "path": "/dev/dm-0",
                  "disk-seq": 31, "ptuuid": null}]})"});
  session_.block_ops = system_block_device_ops();
  const SourceDevice expected{.maj_min = "254:0", .path = "/dev/dm-0", .disk_seq = 31, .ptuuid = ""};
  for (SourceDevice other : {SourceDevice{"254:1", "/dev/dm-0", 31, ""}, SourceDevice{"254:0", "/dev/dm-1", 31, ""},
                             SourceDevice{"254:0", "/dev/dm-0", 30, ""}}) {
    EXPECT_EQ(close_debug_mapping(session_, "/dev/mapper/zox-debug-x", "zox-debug-x", other),
              fail(Error::MapperMismatch));
  }
  // The same identity, but no such node here: the open fails, no close runs.
  EXPECT_EQ(close_debug_mapping(session_, "/dev/mapper/zox-debug-x", "zox-debug-x", expected),
            fail(Error::SourceBusy));
  // cryptsetup is never started: neither a mismatch nor a failed exclusive open reaches the close.
  for (const auto& argv : scripted_.argvs()) EXPECT_NE(argv[0], "/usr/bin/cryptsetup");
}

// Other processes write to "/" while the test runs, so a reading counts only
// when the kernel's own readings just before and just after it agree.
TEST(StatvfsFreeBytes, Table) {
  // The same f_bavail x f_frsize product statvfs_free_bytes is expected to return, read straight
  // from the kernel.
  auto kernel_free = [] {
    struct statvfs info{};
    EXPECT_EQ(statvfs("/", &info), 0);
    return static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
  };
  // The second path is "/" plus 4094 slashes: 4095 bytes, one under the 4096 limit, and it still
  // resolves to "/".
  for (const std::string& path : {std::string("/"), "/" + std::string(4094, '/')}) {
    bool compared = false;
    // Up to 100 tries. A reading is compared only when the kernel's values just before and just
    // after it are equal.
    for (int attempt = 0; attempt < 100 && !compared; ++attempt) {
      uint64_t before = kernel_free();
      auto bytes = statvfs_free_bytes(path);
      uint64_t after = kernel_free();
      ASSERT_TRUE(bytes) << path.size();
      if (before != after) continue;
      EXPECT_EQ(*bytes, before) << path.size();
      compared = true;
    }
    EXPECT_TRUE(compared) << "the free space of / never held still";
  }
  // "/" plus 4095 characters is 4096 bytes, the first length refused as NameTooLong.
  EXPECT_EQ(statvfs_free_bytes("/" + std::string(4095, 'x')), fail(Error::NameTooLong));
  // statvfs fails on a missing path, which is reported as CapacityUnavailable.
  EXPECT_EQ(statvfs_free_bytes("/nonexistent/zox"), fail(Error::CapacityUnavailable));
}

}  // namespace
}  // namespace zox

namespace zox {
namespace {

// Mounts on an ext4 partition of a bench disk, with the real runner, mount,
// findmnt and umount2.
class TestbedMounts : public ::testing::Test {
 protected:
  // Outside the testbed every test is skipped. Inside it, a 1G disk is made and root_ becomes its
  // second partition.
  void SetUp() override {
    if (!in_testbed()) GTEST_SKIP() << "runs in the testbed (script.blockdev_testbed)";
    auto disk = make_testbed_disk({"--size", "1G", "linux"});
    ASSERT_TRUE(disk);
    root_ = *disk + "p2";
    // substr(5) drops "/dev/" to reach the partition's sysfs entry, whose dev file holds
    // "maj:min". If that read fails, "?" makes every identity check below a mismatch.
    maj_min_ = read_trimmed_file("/sys/class/block/" + root_.substr(5) + "/dev").value_or("?");
    session_.runner = fakes::patient_system_runner();
    session_.block_ops = system_block_device_ops();
  }
  // Unmounts until umount2 fails, so mounts stacked by a failing test, such as tmpfs over the ext4
  // root, are all removed.
  void TearDown() override {
    while (umount2(dir_.path().c_str(), 0) == 0) {
    }
  }
  Result<void> mount_root(const char* options) {
    return mount_read_only(session_, root_, dir_.path(), "ext4", options);
  }
  void mount_tmpfs() { ASSERT_EQ(mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, nullptr), 0); }
  // findmnt exits nonzero when nothing is mounted at the point, so a value here means some mount
  // is there.
  bool mounted() {
    return run_tool({"/usr/bin/findmnt", "--mountpoint", dir_.path()}).has_value();
  }

  std::string root_;
  std::string maj_min_;
  TestDir dir_;
  DebugSession session_;
};

TEST_F(TestbedMounts, TheDiagnosticsMountPassesAndUnmounts) {
  ASSERT_EQ(mount_root("ro,nodev,nosuid,noexec,noload"), Result<void>{});
  EXPECT_EQ(verify_mount(session_, dir_.path(), maj_min_, "ext4"), Result<void>{});
  // Only the type differs here, and that alone is MountMismatch.
  EXPECT_EQ(verify_mount(session_, dir_.path(), maj_min_, "vfat"), fail(Error::MountMismatch));
  // A leading zero breaks the match: "0259:2" is not "259:2", so the device number is compared as
  // text.
  EXPECT_EQ(verify_mount(session_, dir_.path(), "0" + maj_min_, "ext4"), fail(Error::MountMismatch));
  EXPECT_EQ(unmount_verified(session_, dir_.path(), maj_min_), Result<void>{});
  EXPECT_FALSE(mounted());
  // Nothing there any more: nothing to do.
  EXPECT_EQ(unmount_verified(session_, dir_.path(), maj_min_), Result<void>{});
}

// The first mount lacks nodev, nosuid, noexec and noload. The second adds the mount flags but
// still lacks noload, so ext4 journal replay is not ruled out. Both are UnsafeMountOptions.
TEST_F(TestbedMounts, ReadOnlyAloneIsUnsafe) {
  ASSERT_EQ(mount_root("ro"), Result<void>{});
  EXPECT_EQ(verify_mount(session_, dir_.path(), maj_min_, "ext4"), fail(Error::UnsafeMountOptions));
  ASSERT_EQ(umount2(dir_.path().c_str(), 0), 0);
  ASSERT_EQ(mount_root("ro,nodev,nosuid,noexec"), Result<void>{});
  EXPECT_EQ(verify_mount(session_, dir_.path(), maj_min_, "ext4"), fail(Error::UnsafeMountOptions));
}

// tmpfs on top of the ext4 root makes findmnt report two file systems. That fails verification,
// and because the point is still in mountinfo, unmount_verified refuses to unmount.
TEST_F(TestbedMounts, SomethingElseMountedThere) {
  ASSERT_EQ(mount_root("ro,nodev,nosuid,noexec,noload"), Result<void>{});
  mount_tmpfs();
  EXPECT_EQ(verify_mount(session_, dir_.path(), maj_min_, "ext4"), fail(Error::MountMismatch));
  EXPECT_EQ(unmount_verified(session_, dir_.path(), maj_min_), fail(Error::MountOwnershipChanged));
  // Two unmounts: first the tmpfs, then the ext4 root under it.
  ASSERT_EQ(umount2(dir_.path().c_str(), 0), 0);
  ASSERT_EQ(umount2(dir_.path().c_str(), 0), 0);
  // Only an unrelated tmpfs is here now. Verification fails while the point still shows in
  // mountinfo, so the tmpfs is left mounted.
  mount_tmpfs();
  EXPECT_EQ(unmount_verified(session_, dir_.path(), maj_min_), fail(Error::MountOwnershipChanged));
  EXPECT_TRUE(mounted());
  // mountinfo writes a blank in a mount point as "\040".
  const std::string spaced = dir_ / "a b\\c";
  std::filesystem::create_directory(spaced);
  ASSERT_EQ(mount("tmpfs", spaced.c_str(), "tmpfs", 0, nullptr), 0);
  EXPECT_EQ(unmount_verified(session_, spaced, maj_min_), fail(Error::MountOwnershipChanged));
  EXPECT_EQ(umount2(spaced.c_str(), 0), 0);
  // Once the tmpfs is gone, the escaped name no longer appears and there is nothing left to do.
  EXPECT_EQ(unmount_verified(session_, spaced, maj_min_), Result<void>{});
}

TEST_F(TestbedMounts, CloseRefusesAMappingInUse) {
  // The bench's /dev/mapper is private: a node there named as the
  // diagnostics name theirs, over the whole disk (a device with a sequence
  // number of its own, as a mapping has), whose root is still mounted.
  const std::string name = "zox-debug-" + std::string(32, 'e');
  const std::string mapper = "/dev/mapper/" + name;
  // Drops the trailing "p2" to name the whole disk.
  const std::string disk = root_.substr(0, root_.size() - 2);
  // The symlink makes lsblk resolve the mapper path to the disk itself. A whole disk carries its
  // own nonzero sequence number, checked below.
  ASSERT_TRUE(run_tool({"/usr/bin/ln", "-sfn", disk, mapper}));
  auto identity = query_device_identity(session_, mapper);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->path, disk);
  EXPECT_NE(identity->disk_seq, 0u);
  ASSERT_EQ(mount_root("ro,nodev,nosuid,noexec,noload"), Result<void>{});
  // The text the testbed transcript shows when cryptsetup close is run for this name.
  const std::string close_call = R"("/usr/bin/cryptsetup", "close", ")" + name + "\"";
  // The disk's partition is mounted, so the exclusive open fails, SourceBusy is returned and the
  // transcript gains no close.
  EXPECT_EQ(close_debug_mapping(session_, mapper, name, *identity), fail(Error::SourceBusy));
  EXPECT_EQ(read_trimmed_file("/run/testbed/transcript").value_or("").find(close_call), std::string::npos);
  // Unmounted, the checks pass and the close runs (and fails: the stand-in
  // opened no such mapping).
  ASSERT_EQ(umount2(dir_.path().c_str(), 0), 0);
  // After the unmount the checks pass and cryptsetup close runs. No such mapping was opened, so it
  // exits nonzero, which comes back as ProbeFailed.
  EXPECT_EQ(close_debug_mapping(session_, mapper, name, *identity), fail(Error::ProbeFailed));
  EXPECT_NE(read_trimmed_file("/run/testbed/transcript").value_or("").find(close_call), std::string::npos);
  // Removes the symlink so the private /dev/mapper holds no leftover node.
  std::filesystem::remove(mapper);
}

}  // namespace
}  // namespace zox
