/*
 * Helpers that hold disks and partitions against what was listed and planned. They look a disk up
 * by id, compare two inventories over the source disks, form a partition's kernel name, and match
 * a planned GPT partition to a listed one.
 */
#include "installer/storage/disk_checks.h"

#include <algorithm>

#include "installer/blockdev/device_numbers.h"
#include "installer/blockdev/disk_records.h"
#include "installer/model/validators.h"

namespace zox {
namespace {

constexpr size_t kPartitionNameLimit = 256;

// Two sources match only when maj_min, path, disk_seq and ptuuid all agree.
bool same_source(const SourceDevice& a, const SourceDevice& b) {
  return a.maj_min == b.maj_min && a.path == b.path && a.disk_seq == b.disk_seq && a.ptuuid == b.ptuuid;
}

}  // namespace

const DiskEntry* find_disk(const DiskInventory& inventory, std::string_view id) noexcept {
  // An empty id never matches, not even a disk whose own id is empty; otherwise the first disk
  // with that id is returned.
  if (id.empty()) return nullptr;
  auto it = std::find_if(inventory.disks.begin(), inventory.disks.end(),
                         [&](const DiskEntry& disk) { return disk.id == id; });
  return it == inventory.disks.end() ? nullptr : &*it;
}

bool inventory_unchanged(const DiskInventory& before, const DiskInventory& after) {
  // Disks outside source_disks are ignored. Each named source disk must be present in both lists
  // and compare equal record by record, and a name missing from either side counts as a change.
  if (!same_source(before.source, after.source) || before.source_disks != after.source_disks) return false;
  for (const std::string& name : before.source_disks) {
    std::optional<DiskEntry> old_disk = find_device_by_name(before.disks, name);
    std::optional<DiskEntry> new_disk = find_device_by_name(after.disks, name);
    if (!old_disk || !new_disk || !block_device_record_equal(*old_disk, *new_disk)) return false;
  }
  return true;
}

Result<std::string> write_partition_name(std::string_view disk_kname, uint64_t number) {
  std::string name(disk_kname);
  // "sda" + "1" reads well, "nvme0n1" + "1" would not be told apart from
  // another namespace: the kernel puts a "p" between a digit and the number.
  if (!name.empty() && name.back() >= '0' && name.back() <= '9') name += 'p';
  name += std::to_string(number);
  // "nvme0n1" with number 1 gives "nvme0n1p1" and "sda" gives "sda1". A name over 256 bytes fails
  // with NoSpaceLeft.
  if (name.size() > kPartitionNameLimit) return fail(Error::NoSpaceLeft);
  return name;
}

Result<PartitionEntry> find_partition_device(const DiskEntry& disk, const GptPartition& planned,
                                             uint64_t sector_size) {
  uint64_t number = 0;
  // The planned entry index counts from zero and the partition number is one more, so entry 0 is
  // looked for as partition 1.
  if (__builtin_add_overflow(planned.region.entry, uint64_t{1}, &number)) return fail(Error::Overflow);
  std::string expected = TRY(write_partition_name(disk.kname, number));
  // The partition is found by PARTUUID, ignoring case, and its name and geometry are checked
  // afterwards. A UUID match whose device differs therefore yields IdentityChanged rather than
  // TargetDisappeared.
  auto found = std::find_if(disk.partitions.begin(), disk.partitions.end(), [&](const PartitionEntry& p) {
    return equal_ignoring_ascii_case(p.partuuid, planned.region.partuuid_text());
  });
  if (found == disk.partitions.end()) return fail(Error::TargetDisappeared);
  const PartitionEntry& entry = *found;

  uint64_t listed_start = 0, planned_start = 0, planned_size = 0;
  // The listed start is in 512-byte units and the planned one in sector_size units, so both become
  // bytes. With 4096-byte sectors, a planned start of 256 is 1048576 bytes, which matches a listed
  // start of 2048.
  if (__builtin_mul_overflow(entry.start, uint64_t{512}, &listed_start) ||
      __builtin_mul_overflow(planned.region.start, sector_size, &planned_start) ||
      __builtin_mul_overflow(planned.region.size, sector_size, &planned_size))
    return fail(Error::Overflow);
  bool same = entry.kname == expected && entry.path == "/dev/" + expected && parse_maj_min(entry.maj_min) &&
              entry.read_only == 0 && listed_start == planned_start && entry.size == planned_size &&
              equal_ignoring_ascii_case(entry.parttype, planned.type_guid);
  if (!same) return fail(Error::IdentityChanged);
  return entry;
}

}  // namespace zox
