#pragma once
// The boot loader files of the installed system: systemd-boot (and GRUB in
// front of it when Windows shares the disk), the live medium's unified
// kernel image, the provisioning SSH keys the medium may carry, and the
// loader entry, loader.conf and grub.cfg. configure_boot writes them;
// verify_boot_files proves each one by its hash. The firmware's boot entries
// are registered elsewhere.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "installer/install/installer_context.h"
#include "installer/model/install_plan.h"
#include "installer/model/target_texts.h"

namespace zox {

// Where the medium keeps the keys to carry over, and the limits they are
// read and checked within.
inline constexpr std::string_view kProvisioningKeysPath = "/boot/provision/authorized_keys";
inline constexpr size_t kProvisioningFileMax = 65536;
inline constexpr size_t kProvisioningLineMax = 16384;
inline constexpr size_t kProvisioningKeysMax = 64;

// What configure_boot and verify_boot_files share.
struct BootFilesTarget {
  std::string_view root_directory;  // the installed root, mounted
  std::string_view esp_directory;   // its ESP, mounted at the root's /boot
  HardwareProfile hardware = HardwareProfile::intel;
  // Present: the loader entry names the root by UUID; else gpt-auto.
  const TargetIdentity* identity = nullptr;
  // GRUB chainloading systemd-boot, with a Windows entry.
  bool grub = false;
};

// Installs systemd-boot (and GRUB with `target.grub`), copies the kernel
// image from `source_uki` and checks the copy by hash, carries over the
// medium's provisioning keys, and writes the loader entry, loader.conf and
// grub.cfg. With `foreign_esp_write_forbidden` nothing runs
// (ForeignEspWriteForbidden). A failing step returns at once and leaves what
// was written; the caller's recovery decides what follows.
[[nodiscard]] Result<void> configure_boot(const InstallerContext& context, const BootFilesTarget& target,
                                          std::string_view source_uki, bool foreign_esp_write_forbidden,
                                          std::optional<std::string_view> windows_volume_id);

// Hashes every boot file against what configure_boot was to write, stopping
// at the first difference: the kernel image against `uki_sha256`
// (UkiVerificationFailed), systemd-boot against the root's copy, the loader
// entry, loader.conf and, with GRUB, grub.cfg built from the Windows id in
// the context's retry record (BootVerificationFailed; MissingWindowsIdentity
// without one).
[[nodiscard]] Result<void> verify_boot_files(const InstallerContext& context, const BootFilesTarget& target,
                                             std::string_view uki_sha256);

// Checks an authorized_keys text: every line that is neither blank nor a
// comment holds a known key type and a base64 key (InvalidKey) within
// kProvisioningLineMax bytes (LineTooLong); 1 to kProvisioningKeysMax keys
// (NoKeys, TooManyKeys). Returns the number of keys.
[[nodiscard]] Result<size_t> check_authorized_keys(std::string_view text);

// The live medium's authorized keys that the boot files carry into the ESP,
// after proving the file regular and no link and checking its keys; nothing
// when the medium has no key file. ProvisioningProbeFailed,
// UnsafeProvisioningSource, FileTooLarge or the check's errors.
[[nodiscard]] Result<std::optional<std::string>> read_provisioning_source(const InstallerContext& context);

}  // namespace zox
