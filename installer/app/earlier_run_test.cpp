#include "installer/app/earlier_run.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "installer/blockdev/held_devices.h"
#include "installer/blockdev/read_only_marks.h"
#include "installer/process/command_groups.h"
#include "tests/fakes/holding_process.h"
#include "tests/fakes/log_capture.h"
#include "tests/fakes/loop_device.h"
#include "tests/fakes/scripted_runner.h"
#include "tests/fakes/test_files.h"

namespace zox {
namespace {

const std::string kRunA(32, 'a');
const std::string kRunB(32, 'b');
const std::string kProbe = "boot-manager-" + std::string(16, 'd');

// Block devices by path: their number, disk sequence number and flag.
struct FakeDevice {
  std::string maj_min;
  uint64_t disk_seq = 0;
  bool read_only = false;
  bool identity_unavailable = false;
};
struct FakeDisks {
  std::map<std::string, FakeDevice> devices;
  std::map<int, std::string> open;
};

FakeDevice& device_of(const void* context, const DeviceHandle& handle) {
  auto& disks = *const_cast<FakeDisks*>(static_cast<const FakeDisks*>(context));
  return disks.devices.at(disks.open.at(handle.fd.get()));
}

BlockDeviceOps fake_ops(FakeDisks& disks) {
  BlockDeviceOps ops;
  ops.context = &disks;
  ops.open = [](const void* context, std::string_view path, OpenMode) -> Result<DeviceHandle> {
    auto& disks = *const_cast<FakeDisks*>(static_cast<const FakeDisks*>(context));
    if (!disks.devices.contains(std::string(path))) return fail(Error::SourceBusy);
    DeviceHandle handle{UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)), 0};
    disks.open[handle.fd.get()] = std::string(path);
    return handle;
  };
  ops.verify_identity = [](const void* context, const DeviceHandle& handle, std::string_view maj_min,
                           uint64_t disk_seq) -> Result<void> {
    const FakeDevice& device = device_of(context, handle);
    if (device.identity_unavailable) return fail(Error::IdentityUnavailable);
    if (device.maj_min != maj_min || device.disk_seq != disk_seq) return fail(Error::IdentityChanged);
    return {};
  };
  ops.get_read_only = [](const void* context, const DeviceHandle& handle) -> Result<bool> {
    return device_of(context, handle).read_only;
  };
  ops.set_read_only = [](const void* context, const DeviceHandle& handle, bool read_only) -> Result<void> {
    device_of(context, handle).read_only = read_only;
    return {};
  };
  return ops;
}

