#pragma once
// Which disks exist and which may be installed to: lsblk asked for the
// device of the live root and for the whole device tree, the live root
// resolved to its disks through sysfs. The live medium's disks stay in the
// list but are never offered as choices.

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "installer/blockdev/sysfs_walker.h"
#include "installer/model/choice_entry.h"
#include "installer/model/disk_entry.h"
#include "installer/process/command_runner.h"

namespace zox {

inline constexpr uint64_t kMinimumTargetBytes = 16ull << 30;

// Built once and never changed. Move-only: `choices` point into `disks`.
struct DiskInventory {
  DiskInventory() = default;
  DiskInventory(DiskInventory&&) = default;
  DiskInventory& operator=(DiskInventory&&) = default;
  DiskInventory(const DiskInventory&) = delete;
  DiskInventory& operator=(const DiskInventory&) = delete;

  SourceDevice source;
  std::vector<std::string> source_disks;  // kernel names of the disks below the live root
  std::vector<DiskEntry> disks;           // lsblk order, the source disks included
  std::vector<ChoiceEntry> choices;       // every disk but the source disks
};

// SourceDeviceQueryFailed, LsblkFailed, SourceMediaNotResolved, the readers'
// and the walker's errors, or the runner's.
[[nodiscard]] Result<DiskInventory> collect_disk_inventory(const CommandRunner& runner, const SysfsWalker& walker,
                                                           uint64_t minimum_bytes);

}  // namespace zox
