#pragma once
// The first half of an installation: check the plan without touching
// anything, then make the target's partitions ready for the system
// configuration (in the raw-copy form wipe, encrypt and copy the live image
// first), check, re-identify and grow the root file system, read its boot
// identity and mount root and ESP. Any failure after the mount directory was
// created ends in one recovery that releases what was set up and answers the
// failed step's error.

#include <string>
#include <string_view>

#include "base/result.h"
#include "installer/install/command_layer.h"
#include "installer/install/installer_context.h"
#include "installer/model/install_plan.h"
#include "installer/model/target_texts.h"

namespace zox {

inline constexpr int64_t kRawCopyTimeoutNs = 7'200'000'000'000;

// A target mounted and ready for the system configuration.
struct PreparedTarget {
  std::string run_id;
  TargetMounts mounts;
  std::string mapper_path;
  // The mapping when encrypting, else the plan's root partition.
  std::string root_device;
  TargetIdentity identity;  // present only with an explicit boot identity
};

// The checks of a plan before anything is touched, first failure wins:
// names, device paths, passwords and the encryption and Windows flags.
[[nodiscard]] Result<void> check_install_plan(const InstallPlan& plan) noexcept;

// Whether dd's standard error reports a complete copy of `bytes`: exactly
// the records-in, records-out and bytes-copied lines, each ended by a line
// feed, the last one naming `bytes`.
bool dd_copy_complete(std::string_view stderr_text, uint64_t bytes) noexcept;

// Copies the first `bytes` of `source` onto `target` with dd and checks
// dd's report (IncompleteCopy unless it copied exactly that much).
[[nodiscard]] Result<void> copy_raw_image(const InstallerContext& context, std::string_view source,
                                          std::string_view target, uint64_t bytes);

// Clears any earlier retry record, checks the plan and prepares the target
// up to mounted root and ESP; the last report is the begin of the system
// files. On failure nothing stays mounted, mapped or created when the
// clean-up succeeds.
[[nodiscard]] Result<PreparedTarget> prepare_install_target(InstallerContext& context, const InstallPlan& plan,
                                                            const InstallerHooks& hooks);

// After a failed step: releases what `mounts` says is set up (no hooks, no
// cancel flag on any command), logs the recovery and answers `step_error`.
// A failed clean-up makes a recorded boot retry impossible.
Error recover_target(InstallerContext& context, TargetMounts& mounts, Error step_error);

}  // namespace zox
