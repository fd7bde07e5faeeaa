#include "installer/engine/retry_target.h"

#include "installer/engine/target_device.h"
#include "installer/storage/disk_checks.h"
#include "installer/storage/gpt_reader.h"
#include "installer/storage/layout_checks.h"
#include "installer/storage/source_probe.h"

namespace zox {
namespace {

// The partition must be listed where it was planned and nothing may hold it.
Result<void> check_planned_partition(const DiskEntry& disk, const GptPartition& planned, uint64_t sector_size) {
  PartitionEntry partition = TRY(find_partition_device(disk, planned, sector_size));
  return verify_target_identity(disk, partition);
}

}  // namespace

Result<UniqueFd> recheck_retry_target(const RetryTargetChecks& checks, const DiskInventory& chosen,
                                      const TargetPlan& plan) {
  const DiskEntry* listed = find_disk(chosen, plan.disk_id);
  if (listed == nullptr) return fail(Error::TargetDisappeared);
  DeviceIdentity identity = TRY(parse_dev_numbers(*listed));
  // Not exclusive: the installed partitions may still be held by something
  // the failed run could not take down; the lock keeps writers out and the
  // partitions are proven unused one by one below.
  UniqueFd disk_fd = TRY(open_verified_target(listed->path, identity, TargetOpen::shared));

  DiskInventory fresh = TRY(collect_disk_inventory(checks.runner, checks.walker, checks.minimum_target_bytes));
  const DiskEntry* current = find_disk(fresh, plan.disk_id);
  if (current == nullptr) return fail(Error::TargetDisappeared);
  if (!current->eligible || !inventory_unchanged(chosen, fresh)) return fail(Error::IdentityChanged);
  // The installed kernel image and system came from this source.
  uint64_t source_bytes = TRY(probe_source_device(checks.runner, chosen));
  if (source_bytes != plan.source_bytes) return fail(Error::IdentityChanged);

  GptLayout layout;
  {
    GptHandle handle;
    TRY(open_gpt_readonly(handle, current->path));
    layout = TRY(read_gpt_layout(handle));
  }
  FreeSpaceEdit edit{.reviewed = plan.layout,
                     .area = plan.area,
                     .esp = plan.esp_partition,
                     .root = plan.root_partition,
                     .source_size = plan.source_bytes,
                     .encrypt = plan.encrypt != 0};
  TRY(check_layout_against_gpt(edit, layout));
  // The fresh listing: the one the user chose from predates the partitions.
  TRY(check_planned_partition(*current, plan.root_partition, layout.sector_size));
  TRY(check_planned_partition(*current, plan.esp_partition, layout.sector_size));
  return disk_fd;
}

}  // namespace zox
