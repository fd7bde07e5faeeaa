#pragma once
// Before a failed installation's boot setup is redone, the engine proves
// that the disk still holds what the installation left: the disk the user
// chose, a live source that has not changed, the reviewed partition table
// with exactly the two new partitions, and those partitions unused at the
// devices where they were planned. Only then may the pipeline mount them.

#include <cstdint>

#include "base/result.h"
#include "base/unique_fd.h"
#include "installer/blockdev/sysfs_walker.h"
#include "installer/process/command_runner.h"
#include "installer/storage/disk_inventory.h"
#include "installer/storage/target_review.h"

namespace zox {

struct RetryTargetChecks {
  CommandRunner runner;
  SysfsWalker walker;
  uint64_t minimum_target_bytes = kMinimumTargetBytes;
};

// Checks a free-space plan's disk against `chosen` (the inventory the user
// chose from) and a fresh inventory, and answers the disk opened with its
// lock, which keeps cooperating writers away until the caller closes it.
// TargetDisappeared when the disk or a planned partition is gone,
// IdentityChanged when the disk, the live source or a partition differs,
// TargetBusy or TargetChanged from opening the devices, UnsafeLayout or
// PreservedPartitionChanged from the table, or the errors of the commands
// and of reading the table.
[[nodiscard]] Result<UniqueFd> recheck_retry_target(const RetryTargetChecks& checks, const DiskInventory& chosen,
                                                    const TargetPlan& plan);

}  // namespace zox
