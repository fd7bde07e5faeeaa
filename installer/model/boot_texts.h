#pragma once
// The texts that tie the installed system's boot together: the systemd-boot
// loader entry, loader.conf and the GRUB menu in front of systemd-boot. The
// installation writes them and later hashes them back; the review rebuilds
// the loader entry to recognise an earlier installation, so all three are
// pure and live beside the other target texts.

#include <string>
#include <string_view>

#include "base/result.h"
#include "installer/model/install_plan.h"
#include "installer/model/target_texts.h"

namespace zox {

// loader.conf: boot the Zox entry at once, keep the console mode, no editor.
inline constexpr std::string_view kLoaderConfText =
    "default zox.conf\ntimeout 0\nconsole-mode keep\neditor no\n";

// What the loader entry varies by besides the identity.
struct LoaderEntryOptions {
  // Bit 0 of the installer's software-mode word.
  bool software_mode = false;
  HardwareProfile hardware = HardwareProfile::intel;
  // The live kernel's "console=" tokens, separated by spaces.
  std::string_view console_options;
};

// Tokens at single spaces (runs of spaces give no empty tokens), at least
// one, each "console=" followed by letters, digits or ",._/:-+" (possibly
// none). Otherwise InvalidConsoleOptions. The text goes onto the kernel
// command line unchanged, spaces included, so nothing else may pass.
[[nodiscard]] Result<void> validate_console_options(std::string_view options) noexcept;

// The entry that names the root by file-system UUID (and the LUKS volume
// when encrypted). InvalidBootIdentity when the root UUID, the ESP PARTUUID
// or a present LUKS UUID is not UUID text; the PARTUUID is only checked.
// UUIDs are written as given, upper case included.
[[nodiscard]] Result<std::string> build_loader_entry_uuid(const LoaderEntryOptions& options,
                                                          const TargetIdentity& identity);

// The entry that leaves finding the root to systemd's GPT auto-discovery.
[[nodiscard]] Result<std::string> build_loader_entry_gpt_auto(const LoaderEntryOptions& options);

// The UUID form when the identity is present, the gpt-auto form otherwise.
[[nodiscard]] Result<std::string> build_loader_entry(const LoaderEntryOptions& options,
                                                     const TargetIdentity& identity);

// GRUB's menu: Zox first (chainloading systemd-boot), then Windows found by
// the FAT volume id of its ESP. InvalidBootIdentity when the id is not of
// the form XXXX-XXXX.
[[nodiscard]] Result<std::string> build_grub_config(std::string_view windows_volume_id);

}  // namespace zox
