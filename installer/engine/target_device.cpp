/*
 * Opens a block device for writing and proves it still matches a recorded identity.
 * open_verified_target picks its open flags and lock from the TargetOpen mode, then passes the
 * descriptor to check_target_identity. That check compares the device numbers, disk sequence
 * number, size, sector size and read-only flag. partition_identity builds a partition's expected
 * identity from the listing, and verify_target_identity chains the two.
 */
#include "installer/engine/target_device.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <limits>

#include "installer/blockdev/block_ioctl.h"

namespace zox {

Result<UniqueFd> open_verified_target(const std::string& path, const DeviceIdentity& identity, TargetOpen mode) {
  int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC;
  if (mode != TargetOpen::shared) flags |= O_EXCL;
  UniqueFd fd(open(path.c_str(), flags));
  // Every refused open becomes TargetBusy without errno being looked at: a missing node, a
  // symbolic link refused by O_NOFOLLOW or a mounted device.
  if (!fd) return fail(Error::TargetBusy);
  if (mode != TargetOpen::exclusive_under_held_lock && flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
    return fail(Error::TargetBusy);
  TRY(check_target_identity(fd.get(), identity));
  return fd;
}

Result<void> check_target_identity(int fd, const DeviceIdentity& identity) {
  struct stat st{};
  if (fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode)) return fail(Error::TargetChanged);
  if (major(st.st_rdev) != identity.major || minor(st.st_rdev) != identity.minor) return fail(Error::TargetChanged);
  // A failed request counts as a difference: a device that cannot say what
  // it is cannot be shown to be the one the user chose.
  auto seq = block_disk_seq(fd);
  if (!seq || *seq != identity.disk_seq) return fail(Error::TargetChanged);
  auto size = block_size_bytes(fd);
  if (!size || *size != identity.size) return fail(Error::TargetChanged);
  auto sector = block_logical_sector_size(fd);
  // A zero sector size is refused even when the recorded one is zero too.
  if (!sector || *sector == 0 || *sector != identity.log_sec) return fail(Error::TargetChanged);
  auto read_only = block_read_only_flag(fd);
  if (!read_only || *read_only != 0) return fail(Error::TargetChanged);
  return {};
}

Result<DeviceIdentity> partition_identity(const DiskEntry& disk, const PartitionEntry& partition) {
  DevNumbers numbers = TRY(parse_maj_min(partition.maj_min));
  // Example: a log_sec of 2^32 does not fit the 32-bit field and gives Overflow instead of
  // wrapping to 0.
  if (disk.log_sec > std::numeric_limits<uint32_t>::max()) return fail(Error::Overflow);
  return DeviceIdentity{.disk_seq = disk.disk_seq,
                        .size = partition.size,
                        .log_sec = static_cast<uint32_t>(disk.log_sec),
                        .major = numbers.major,
                        .minor = numbers.minor};
}

Result<void> verify_target_identity(const DiskEntry& disk, const PartitionEntry& partition) {
  DeviceIdentity identity = TRY(partition_identity(disk, partition));
  // The returned descriptor is dropped at once, releasing its lock. Only the success of the open
  // and the checks is kept.
  TRY(open_verified_target(partition.path, identity, TargetOpen::exclusive));
  return {};
}

}  // namespace zox