class EarlierRun : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = root_ / "zox";
    ASSERT_EQ(::mkdir(runtime_.c_str(), 0700), 0);
    const std::string mapper = root_ / "mapper";
    const std::string sys = root_ / "sys";
    for (const std::string& dir : {mapper, sys, sys + "/7:3", sys + "/7:4", root_ / "dev", root_ / "proc"})
      ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    for (const std::string& name :
         {"zox-target-" + kRunA, "zox-debug-" + kRunB, std::string("zox-target-short"), std::string("control"),
          "zox-target-" + std::string(32, 'A')})
      write_text(mapper + "/" + name, "");
    // Mounts of the dead run (its root, the ESP inside it, a probe's with a
    // blank in its name), others that are not below the runtime directory,
    // and others below it that are not in a tree of the installer's names.
    write_text(root_ / "mountinfo",
               "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
               "40 22 7:2 / " + runtime_ + "/target-" + kRunA + " rw,nodev - ext4 /dev/loop7p2 rw\n"
               "41 40 7:1 / " + runtime_ + "/target-" + kRunA + "/boot rw - vfat /dev/loop7p1 rw\n"
               "42 22 7:5 / " + runtime_ + "/" + kProbe + "/odd\\040name rw - ext4 /dev/loop7p5 rw\n"
               "43 22 0:51 / " + runtime_ + "x/near rw - tmpfs tmpfs rw\n"
               "44 22 0:52 / " + runtime_ + " rw - tmpfs tmpfs rw\n"
               "45 22 8:16 / " + runtime_ + "/kept rw - ext4 /dev/sdb6 rw\n"
               "46 22 8:17 / " + runtime_ + "/odd\\040name rw - ext4 /dev/sdb7 rw\n"
               "47 22 8:18 / " + runtime_ + "/target-short/inner rw - ext4 /dev/sdb8 rw\n"
               "48 22 8:19 / " + runtime_ + "/target-" + kRunA + "x rw - ext4 /dev/sdb9 rw\n");
    write_text(sys + "/7:3/uevent", "MAJOR=7\nMINOR=3\nDEVNAME=loop7p3\nDEVTYPE=partition\n");
    write_text(sys + "/7:4/uevent", "MAJOR=7\nMINOR=4\nDEVNAME=loop7p4\nDEVTYPE=partition\n");
    disks_.devices[root_ / "dev/loop7p3"] = {"7:3", 12, true};
    // Re-plugged since the mark: a new disk sequence number, a flag of its own.
    disks_.devices[root_ / "dev/loop7p4"] = {"7:4", 20, true};
    ASSERT_TRUE(record_read_only_mark({"7:3", 12}, runtime_));
    ASSERT_TRUE(record_read_only_mark({"7:4", 13}, runtime_));
    ASSERT_TRUE(record_read_only_mark({"7:9", 5}, runtime_));  // gone
    // The dead run's trees, and entries that are not its own.
    for (const std::string& dir : {"target-" + kRunA, "attempt-" + kRunB, "attempt-" + kRunB + "/repart.d",
                                   "debug-" + kRunA, "debug-" + kRunA + "/bundle", "selected-esp-" + std::string(16, 'c'),
                                   std::string("target-short"), std::string("kept")})
      ASSERT_EQ(::mkdir((runtime_ + "/" + dir).c_str(), 0700), 0);
    write_text(runtime_ + "/attempt-" + kRunB + "/repart.d/10-root.conf", "[Partition]\n");
    write_text(runtime_ + "/debug-" + kRunA + "/bundle/status.txt", "x\n");
    write_text(runtime_ + "/media-task.lock", "");
    // A mark the dead run wrote but never renamed into place; a file that
    // only looks like one.
    write_text(runtime_ + "/.read-only-7-3", "12\n");
    write_text(runtime_ + "/.read-only-x", "12\n");
    paths_ = {.runtime_dir = runtime_,
              .mountinfo = mountinfo_path_,
              .mapper_dir = mapper_path_,
              .sys_dev_block = sys_path_,
              .dev_dir = dev_path_,
              .proc_dir = proc_path_};
  }

  TestDir root_;
  std::string runtime_;
  std::string mountinfo_path_ = root_ / "mountinfo";
  std::string mapper_path_ = root_ / "mapper";
  std::string sys_path_ = root_ / "sys";
  std::string dev_path_ = root_ / "dev";
  // No process: the cases that look for some point at the system's.
  std::string proc_path_ = root_ / "proc";
  EarlierRunPaths paths_;
  FakeDisks disks_;
  fakes::ScriptedRunner runner_;
};

