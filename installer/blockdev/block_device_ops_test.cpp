/*
 * Tests the system block-device table and is_hex_of_length. The tests that need no device check
 * how the table maps failures for regular files, links, directories, /dev/null and overlong paths,
 * and that no descriptor leaks. The fixture tests run only in the testbed. There a loop-backed
 * disk lets them exercise exclusive opens against a mount, the debug-mapper link rule, identity
 * across a reattach, and the read-only flag with its mark.
 */
#include "installer/blockdev/block_device_ops.h"
#include "installer/blockdev/read_only_marks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "installer/blockdev/device_numbers.h"
#include "tests/fakes/loop_device.h"
#include "tests/fakes/testbed_disk.h"

namespace zox {
namespace {

namespace fs = std::filesystem;

// A null runtime directory makes the set_read_only calls below mark in the default runtime
// directory.
BlockDeviceOps ops() { return system_block_device_ops(); }

// The iterator's own descriptor is counted on every call, so two counts still compare evenly.
size_t open_descriptors() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

Result<DeviceHandle> open_device(std::string_view path, OpenMode mode = OpenMode::shared) {
  return ops().open(ops().context, path, mode);
}

// The error of an open, None when it succeeded.
Error open_error(std::string_view path, OpenMode mode) {
  auto opened = open_device(path, mode);
  return opened ? Error::None : opened.error();
}

// Keeps what follows the last slash, e.g. /dev/loop0p2 gives loop0p2.
std::string kernel_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The device's number as sysfs prints it and its disk's sequence number.
struct SysfsIdentity {
  std::string maj_min;
  uint64_t disk_seq = 0;
};
// A missing sysfs file yields ? or 0, and verify_identity rejects both, which is why Identity
// asserts a nonzero sequence first.
SysfsIdentity sysfs_identity(const std::string& device, const std::string& disk) {
  return {read_trimmed_file("/sys/class/block/" + kernel_name(device) + "/dev").value_or("?"),
          std::stoull(read_trimmed_file("/sys/class/block/" + kernel_name(disk) + "/diskseq").value_or("0"))};
}

// The same path, padded with slashes after "/dev" to exactly `length` bytes.
std::string padded_path(const std::string& device, size_t length) {
  // Example: /dev/loop0p1 (12 bytes) padded to 4095 keeps /loop0p1 and inserts 4083 slashes; the
  // kernel reads repeated slashes as one, so the path still names the device.
  std::string rest = device.substr(4);
  return "/dev" + std::string(length - device.size(), '/') + rest;
}

TEST(IsHexOfLength, Table) {
  const struct {
    std::string_view text;
    size_t length;
    bool expected;
  } cases[] = {
      {"0123456789abcdefABCDEF", 22, true}, {"", 0, true},       {"0a", 2, true},   {"0a", 3, false},
      {"0a", 1, false},                     {"0g", 2, false},    {"0 ", 2, false},  {"-1", 2, false},
      {std::string_view("0\0", 2), 2, false},
  };
  // The empty string matches length 0, while an embedded NUL counts as a non-digit.
  for (const auto& c : cases) EXPECT_EQ(is_hex_of_length(c.text, c.length), c.expected) << c.text;
}

TEST(BlockDeviceOpen, RefusesWhatIsNoBlockDeviceAndKeepsNoDescriptor) {
  TestDir dir;
  std::ofstream(dir / "file") << "not a disk";
  // A link to a device fails as SourceBusy, not NotBlockDevice, because O_NOFOLLOW makes the open
  // itself fail.
  fs::create_symlink("/dev/null", dir / "link");
  const size_t before = open_descriptors();
  const struct {
    std::string path;
    Error expected;
  } cases[] = {
      {dir / "file", Error::NotBlockDevice},
      {"/dev/null", Error::NotBlockDevice},
      {dir.path(), Error::NotBlockDevice},
      {dir / "link", Error::SourceBusy},
      {dir / "missing", Error::SourceBusy},
      {"/dev/" + std::string(4091, 'x'), Error::NameTooLong},
      {"/dev/mapper/zox-debug-" + std::string(32, 'a'), Error::SourceBusy},
  };
  // Each case is tried in both modes; the /dev/ path of 5 + 4091 = 4096 bytes hits the length
  // limit before any open.
  for (const auto& c : cases) {
    for (OpenMode mode : {OpenMode::shared, OpenMode::exclusive}) {
      EXPECT_EQ(open_error(c.path, mode), c.expected) << c.path;
    }
  }
  EXPECT_EQ(open_descriptors(), before);
}

TEST(BlockDeviceOps, FailuresOnADescriptorThatIsNoBlockDevice) {
  DeviceHandle null{UniqueFd(open("/dev/null", O_RDONLY | O_CLOEXEC)), 0};
  ASSERT_TRUE(null.fd);
  // /dev/null passes fstat but fails the disk-sequence request; set_read_only refuses it at the
  // block-device check, before any mark is written.
  EXPECT_EQ(ops().verify_identity(nullptr, null, "1:3", 1), fail(Error::IdentityUnavailable));
  EXPECT_EQ(ops().get_read_only(nullptr, null), fail(Error::ProtectionUnavailable));
  EXPECT_EQ(ops().set_read_only(nullptr, null, true), fail(Error::ProtectionFailed));
  // A handle without a descriptor fails already at fstat.
  DeviceHandle closed;
  EXPECT_EQ(ops().verify_identity(nullptr, closed, "1:3", 1), fail(Error::IdentityUnavailable));
}

class TestbedBlockDeviceOps : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipped outside the testbed; root_ names the disk's second partition.
    if (!in_testbed()) GTEST_SKIP() << "runs in the testbed (script.blockdev_testbed)";
    auto made = make_testbed_disk({"--size", "1G", "linux"});
    ASSERT_TRUE(made);
    disk_ = *made;
    root_ = disk_ + "p2";
  }
  std::string disk_;
  std::string root_;
};

