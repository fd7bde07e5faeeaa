#pragma once
// Opening the disk (or partition) that the installation is about to write,
// and proving that it is still the device the user chose: the same device
// numbers, disk sequence number, size and sector size, and writable. A
// replaced disk gets a new sequence number from the kernel even when it
// lands on the same node, so the number is what tells an old listing from
// a new disk. The descriptor holds an exclusive flock on the device, which
// other installer code and tools that honour the convention (udev, systemd-
// repart) respect; closing it releases the lock.

#include <cstdint>
#include <string>

#include "base/result.h"
#include "base/unique_fd.h"
#include "installer/blockdev/device_numbers.h"
#include "installer/model/disk_entry.h"

namespace zox {

enum class TargetOpen : uint8_t {
  // O_EXCL and a new flock: refused while any partition of the disk is
  // mounted or the device is otherwise held open exclusively.
  exclusive,
  // A new flock without O_EXCL: the device may be mounted or in use; the
  // lock alone keeps cooperating writers away.
  shared,
  // O_EXCL without a flock: a second descriptor of a device whose flock the
  // caller already holds through another descriptor (a second flock on the
  // same device would conflict with the caller's own).
  exclusive_under_held_lock,
};

// Opens `path` read-write without following a link, as `mode` says, and
// checks the device behind it against `identity`. TargetBusy when the open
// or the lock is refused, TargetChanged when the device differs or cannot
// be asked.
[[nodiscard]] Result<UniqueFd> open_verified_target(const std::string& path, const DeviceIdentity& identity,
                                                    TargetOpen mode = TargetOpen::exclusive);

// The identity check alone, on any open descriptor: TargetChanged when it
// is no block device with exactly these numbers, or is read-only.
[[nodiscard]] Result<void> check_target_identity(int fd, const DeviceIdentity& identity);

// What a partition of `disk` must show: its own device numbers and size,
// and its disk's sequence number and sector size (a partition answers with
// those of its disk). InvalidIdentity or Overflow from a bad "MAJ:MIN".
[[nodiscard]] Result<DeviceIdentity> partition_identity(const DiskEntry& disk, const PartitionEntry& partition);

// Opens the partition exclusively, checks it and closes it again: nothing
// has it mounted or open, and it is the listed one.
[[nodiscard]] Result<void> verify_target_identity(const DiskEntry& disk, const PartitionEntry& partition);

}  // namespace zox
