#pragma once
// The middle of an installation: with the copied live image mounted, turn it
// into one installed system. Its identity (machine id, seed, host keys) goes,
// the first-boot settings are written, the chosen Wi-Fi profile is copied,
// the image's "zox" account becomes the user's, the policy files are written,
// the units are switched and the live-only programs are deleted.

#include <array>
#include <string>
#include <string_view>

#include "base/result.h"
#include "installer/install/installer_context.h"
#include "installer/install/target_preparation.h"
#include "installer/model/install_plan.h"

namespace zox {

struct UnitSwitch {
  std::string_view unit;
  bool enable = false;
};

// The units of the installed system, in the order they are switched. The
// first console belongs to the kiosk, the second to the console autologin.
inline constexpr std::array<UnitSwitch, 13> kInstalledUnits = {{
    {"zox-installer.service", false},
    {"zox-ci-report.service", false},
    {"zox-kiosk.service", true},
    {"zox-import-authorized-keys.service", true},
    {"sshd.service", true},
    {"zox-sshd-keygen.service", true},
    {"zox-pacman-keyring.service", true},
    {"systemd-networkd.service", true},
    {"systemd-resolved.service", true},
    {"iwd.service", true},
    {"seatd.service", true},
    {"getty@tty2.service", true},
    {"getty@tty1.service", false},
}};

// Files the live image carries that belong to the live medium alone.
inline constexpr std::array<std::string_view, 27> kLivePayload = {
    "/usr/bin/zox-installer",
    "/usr/lib/zox/installer-log",
    "/usr/lib/zox/ci-boot-report",
    "/usr/lib/zox/installer-media-session",
    "/usr/lib/zox/usb-handoff",
    "/usr/lib/zox/usb-release",
    "/usr/lib/zox/usb-shutdown",
    "/usr/lib/zox/usb-shutdown.conf",
    "/usr/lib/initcpio/install/zox-usb-shutdown",
    "/etc/pacman.d/hooks/90-mkinitcpio-install.hook",
    "/usr/lib/zox/loader/zox-live.conf",
    "/usr/lib/zox/loader/zox-installed.conf",
    "/usr/lib/zox/loader/loader.conf",
    "/usr/lib/sysusers.d/zox.conf",
    "/usr/lib/tmpfiles.d/zox.conf",
    "/etc/zox/installer-soundtrack.sha256",
    "/etc/ssh/sshd_config.d/20-zox.conf",
    "/etc/sudoers.d/10-wheel",
    "/etc/sudoers.d/20-zox-support",
    "/etc/systemd/system/zox-ci-report.service",
    "/etc/systemd/system/zox-installer.service",
    "/etc/systemd/system/zox-installer.target",
    "/etc/systemd/system/multi-user.target.wants/zox-ci-report.service",
    "/etc/systemd/system/graphical.target.wants/zox-ci-report.service",
    "/etc/systemd/system/graphical.target.wants/zox-installer.service",
    "/etc/systemd/system/zox-installer.target.wants/zox-installer.service",
    "/usr/lib/systemd/system-preset/90-zox.preset",
};

inline constexpr std::string_view kSudoersPath = "/etc/sudoers.d/10-zox-wheel";
inline constexpr std::string_view kSudoersText = "%wheel ALL=(ALL:ALL) ALL\n";
inline constexpr std::string_view kSshdDropinPath = "/etc/ssh/sshd_config.d/10-zox-installed.conf";
inline constexpr std::string_view kFstabComment =
    "# Zox uses GPT auto-discovery for root and the EFI system partition.\n";

// The SSH daemon's settings for the installed system: keys only, and only
// for the user.
[[nodiscard]] Result<std::string> sshd_dropin_text(std::string_view user_name);

// What /etc/fstab holds after the installation.
[[nodiscard]] Result<std::string> installed_fstab_text(const TargetIdentity& identity);

// The first line of the live system's /etc/machine-id, which the installed
// system must not share.
[[nodiscard]] Result<std::string> read_live_machine_id(const InstallerContext& context);

// Configures the mounted target (work item system_files is running when it
// starts; boot is running when it returns). Answers the live system's
// machine id, which the verification compares with the target's.
[[nodiscard]] Result<std::string> configure_target_system(InstallerContext& context, const InstallPlan& plan,
                                                          const PreparedTarget& target,
                                                          const InstallerHooks& hooks);

}  // namespace zox
