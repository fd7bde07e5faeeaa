#include "installer/app/earlier_run.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "installer/blockdev/held_devices.h"
#include "installer/blockdev/read_only_marks.h"
#include "tests/fakes/log_capture.h"
#include "tests/fakes/loop_device.h"
#include "tests/fakes/scripted_runner.h"
#include "tests/fakes/test_files.h"

namespace zox {
namespace {

const std::string kRunA(32, 'a');
const std::string kRunB(32, 'b');

// Block devices by path: their number, disk sequence number and flag.
struct FakeDevice {
  std::string maj_min;
  uint64_t disk_seq = 0;
  bool read_only = false;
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

std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::ranges::sort(names);
  return names;
}

class EarlierRun : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = root_ / "zox";
    ASSERT_EQ(::mkdir(runtime_.c_str(), 0700), 0);
    const std::string mapper = root_ / "mapper";
    const std::string sys = root_ / "sys";
    for (const std::string& dir : {mapper, sys, sys + "/7:3", sys + "/7:4", root_ / "dev"})
      ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    for (const std::string& name :
         {"zox-target-" + kRunA, "zox-debug-" + kRunB, std::string("zox-target-short"), std::string("control"),
          "zox-target-" + std::string(32, 'A')})
      write_text(mapper + "/" + name, "");
    // Mounts of the dead run (its root, the ESP inside it, a name with a
    // blank), and others that are not below the runtime directory.
    write_text(root_ / "mountinfo",
               "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
               "40 22 7:2 / " + runtime_ + "/target-" + kRunA + " rw,nodev - ext4 /dev/loop7p2 rw\n"
               "41 40 7:1 / " + runtime_ + "/target-" + kRunA + "/boot rw - vfat /dev/loop7p1 rw\n"
               "42 22 7:5 / " + runtime_ + "/odd\\040name rw - ext4 /dev/loop7p5 rw\n"
               "43 22 0:51 / " + runtime_ + "x/near rw - tmpfs tmpfs rw\n"
               "44 22 0:52 / " + runtime_ + " rw - tmpfs tmpfs rw\n");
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
    paths_ = {.runtime_dir = runtime_,
              .mountinfo = mountinfo_path_,
              .mapper_dir = mapper_path_,
              .sys_dev_block = sys_path_,
              .dev_dir = dev_path_};
  }

  TestDir root_;
  std::string runtime_;
  std::string mountinfo_path_ = root_ / "mountinfo";
  std::string mapper_path_ = root_ / "mapper";
  std::string sys_path_ = root_ / "sys";
  std::string dev_path_ = root_ / "dev";
  EarlierRunPaths paths_;
  FakeDisks disks_;
  fakes::ScriptedRunner runner_;
};

TEST_F(EarlierRun, ReleasesWhatTheDeadRunLeftAndNothingElse) {
  LogCapture log;
  runner_.otherwise({});
  runner_.on({"/usr/bin/umount", runtime_ + "/odd name"}, {.stderr_text = "target is busy\n", .code = 32});
  BlockDeviceOps ops = fake_ops(disks_);
  EarlierRunRelease outcome = release_earlier_run(runner_.runner(), ops, true, paths_);

  const std::vector<std::vector<std::string>> expected = {
      {"/usr/bin/umount", runtime_ + "/odd name"},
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
  EXPECT_EQ(listing(runtime_), (std::vector<std::string>{"kept", "media-task.lock", "target-short"}));

  EXPECT_EQ(outcome.held,
            (std::vector<HeldLeftover>{{"unmount", runtime_ + "/odd name", Error::CommandFailed, "7:5"}}));
  // Discovery refuses the disk of what stays held, and only that.
  EXPECT_TRUE(is_held_device("7:5"));
  EXPECT_FALSE(is_held_device("7:2"));
  // 2 unmounts, 2 closes, 3 marks, 4 trees.
  EXPECT_EQ(outcome.released, 11u);
  std::string lines = log.text();
  EXPECT_NE(lines.find("ERROR startup_release=unmount target=" + runtime_ + "/odd name result=held cause=CommandFailed"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("INFO startup_release=close target=zox-target-" + kRunA + " result=released"), std::string::npos);
  EXPECT_NE(lines.find("INFO startup_release=read_only target=7:3 result=released"), std::string::npos);
  EXPECT_NE(lines.find("INFO startup_release=remove target=attempt-" + kRunB + " result=released"), std::string::npos);
  EXPECT_NE(lines.find("ERROR startup_release=completed released=11 held=1 duration_ms="), std::string::npos);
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
  EXPECT_EQ(listing(runtime_), (std::vector<std::string>{"kept", "media-task.lock", "target-short"}));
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
  BlockDeviceOps ops = fake_ops(disks_);
  EarlierRunRelease outcome = release_earlier_run(runner_.runner(), ops, true, paths);
  EXPECT_TRUE(runner_.argvs().empty());
  EXPECT_EQ(outcome.released, 0u);
  EXPECT_TRUE(outcome.held.empty());
  EXPECT_FALSE(is_held_device("7:5")) << "a clean start holds nothing";
}

}  // namespace
}  // namespace zox
