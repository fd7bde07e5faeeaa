#pragma once
// Keeping the chosen source read-only: the kernel's read-only flag of the
// partition is switched on before the export reads it, checked while it
// runs, and switched off at the end only when the diagnostics switched it
// on, after checking that nothing else touched the disk or the flag.

#include <cstdint>
#include <string>

#include "base/result.h"
#include "installer/diagnostics/debug_session.h"

namespace zox {

struct SourceProtection {
  BlockDeviceOps ops;
  std::string path;
  std::string maj_min;
  uint64_t disk_seq = 0;
  uint8_t switched_on = 0;  // 1 when the device was writable and the flag was set here
};

// Opens the partition exclusively, checks its identity and sets its
// read-only flag when it is writable. Errors of the block-device operations.
[[nodiscard]] Result<SourceProtection> protect_source_device(const BlockDeviceOps& ops,
                                                             const PartitionEntry& partition, uint64_t disk_seq);

// SourceWritable when the protected device is writable again.
[[nodiscard]] Result<void> check_device_read_only(const SourceProtection& protection);

// Does nothing for a device that was read-only before. Otherwise re-checks
// the source (IdentityChanged), refuses a flag that something else already
// switched off (ProtectionChanged), switches it off and checks that it is
// (ProtectionRestoreFailed).
[[nodiscard]] Result<void> restore_source_protection(DebugSession& session, const DebugCandidate& candidate,
                                                     const SourceProtection& protection);

}  // namespace zox
