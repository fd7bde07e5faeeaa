#pragma once
// After the configuration, before the boot setup: the live medium's kernel
// image that the boot files will copy, and the proof, command by command,
// that the configuration took effect in the installed system.

#include <string>
#include <string_view>

#include "base/result.h"
#include "installer/install/installer_context.h"
#include "installer/install/target_preparation.h"
#include "installer/model/install_plan.h"

namespace zox {

struct BootSource {
  std::string uki_path;
  std::string uki_sha256;  // 64 lowercase hexadecimal digits
  HardwareProfile profile = HardwareProfile::intel;
};

// The live system's graphics variant and the one kernel image directly below
// the live medium's /boot/EFI/Zox (SourceUkiNotFound without one,
// AmbiguousSourceUki with more or a name it cannot be), with its hash.
[[nodiscard]] Result<BootSource> find_boot_source(const InstallerContext& context);

// Everything the pipeline reads from the live medium, read and checked
// before the target is first written, so that a medium the run could not
// finish with fails while the disk is untouched: the graphics variant, the
// one kernel image and its hash, the machine id, the keys to provision and
// the kernel console options. The first failure's error.
[[nodiscard]] Result<void> check_live_source(const InstallerContext& context);

// Whether `find`'s output names exactly one image directly below
// /boot/EFI/Zox; its path.
[[nodiscard]] Result<std::string> single_source_uki(std::string_view find_output);

// The checks of the configured target, in order; the first that fails ends
// them with its error (CommandFailed for a command that ends unclean).
[[nodiscard]] Result<void> verify_installed_system(const InstallerContext& context, const InstallPlan& plan,
                                                   const PreparedTarget& target, std::string_view live_machine_id,
                                                   HardwareProfile profile);

}  // namespace zox
