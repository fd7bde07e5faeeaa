/*
 * Sets, checks and clears the kernel read-only flag of the chosen source partition through the
 * BlockDeviceOps table. Every call reopens the device through open_verified from the
 * SourceProtection record, so each step first proves it still faces the same device. Restoring
 * clears only a flag this code set, as recorded in switched_on.
 */
#include "installer/diagnostics/collect/source_protection.h"

#include "installer/diagnostics/collect/candidates.h"

namespace zox {
namespace {

// The protected device, opened and found to be the same device again.
Result<DeviceHandle> open_verified(const SourceProtection& protection, OpenMode mode) {
  const BlockDeviceOps& ops = protection.ops;
  // A table without an open operation yields NotSupported instead of a call through a null
  // pointer.
  if (ops.open == nullptr) return fail(Error::NotSupported);
  DeviceHandle handle = TRY(ops.open(ops.context, protection.path, mode));
  TRY(ops.verify_identity(ops.context, handle, protection.maj_min, protection.disk_seq));
  return handle;
}

}  // namespace

Result<SourceProtection> protect_source_device(const BlockDeviceOps& ops, const PartitionEntry& partition,
                                               uint64_t disk_seq) {
  SourceProtection protection{
      .ops = ops, .path = partition.path, .maj_min = partition.maj_min, .disk_seq = disk_seq, .switched_on = 0};
  DeviceHandle handle = TRY(open_verified(protection, OpenMode::exclusive));
  if (!TRY(ops.get_read_only(ops.context, handle))) {
    TRY(ops.set_read_only(ops.context, handle, true));
    // Set only when this call changed the flag, so restoring leaves a device that was already
    // read-only as it was.
    protection.switched_on = 1;
  }
  return protection;
}

Result<void> check_device_read_only(const SourceProtection& protection) {
  DeviceHandle handle = TRY(open_verified(protection, OpenMode::shared));
  const BlockDeviceOps& ops = protection.ops;
  if (!TRY(ops.get_read_only(ops.context, handle))) return fail(Error::SourceWritable);
  return {};
}

Result<void> restore_source_protection(DebugSession& session, const DebugCandidate& candidate,
                                       const SourceProtection& protection) {
  // A device that was read-only before the diagnostics stays as it was.
  if (protection.switched_on == 0) return {};
  TRY(reverify_selected_source(session, candidate));
  DeviceHandle handle = TRY(open_verified(protection, OpenMode::exclusive));
  const BlockDeviceOps& ops = protection.ops;
  // A flag that is already off means something else cleared it, which is reported instead of being
  // passed over.
  if (!TRY(ops.get_read_only(ops.context, handle))) return fail(Error::ProtectionChanged);
  TRY(ops.set_read_only(ops.context, handle, false));
  // The flag is read back, so a clear that reported success but left the flag on is still caught.
  if (TRY(ops.get_read_only(ops.context, handle))) return fail(Error::ProtectionRestoreFailed);
  return {};
}

}  // namespace zox
