#pragma once
// Whether the disks are still the ones the user chose from: a disk found by
// its id, the live source unchanged between two inventories, and a planned
// partition found again, where and as it was planned, in a fresh listing.
// The target review, the installation run and the boot retry check these
// before they touch a disk.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "installer/model/disk_entry.h"
#include "installer/model/gpt_partition.h"
#include "installer/storage/disk_inventory.h"

namespace zox {

// The disk whose id is `id`, or none. An empty id names no disk: a disk
// without an identity cannot be recognised again.
const DiskEntry* find_disk(const DiskInventory& inventory, std::string_view id) noexcept;

// Whether the installer's own source is the same in both inventories: the
// same live root device, the same disks below it in the same order, and each
// of those disks listed alike in both, partitions included.
bool inventory_unchanged(const DiskInventory& before, const DiskInventory& after);

// The kernel name of partition `number` (1-based) of the disk `disk_kname`:
// "sda" + "2", "nvme0n1" + "p" + "2". NoSpaceLeft past 256 bytes.
[[nodiscard]] Result<std::string> write_partition_name(std::string_view disk_kname, uint64_t number);

// The disk's listed partition that carries the planned partition's PARTUUID,
// checked against the plan: its kernel name and path follow from the entry
// number, it is writable, and its start, size (the plan counts in
// `sector_size` sectors) and type are the planned ones. TargetDisappeared
// when no listed partition has the PARTUUID, IdentityChanged when it differs,
// Overflow or NoSpaceLeft for impossible figures.
[[nodiscard]] Result<PartitionEntry> find_partition_device(const DiskEntry& disk, const GptPartition& planned,
                                                           uint64_t sector_size);

}  // namespace zox