TEST_F(TestbedBlockDeviceOps, OpenRules) {
  TestDir mount_dir;
  const std::string hex(32, 'c');
  // These links are made in the real /dev/mapper. Only the 32-digit names of either case are
  // followed; the 31-digit, 33-digit and non-hex ones fail as SourceBusy. All are removed at the
  // end.
  fs::create_symlink(root_, "/dev/mapper/zox-debug-" + hex);
  fs::create_symlink(root_, "/dev/mapper/zox-debug-" + hex.substr(1));
  fs::create_symlink(root_, "/dev/mapper/zox-debug-" + hex + "d");
  fs::create_symlink(root_, "/dev/mapper/zox-debug-" + hex.substr(1) + "g");
  fs::create_symlink(root_, "/dev/mapper/zox-debug-0123456789ABCDEF0123456789abcdef");
  // The mount claims root_, so below its exclusive open must fail while the shared one succeeds.
  ASSERT_EQ(mount(root_.c_str(), mount_dir.path().c_str(), "ext4", MS_RDONLY, "noload"), 0);

  const size_t before = open_descriptors();
  const struct {
    std::string path;
    OpenMode mode;
    Error expected;
  } cases[] = {
      {root_, OpenMode::exclusive, Error::SourceBusy},  // mounted
      {root_, OpenMode::shared, Error::None},
      {disk_ + "p1", OpenMode::exclusive, Error::None},
      {padded_path(disk_ + "p1", 4095), OpenMode::exclusive, Error::None},
      {padded_path(disk_ + "p1", 4096), OpenMode::exclusive, Error::NameTooLong},
      {"/dev/mapper/zox-debug-" + hex, OpenMode::shared, Error::None},
      {"/dev/mapper/zox-debug-0123456789ABCDEF0123456789abcdef", OpenMode::shared, Error::None},
      {"/dev/mapper/zox-debug-" + hex.substr(1), OpenMode::shared, Error::SourceBusy},
      {"/dev/mapper/zox-debug-" + hex + "d", OpenMode::shared, Error::SourceBusy},
      {"/dev/mapper/zox-debug-" + hex.substr(1) + "g", OpenMode::shared, Error::SourceBusy},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(open_error(c.path, c.mode), c.expected) << c.path.substr(0, 64) << " (" << c.path.size() << ")";
  }
  EXPECT_EQ(open_descriptors(), before);
  // Once unmounted, the exclusive open succeeds, showing the earlier SourceBusy came from the
  // mount.
  EXPECT_EQ(umount(mount_dir.path().c_str()), 0);
  EXPECT_EQ(open_error(root_, OpenMode::exclusive), Error::None);
  for (const auto& entry : fs::directory_iterator("/dev/mapper")) {
    if (entry.path().filename().string().starts_with("zox-debug-")) fs::remove(entry.path());
  }
}

