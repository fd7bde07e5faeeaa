#pragma once
// One installation from its plan to a configured, verified and bootable
// system, and the retry of a failed boot setup: the operations of the
// InstallerBackend table.

#include <optional>
#include <string_view>

#include "base/result.h"
#include "installer/install/installer_context.h"
#include "installer/install/system_verification.h"
#include "installer/model/install_plan.h"

namespace zox {

// Prepares the target, configures and verifies the system, hands the boot
// setup on and releases the target. Any failure after the mount directory
// exists ends in one recovery and answers the failed step's error; a failed
// boot setup of a raw copy with an explicit boot identity leaves a record
// from which it can be retried.
[[nodiscard]] Result<void> execute_install(InstallerContext& context, const InstallPlan& plan,
                                           const InstallerHooks& hooks);

// Records what a retry of the boot setup needs, replacing any earlier record.
// A failed copy (OutOfMemory) leaves no record at all.
[[nodiscard]] Result<void> fill_retry_record(InstallerContext& context, const InstallPlan& plan,
                                             const TargetIdentity& identity, const BootSource& source);

// ERROR "boot_setup=incomplete files_ready=..." and, with a record, why a
// retry may help: the run was interrupted, or only the firmware variables
// were read-only.
void log_boot_setup_incomplete(InstallerContext& context, Error error, bool files_ready);

// Redoes the boot setup of a recorded installation from the record alone;
// `passphrase` exactly when the target is encrypted (secret).
[[nodiscard]] Result<void> retry_boot_setup(InstallerContext& context, std::optional<std::string_view> passphrase,
                                            const InstallerHooks& hooks);

// The table the engine calls, over `context`.
InstallerBackend installer_backend(InstallerContext& context) noexcept;

}  // namespace zox
