/*
 * Compares two lsblk-derived disk records and looks up a disk by kernel name. The comparison
 * checks the disk fields that identify it first and then each partition, in order. Display-only
 * fields (label, reason, eligibility, GPT readiness, partition name and read-only flag) are left
 * out.
 */
#include "installer/blockdev/disk_records.h"

#include <algorithm>

namespace zox {
namespace {

bool partition_record_equal(const PartitionEntry& a, const PartitionEntry& b) noexcept {
  return a.kname == b.kname && a.path == b.path && a.maj_min == b.maj_min && a.size == b.size &&
         a.start == b.start && a.parttype == b.parttype && a.partuuid == b.partuuid && a.fstype == b.fstype &&
         a.fsver == b.fsver && a.uuid == b.uuid && a.label == b.label;
}

}  // namespace

std::optional<DiskEntry> find_device_by_name(std::span<const DiskEntry> disks, std::string_view kname) {
  for (const DiskEntry& disk : disks) {
    if (disk.kname == kname) return disk;
  }
  return std::nullopt;
}

bool block_device_record_equal(const DiskEntry& a, const DiskEntry& b) noexcept {
  if (a.id != b.id || a.path != b.path || a.kname != b.kname || a.size != b.size || a.maj_min != b.maj_min ||
      a.disk_seq != b.disk_seq || a.ptuuid != b.ptuuid || a.log_sec != b.log_sec ||
      a.partitions.size() != b.partitions.size()) {
    return false;
  }
  // The partition counts were already found equal above, which the three-iterator std::equal
  // needs; partitions are compared pairwise in list order, so a reordered list counts as a
  // different disk.
  return std::equal(a.partitions.begin(), a.partitions.end(), b.partitions.begin(), partition_record_equal);
}

}  // namespace zox