TEST_F(EarlierRun, ReleasesWhatTheDeadRunLeftAndNothingElse) {
  LogCapture log;
  runner_.otherwise({});
  runner_.on({"/usr/bin/umount", runtime_ + "/" + kProbe + "/odd name"},
             {.stderr_text = "target is busy\n", .code = 32});
  BlockDeviceOps ops = fake_ops(disks_);
  EarlierRunRelease outcome = release_earlier_run(runner_.runner(), ops, true, paths_);

  // Only the mounts inside the installer's own trees.
  const std::vector<std::vector<std::string>> expected = {
      {"/usr/bin/umount", runtime_ + "/" + kProbe + "/odd name"},
      {"/usr/bin/umount", runtime_ + "/target-" + kRunA + "/boot"},
      {"/usr/bin/umount", runtime_ + "/target-" + kRunA},
      {"/usr/bin/cryptsetup", "close", "zox-debug-" + kRunB},
      {"/usr/bin/cryptsetup", "close", "zox-target-" + kRunA},
  };
  EXPECT_EQ(runner_.argvs(), expected);
  for (const auto& call : runner_.calls()) {
    EXPECT_TRUE(call.reap_group);
    EXPECT_FALSE(call.has_cancel) << "a release is never cut short";
  }
  EXPECT_EQ(runner_.calls()[0].operation, OperationId::startup_release_unmount);
  EXPECT_EQ(runner_.calls()[4].operation, OperationId::startup_release_close);

  EXPECT_FALSE(disks_.devices[dev_path_ + "/loop7p3"].read_only) << "the flag the dead run set is cleared";
  EXPECT_TRUE(disks_.devices[dev_path_ + "/loop7p4"].read_only) << "a flag on another device stays";
  EXPECT_EQ(*list_read_only_marks(runtime_), std::vector<ReadOnlyMark>{});
  EXPECT_EQ(sorted_listing(runtime_), (std::vector<std::string>{".read-only-x", "kept", "media-task.lock", "target-short"}));

  EXPECT_EQ(outcome.held, (std::vector<HeldLeftover>{
                              {"unmount", runtime_ + "/" + kProbe + "/odd name", Error::CommandFailed, "7:5"}}));
  // Discovery refuses the disk of what stays held, and only that.
  EXPECT_TRUE(is_held_device("7:5"));
  EXPECT_FALSE(is_held_device("7:2"));
  // 2 unmounts, 2 closes, 3 marks, 4 trees, 1 unfinished mark.
  EXPECT_EQ(outcome.released, 12u);
  std::string lines = log.text();
  EXPECT_NE(lines.find("ERROR startup_release=unmount target=" + runtime_ + "/" + kProbe +
                       "/odd name result=held cause=CommandFailed"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("INFO startup_release=remove target=.read-only-7-3 result=released"), std::string::npos);
  EXPECT_NE(lines.find("INFO startup_release=close target=zox-target-" + kRunA + " result=released"), std::string::npos);
  EXPECT_NE(lines.find("INFO startup_release=read_only target=7:3 result=released"), std::string::npos);
  EXPECT_NE(lines.find("INFO startup_release=remove target=attempt-" + kRunB + " result=released"), std::string::npos);
  EXPECT_NE(lines.find("ERROR startup_release=completed released=12 held=1 duration_ms="), std::string::npos);
}

TEST_F(EarlierRun, DiagnosticsLeaveTheLiveSystemsMountsAlone) {
  runner_.otherwise({});
  BlockDeviceOps ops = fake_ops(disks_);
  EarlierRunRelease outcome = release_earlier_run(runner_.runner(), ops, false, paths_);
  for (const auto& argv : runner_.argvs()) EXPECT_NE(argv[0], "/usr/bin/umount");
  EXPECT_EQ(runner_.argvs().size(), 2u);
  EXPECT_TRUE(outcome.held.empty());
}

TEST_F(EarlierRun, AFailedCloseKeepsTheVolumeAndTheRestGoesOn) {
  runner_.otherwise({});
  runner_.on({"/usr/bin/cryptsetup", "close", "zox-target-" + kRunA}, {.error = Error::Timeout});
  BlockDeviceOps ops = fake_ops(disks_);
  EarlierRunRelease outcome = release_earlier_run(runner_.runner(), ops, true, paths_);
  // The mapping's node here is a plain file: no device to hold.
  EXPECT_EQ(outcome.held, (std::vector<HeldLeftover>{{"close", "zox-target-" + kRunA, Error::Timeout, ""}}));
  EXPECT_FALSE(disks_.devices[dev_path_ + "/loop7p3"].read_only);
  EXPECT_EQ(sorted_listing(runtime_), (std::vector<std::string>{".read-only-x", "kept", "media-task.lock", "target-short"}));
}

// A run killed during partitioning leaves the LUKS passphrase in its
// attempt's key file. Whoever still holds the file open reads zeros after
// the release, not the passphrase.
TEST_F(EarlierRun, AnAttemptsKeyIsShreddedBeforeItsTreeGoes) {
  runner_.otherwise({});
  const std::string passphrase = "correct horse battery staple";
  const std::string key = runtime_ + "/attempt-" + kRunB + "/repart.key";
  write_text(key, passphrase);
  ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
  UniqueFd reader(::open(key.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(reader);
  BlockDeviceOps ops = fake_ops(disks_);
  EarlierRunRelease outcome = release_earlier_run(runner_.runner(), ops, false, paths_);
  EXPECT_TRUE(outcome.held.empty());
  EXPECT_FALSE(std::filesystem::exists(runtime_ + "/attempt-" + kRunB));
  std::string left(passphrase.size(), 'x');
  ASSERT_EQ(::pread(reader.get(), left.data(), left.size(), 0), static_cast<ssize_t>(left.size()));
  EXPECT_EQ(left, std::string(passphrase.size(), '\0'));
}

// A key that cannot be shredded (here: not a private file) stays, with its
// whole tree, and the release says so.
TEST_F(EarlierRun, AKeyThatCannotBeShreddedKeepsItsTree) {
  LogCapture log;
  runner_.otherwise({});
  const std::string key = runtime_ + "/attempt-" + kRunB + "/repart.key";
  write_text(key, "secret");
  ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
  BlockDeviceOps ops = fake_ops(disks_);
  EarlierRunRelease outcome = release_earlier_run(runner_.runner(), ops, false, paths_);
  EXPECT_EQ(outcome.held,
            (std::vector<HeldLeftover>{{"remove", "attempt-" + kRunB, Error::UnsafeArtifactMode, ""}}));
  EXPECT_EQ(read_text(key), "secret");
  EXPECT_TRUE(std::filesystem::exists(runtime_ + "/attempt-" + kRunB + "/repart.d/10-root.conf"));
  EXPECT_NE(log.text().find("ERROR startup_release=remove target=attempt-" + kRunB +
                            " result=held cause=UnsafeArtifactMode"),
            std::string::npos)
      << log.text();
}

// A flag may be forgotten only when its device is gone or proven replaced.
// A device that cannot be opened or checked may still carry it: its mark
// stays for a later start, and the device is held.
TEST_F(EarlierRun, AFlagThatCannotBeCheckedKeepsItsMark) {
  runner_.otherwise({});
  const std::string sys = root_ / "sys";
  for (const char* number : {"7:10", "7:11", "7:12", "7:13"}) ASSERT_EQ(::mkdir((sys + "/" + number).c_str(), 0700), 0);
  // Named, but no node answers (as ENXIO or ENOMEDIUM do).
  write_text(sys + "/7:10/uevent", "MAJOR=7\nMINOR=10\nDEVNAME=loop7p10\n");
  // Opens, but cannot say who it is.
  write_text(sys + "/7:11/uevent", "MAJOR=7\nMINOR=11\nDEVNAME=loop7p11\n");
  disks_.devices[root_ / "dev/loop7p11"] = {"7:11", 30, true, true};
  // No name to open it by; its attributes cannot be read.
  write_text(sys + "/7:12/uevent", "MAJOR=7\nMINOR=12\n");
  ASSERT_EQ(::mkdir((sys + "/7:13/uevent").c_str(), 0700), 0);
  for (const char* number : {"7:10", "7:11", "7:12", "7:13"}) ASSERT_TRUE(record_read_only_mark({number, 30}, runtime_));

  BlockDeviceOps ops = fake_ops(disks_);
  EarlierRunRelease outcome = release_earlier_run(runner_.runner(), ops, false, paths_);
  const std::vector<HeldLeftover> held = {
      {"read_only", "7:10", Error::SourceBusy, "7:10"},
      {"read_only", "7:11", Error::IdentityUnavailable, "7:11"},
      {"read_only", "7:12", Error::IdentityUnavailable, "7:12"},
      {"read_only", "7:13", Error::IsDir, "7:13"},
  };
  std::vector<HeldLeftover> seen = outcome.held;
  std::ranges::sort(seen, {}, &HeldLeftover::what);
  EXPECT_EQ(seen, held);
  std::vector<ReadOnlyMark> marks = *list_read_only_marks(runtime_);
  std::ranges::sort(marks, {}, &ReadOnlyMark::maj_min);
  EXPECT_EQ(marks, (std::vector<ReadOnlyMark>{{"7:10", 30}, {"7:11", 30}, {"7:12", 30}, {"7:13", 30}}));
  EXPECT_TRUE(disks_.devices[dev_path_ + "/loop7p11"].read_only);
  for (const char* number : {"7:10", "7:11", "7:12", "7:13"}) EXPECT_TRUE(is_held_device(number)) << number;
  // Gone and replaced devices still lose their marks.
  EXPECT_FALSE(is_held_device("7:4"));
  EXPECT_FALSE(is_held_device("7:9"));
}

// The dead run's volume stays open: the read-only flags its export set stay
// with their marks, so nothing writes below a volume still in use, and the
// next start that closes it clears them.
TEST_F(EarlierRun, AVolumeThatStaysOpenKeepsTheRunsReadOnlyFlags) {
  LogCapture log;
  const std::string volume = mapper_path_ + "/zox-debug-" + kRunB;
  ASSERT_EQ(::unlink(volume.c_str()), 0);
  ASSERT_EQ(::mknod(volume.c_str(), S_IFBLK | 0600, makedev(253, 6)), 0);
  runner_.otherwise({});
  runner_.on({"/usr/bin/cryptsetup", "close", "zox-debug-" + kRunB}, {.stderr_text = "busy\n", .code = 5});
  BlockDeviceOps ops = fake_ops(disks_);
  EarlierRunRelease outcome = release_earlier_run(runner_.runner(), ops, false, paths_);

  EXPECT_TRUE(disks_.devices[dev_path_ + "/loop7p3"].read_only);
  EXPECT_EQ(list_read_only_marks(runtime_)->size(), 3u);
  const std::vector<HeldLeftover> expected = {
      {"close", "zox-debug-" + kRunB, Error::CommandFailed, "253:6"},
      {"read_only", "7:3", Error::DeviceInUse, "7:3"},
  };
  for (const HeldLeftover& held : expected)
    EXPECT_NE(std::ranges::find(outcome.held, held), outcome.held.end()) << held.kind << " " << held.what;
  EXPECT_TRUE(is_held_device("253:6"));
  EXPECT_NE(log.text().find("ERROR startup_release=read_only target=7:3 result=held cause=DeviceInUse"),
            std::string::npos)
      << log.text();

  // Closed at the next start: the flags go too.
  fakes::ScriptedRunner closing;
  closing.otherwise({});
  ASSERT_EQ(::unlink(volume.c_str()), 0);
  outcome = release_earlier_run(closing.runner(), ops, false, paths_);
  EXPECT_TRUE(outcome.held.empty());
  EXPECT_FALSE(disks_.devices[dev_path_ + "/loop7p3"].read_only);
}

// A command of the dead run that forked: the child outlived the parent-death
// signal and still holds a device open. Its recorded group is ended before
// anything is unmounted or closed.
TEST_F(EarlierRun, TheDeadRunsCommandsThatStillRunAreEnded) {
  TestDir dir;
  write_text(dir / "held", "x");
  HoldingProcess command({dir / "held"}, {.own_group = true, .forked_child = true});
  ASSERT_GT(command.pid(), 0);
  enable_command_group_records(runtime_);
  CommandGroupRecord::write(command.pid()).keep();
  enable_command_group_records("");
  HoldingProcess bystander({dir / "held"});
  LogCapture log;
  runner_.otherwise({});
  BlockDeviceOps ops = fake_ops(disks_);
  paths_.proc_dir = kProcDir;
  EarlierRunRelease outcome = release_earlier_run(runner_.runner(), ops, true, paths_);

  EXPECT_FALSE(HoldingProcess::running(command.pid()));
  EXPECT_FALSE(HoldingProcess::running(command.forked_child()));
  EXPECT_TRUE(HoldingProcess::running(bystander.pid())) << "no group of the installer's";
  EXPECT_EQ(*list_command_groups(runtime_), std::vector<RecordedGroup>{});
  std::string lines = log.text();
  size_t ended = lines.find("INFO startup_release=end_command target=group-" + std::to_string(command.pid()) +
                            " result=released");
  EXPECT_NE(ended, std::string::npos) << lines;
  EXPECT_LT(ended, lines.find("startup_release=unmount")) << "ended first";
  EXPECT_TRUE(std::ranges::none_of(outcome.held, [](const HeldLeftover& held) { return held.kind == "end_command"; }));
}

// A recorded group the start cannot prove is the dead run's command (here a
// daemon that was handed the number: a session of its own) is logged and
// left alone. When the process table cannot be listed, the record stays and
// the release counts as held, as any other that failed.
TEST_F(EarlierRun, ARecordedGroupIsEndedOnlyWhenProvenTheRuns) {
  const pid_t far = 2'147'480'000;  // beyond any pid_max: no signal reaches anyone
  const std::string group = "group-" + std::to_string(far);
  const std::string record = runtime_ + "/command-" + std::to_string(far);
  const std::string daemon = proc_path_ + "/" + std::to_string(far + 1);
  ASSERT_EQ(::mkdir(daemon.c_str(), 0700), 0);
  write_text(daemon + "/stat", std::to_string(far + 1) + " (daemon) S 1 " + std::to_string(far) + " " +
                                   std::to_string(far) + " 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 5000 1000 10\n");
  write_text(record, "1000 " + std::to_string(far - 7) + "\n");
  runner_.otherwise({});
  BlockDeviceOps ops = fake_ops(disks_);
  {
    LogCapture log;
    EarlierRunRelease outcome = release_earlier_run(runner_.runner(), ops, false, paths_);
    EXPECT_NE(log.text().find("WARN startup_release=end_command target=" + group +
                              " result=skipped reason=not_the_command"),
              std::string::npos)
        << log.text();
    EXPECT_TRUE(
        std::ranges::none_of(outcome.held, [](const HeldLeftover& held) { return held.kind == "end_command"; }));
    EXPECT_FALSE(std::filesystem::exists(record)) << "the number is someone else's now";
  }
  write_text(record, "1000 " + std::to_string(far - 7) + "\n");
  const std::string missing = root_ / "missing";
  paths_.proc_dir = missing;
  LogCapture log;
  EarlierRunRelease outcome = release_earlier_run(runner_.runner(), ops, false, paths_);
  EXPECT_EQ(outcome.held, (std::vector<HeldLeftover>{{"end_command", group, Error::FileNotFound, ""},
                                                     {"holder", missing, Error::FileNotFound, ""}}));
  EXPECT_TRUE(std::filesystem::exists(record));
  EXPECT_NE(log.text().find("ERROR startup_release=end_command target=" + group + " result=held cause=FileNotFound"),
            std::string::npos)
      << log.text();
}

// Whatever else still holds a device open after a run left something is
// listed, and the disk with that device refused.
TEST_F(EarlierRun, AProcessThatStillHoldsADeviceHoldsItsDisk) {
  TestDir dir;
  auto loop = attach_blank_disk(dir / "disk.img", 1 << 20);
  if (!loop) GTEST_SKIP() << "no loop devices here";
  const std::string maj_min = std::to_string(major(loop->number())) + ":" + std::to_string(minor(loop->number()));
  HoldingProcess holder({loop->path()}, {.own_group = false});
  ASSERT_GT(holder.pid(), 0);
  LogCapture log;
  runner_.otherwise({});
  BlockDeviceOps ops = fake_ops(disks_);
  paths_.proc_dir = kProcDir;
  EarlierRunRelease outcome = release_earlier_run(runner_.runner(), ops, true, paths_);

  const HeldLeftover expected{"holder", std::to_string(holder.pid()), Error::DeviceInUse, maj_min};
  EXPECT_NE(std::ranges::find(outcome.held, expected), outcome.held.end());
  EXPECT_TRUE(is_held_device(maj_min));
  EXPECT_TRUE(HoldingProcess::running(holder.pid())) << "not the installer's to end";
  EXPECT_NE(log.text().find("ERROR startup_release=holder target=" + std::to_string(holder.pid()) +
                            " result=held cause=DeviceInUse"),
            std::string::npos)
      << log.text();
}

TEST_F(EarlierRun, NothingLeftIsNothingToDo) {
  TestDir empty;
  runner_.otherwise({});
  const std::string mountinfo = empty / "mountinfo";
  const std::string runtime = empty / "zox";
  const std::string mapper = empty / "mapper";
  write_text(mountinfo, "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n");
  EarlierRunPaths paths = paths_;
  paths.mountinfo = mountinfo;
  paths.runtime_dir = runtime;
  paths.mapper_dir = mapper;
  // A device held open without a trace of a run is none of its business.
  paths.proc_dir = kProcDir;
  TestDir dir;
  auto loop = attach_blank_disk(dir / "disk.img", 1 << 20);
  std::optional<HoldingProcess> holder;
  if (loop) holder.emplace(std::vector<std::string>{loop->path()});
  BlockDeviceOps ops = fake_ops(disks_);
  EarlierRunRelease outcome = release_earlier_run(runner_.runner(), ops, true, paths);
  EXPECT_TRUE(runner_.argvs().empty());
  EXPECT_EQ(outcome.released, 0u);
  EXPECT_TRUE(outcome.held.empty());
  EXPECT_FALSE(is_held_device("7:5")) << "a clean start holds nothing";
}

}  // namespace
}  // namespace zox