TEST_F(TestbedBlockDeviceOps, Identity) {
  const SysfsIdentity root = sysfs_identity(root_, disk_);
  const SysfsIdentity whole = sysfs_identity(disk_, disk_);
  ASSERT_NE(root.disk_seq, 0u);
  {
    // This handle closes at the end of the block, before the loop device is detached below.
    auto handle = open_device(root_);
    ASSERT_TRUE(handle);
    const struct {
      const char* name;
      std::string maj_min;
      uint64_t disk_seq;
      Result<void> expected;
    } cases[] = {
        {"as sysfs says", root.maj_min, root.disk_seq, {}},
        {"expected 0", root.maj_min, 0, fail(Error::IdentityChanged)},
        {"another sequence number", root.maj_min, root.disk_seq + 1, fail(Error::IdentityChanged)},
        {"a leading zero", "0" + root.maj_min, root.disk_seq, fail(Error::IdentityChanged)},
        {"the minor with a leading zero", root.maj_min.substr(0, root.maj_min.find(':') + 1) + "0" +
                                             root.maj_min.substr(root.maj_min.find(':') + 1),
         root.disk_seq, fail(Error::IdentityChanged)},
        {"the disk's number", whole.maj_min, root.disk_seq, fail(Error::IdentityChanged)},
    };
    // The check compares text, so a leading zero on either number fails though it parses to the
    // same value; the whole disk's number fails for a partition sharing its sequence.
    for (const auto& c : cases) {
      EXPECT_EQ(ops().verify_identity(nullptr, *handle, c.maj_min, c.disk_seq), c.expected) << c.name;
    }
  }
  // The same image attached again to the same loop device: the same device
  // number, a new disk sequence number.
  auto image = run_tool({"/usr/sbin/losetup", "--list", "--noheadings", "--output", "BACK-FILE", disk_});
  ASSERT_TRUE(image);
  // losetup prints the backing file and a newline; only the first line is kept.
  std::string backing = image->substr(0, image->find('\n'));
  ASSERT_TRUE(run_tool({"/usr/sbin/losetup", "--detach", disk_}));
  ASSERT_TRUE(run_tool({"/usr/sbin/losetup", disk_, backing}));
  auto again = open_device(disk_);
  ASSERT_TRUE(again);
  const SysfsIdentity now = sysfs_identity(disk_, disk_);
  EXPECT_EQ(now.maj_min, whole.maj_min);
  EXPECT_NE(now.disk_seq, whole.disk_seq);
  // The identity recorded before the reattach is now rejected, which only the sequence number can
  // tell apart.
  EXPECT_EQ(ops().verify_identity(nullptr, *again, whole.maj_min, whole.disk_seq), fail(Error::IdentityChanged));
  EXPECT_EQ(ops().verify_identity(nullptr, *again, now.maj_min, now.disk_seq), Result<void>{});
}

TEST_F(TestbedBlockDeviceOps, ReadOnlyFlag) {
  auto handle = open_device(root_, OpenMode::exclusive);
  ASSERT_TRUE(handle);
  EXPECT_EQ(ops().get_read_only(nullptr, *handle), false);
  const SysfsIdentity identity = sysfs_identity(root_, disk_);
  // Setting the flag records a mark in the default runtime directory before the ioctl is issued.
  ASSERT_TRUE(ops().set_read_only(nullptr, *handle, true));
  EXPECT_EQ(ops().get_read_only(nullptr, *handle), true);
  EXPECT_EQ(run_tool({"/usr/sbin/blockdev", "--getro", root_}).value_or(""), "1\n");
  // The flag is marked as the installer's own while it is on, so a start
  // after a kill knows to clear it.
  EXPECT_EQ(list_read_only_marks(), (std::vector<ReadOnlyMark>{{identity.maj_min, identity.disk_seq}}));
  ASSERT_TRUE(ops().set_read_only(nullptr, *handle, false));
  EXPECT_EQ(run_tool({"/usr/sbin/blockdev", "--getro", root_}).value_or(""), "0\n");
  EXPECT_EQ(list_read_only_marks(), std::vector<ReadOnlyMark>{});
}

}  // namespace
}  // namespace zox
