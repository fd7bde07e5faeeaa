#include "installer/engine/target_device.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "installer/blockdev/disk_records.h"
#include "installer/blockdev/lsblk_json.h"
#include "tests/fakes/loop_device.h"
#include "tests/fakes/testbed_disk.h"

namespace zox {
namespace {

std::string kernel_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The disk as discovery lists it: lsblk's tree (the bench's lsblk adds the
// disk sequence number) read by the same reader.
DiskEntry listed_disk(const std::string& path) {
  auto json = run_tool({"/usr/bin/lsblk", "--json", "--bytes", "--tree", "--output",
                        "NAME,KNAME,PATH,MAJ:MIN,TYPE,SIZE,MODEL,SERIAL,WWN,RO,RM,DISK-SEQ,PTTYPE,PTUUID,PARTTYPE,"
                        "PARTUUID,PARTLABEL,START,LOG-SEC,FSTYPE,FSVER,UUID,LABEL,MOUNTPOINTS",
                        path});
  EXPECT_TRUE(json) << path;
  if (!json) return {};
  auto disks = parse_lsblk_tree(*json, {}, 0);
  EXPECT_TRUE(disks) << *json;
  if (!disks) return {};
  auto disk = find_device_by_name(*disks, kernel_name(path));
  EXPECT_TRUE(disk) << *json;
  return disk.value_or(DiskEntry{});
}

DeviceIdentity identity_of(const DiskEntry& disk) {
  auto identity = parse_dev_numbers(disk);
  EXPECT_TRUE(identity) << disk.path;
  return identity.value_or(DeviceIdentity{});
}

Error open_error(const std::string& path, const DeviceIdentity& identity, TargetOpen mode) {
  auto fd = open_verified_target(path, identity, mode);
  return fd ? Error::None : fd.error();
}

// A child process that takes `flock -x` on the device and holds it until it
// is let go; the parent waits until the lock is taken.
class ForeignLock {
 public:
  explicit ForeignLock(const std::string& path) {
    int ready[2];
    int release[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(release, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // Without its own copy of the release end, the child sees the
      // parent's close as the end of the pipe.
      close(release[1]);
      close(ready[0]);
      int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      char byte = fd >= 0 && flock(fd, LOCK_EX) == 0 ? 1 : 0;
      (void)!write(ready[1], &byte, 1);
      (void)!read(release[0], &byte, 1);
      _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    release_fd_ = release[1];
    char byte = 0;
    held_ = read(ready[0], &byte, 1) == 1 && byte == 1;
    close(ready[0]);
  }
  ~ForeignLock() {
    if (release_fd_ >= 0) close(release_fd_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
  bool held_ = false;
};

// A partition mounted on a fresh directory for as long as it lives.
class Mounted {
 public:
  explicit Mounted(const std::string& device) {
    ok_ = mount(device.c_str(), dir_.path().c_str(), "ext4", MS_RDONLY, nullptr) == 0;
  }
  ~Mounted() {
    if (ok_) umount2(dir_.path().c_str(), MNT_DETACH);
  }
  bool ok() const { return ok_; }

 private:
  TestDir dir_;
  bool ok_ = false;
};

TEST(TestbedTargetDevice, OpensOnlyTheListedUnusedDevice) {
  if (!in_testbed()) GTEST_SKIP() << "runs in the testbed (script.blockdev_testbed)";
  auto linux_disk = make_testbed_disk({"--size", "3G", "linux"});
  auto big_sectors = make_testbed_disk({"--size", "256M", "--sector", "4096", "empty"});
  auto read_only = make_testbed_disk({"--size", "3G", "--read-only", "linux"});
  auto replaced = make_testbed_disk({"--size", "256M", "empty"});
  for (const auto* made : {&linux_disk, &big_sectors, &read_only, &replaced})
    ASSERT_TRUE(*made) << error_name(made->error());

  DiskEntry listed = listed_disk(*linux_disk);
  DeviceIdentity disk = identity_of(listed);
  DeviceIdentity wide = identity_of(listed_disk(*big_sectors));
  ASSERT_EQ(wide.log_sec, 4096u);
  DeviceIdentity protected_disk = identity_of(listed_disk(*read_only));
  DeviceIdentity before = identity_of(listed_disk(*replaced));
  ASSERT_NE(disk.disk_seq, 0u);

  // The image plugged in again: same content, new sequence number. Should
  // another process take the loop device's number meanwhile, the image
  // lands elsewhere; the old listing then names the new node's numbers, so
  // the sequence number is still the only difference.
  auto again = reattach_testbed_disk(*replaced);
  ASSERT_TRUE(again) << error_name(again.error());
  const std::string reattached = *again;
  DeviceIdentity stale = identity_of(listed_disk(reattached));
  ASSERT_NE(stale.disk_seq, before.disk_seq);
  stale.disk_seq = before.disk_seq;

  auto with = [](DeviceIdentity identity, const std::function<void(DeviceIdentity&)>& change) {
    change(identity);
    return identity;
  };
  TestDir dir;
  const std::string link = dir / "disk-link";
  ASSERT_EQ(symlink(linux_disk->c_str(), link.c_str()), 0);
  const std::string plain_file = dir / "plain";
  ASSERT_TRUE(run_tool({"/usr/bin/truncate", "--size", "1M", plain_file}));

  const struct {
    const char* name;
    std::string path;
    DeviceIdentity identity;
    Error exclusive;  // answer of the exclusive open
    Error shared;     // answer of the open without O_EXCL
  } cases[] = {
      {"the listed disk", *linux_disk, disk, Error::None, Error::None},
      {"4096-byte sectors", *big_sectors, wide, Error::None, Error::None},
      {"listed with 512-byte sectors", *big_sectors, with(wide, [](auto& i) { i.log_sec = 512; }),
       Error::TargetChanged, Error::TargetChanged},
      {"one sector larger", *linux_disk, with(disk, [](auto& i) { i.size += 512; }), Error::TargetChanged,
       Error::TargetChanged},
      {"another minor", *linux_disk, with(disk, [](auto& i) { i.minor += 1; }), Error::TargetChanged,
       Error::TargetChanged},
      {"sequence number 0", *linux_disk, with(disk, [](auto& i) { i.disk_seq = 0; }), Error::TargetChanged,
       Error::TargetChanged},
      {"re-attached image", reattached, stale, Error::TargetChanged, Error::TargetChanged},
      // The kernel lets a read-only loop device be opened for writing; its
      // read-only flag refuses it.
      {"losetup -r", *read_only, protected_disk, Error::TargetChanged, Error::TargetChanged},
      {"a symbolic link to the disk", link, disk, Error::TargetBusy, Error::TargetBusy},
      {"a plain file", plain_file, disk, Error::TargetChanged, Error::TargetChanged},
      {"a missing node", "/dev/zox-missing", disk, Error::TargetBusy, Error::TargetBusy},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(open_error(c.path, c.identity, TargetOpen::exclusive), c.exclusive) << c.name;
    EXPECT_EQ(open_error(c.path, c.identity, TargetOpen::shared), c.shared) << c.name;
  }

  // A lock held by another process refuses both forms; its end frees the disk.
  {
    ForeignLock lock(*linux_disk);
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(open_error(*linux_disk, disk, TargetOpen::exclusive), Error::TargetBusy);
    EXPECT_EQ(open_error(*linux_disk, disk, TargetOpen::shared), Error::TargetBusy);
  }
  EXPECT_EQ(open_error(*linux_disk, disk, TargetOpen::exclusive), Error::None);

  // The descriptor holds the lock until it is closed; a second descriptor
  // of the caller's own can still be opened exclusively without a lock.
  {
    auto held = open_verified_target(*linux_disk, disk, TargetOpen::shared);
    ASSERT_TRUE(held);
    EXPECT_EQ(open_error(*linux_disk, disk, TargetOpen::shared), Error::TargetBusy);
    EXPECT_EQ(open_error(*linux_disk, disk, TargetOpen::exclusive), Error::TargetBusy);
    EXPECT_EQ(open_error(*linux_disk, disk, TargetOpen::exclusive_under_held_lock), Error::None);
    EXPECT_EQ(check_target_identity(held->get(), disk), Result<void>{});
  }

  // A mounted partition: the exclusive open of its disk and of itself are
  // refused, the shared one is not, and the unmounted partition beside it
  // can still be verified.
  ASSERT_EQ(listed.partitions.size(), 2u);
  const PartitionEntry& esp = listed.partitions[0];
  const PartitionEntry& root = listed.partitions[1];
  EXPECT_EQ(verify_target_identity(listed, root), Result<void>{});
  {
    Mounted mounted(root.path);
    ASSERT_TRUE(mounted.ok());
    EXPECT_EQ(open_error(*linux_disk, disk, TargetOpen::exclusive), Error::TargetBusy);
    EXPECT_EQ(open_error(*linux_disk, disk, TargetOpen::exclusive_under_held_lock), Error::TargetBusy);
    EXPECT_EQ(open_error(*linux_disk, disk, TargetOpen::shared), Error::None);
    EXPECT_EQ(verify_target_identity(listed, root), fail(Error::TargetBusy));
    EXPECT_EQ(verify_target_identity(listed, esp), Result<void>{});
  }
  EXPECT_EQ(open_error(*linux_disk, disk, TargetOpen::exclusive), Error::None);
}

TEST(TargetDevice, PartitionIdentityTakesTheDisksSequenceAndSectors) {
  DiskEntry disk{.maj_min = "7:3", .disk_seq = 41, .log_sec = 4096};
  PartitionEntry partition{.maj_min = "259:7", .size = 1 << 20};
  EXPECT_EQ(partition_identity(disk, partition),
            (DeviceIdentity{.disk_seq = 41, .size = 1 << 20, .log_sec = 4096, .major = 259, .minor = 7}));
  partition.maj_min = "259";
  EXPECT_EQ(partition_identity(disk, partition), fail(Error::InvalidIdentity));
  partition.maj_min = "259:4294967296";
  EXPECT_EQ(partition_identity(disk, partition), fail(Error::Overflow));
  partition.maj_min = "259:7";
  disk.log_sec = uint64_t{1} << 32;
  EXPECT_EQ(partition_identity(disk, partition), fail(Error::Overflow));
  EXPECT_EQ(verify_target_identity(disk, partition), fail(Error::Overflow));
}

TEST(TargetDevice, RefusesWhatIsNoBlockDevice) {
  UniqueFd null_device(open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(null_device);
  struct stat st{};
  ASSERT_EQ(fstat(null_device.get(), &st), 0);
  DeviceIdentity identity{.major = major(st.st_rdev), .minor = minor(st.st_rdev)};
  EXPECT_EQ(check_target_identity(null_device.get(), identity), fail(Error::TargetChanged));
  EXPECT_EQ(check_target_identity(-1, identity), fail(Error::TargetChanged));
}

}  // namespace
}  // namespace zox
