#pragma once
// Which firmware boot routes lead to which partitions, and what really lives
// on the EFI system partitions they name: a boot manager, an earlier
// installation of this system, or Windows. Every look into an ESP is a
// read-only mount on a fresh private directory under /run/zox that is
// unmounted and removed again on every path; nothing is ever written to an
// ESP or to the firmware.

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "installer/firmware/boot_policy.h"
#include "installer/firmware/firmware_state.h"
#include "installer/model/disk_entry.h"
#include "installer/model/gpt_region.h"
#include "installer/process/command_runner.h"
#include "installer/storage/repart_json.h"

namespace zox {

inline constexpr std::string_view kWindowsLoader = "\\EFI\\Microsoft\\Boot\\bootmgfw.efi";
inline constexpr int64_t kProbeTimeoutNs = 30'000'000'000;

// How probes reach the system: the runner, and the worker's cancel flag,
// which the clean-up commands never get.
struct ProbeRunner {
  CommandRunner runner;
  const std::atomic<uint8_t>* cancel = nullptr;
};

enum class BootManagerKind : uint8_t { systemd_boot = 0, own_grub = 1, fallback = 2 };

// The boot manager an entry starts, and the partition it starts it from.
struct ManagerRoute {
  uint64_t partition = 0;  // 1-based
  uint64_t start = 0;      // sectors
  uint64_t size = 0;       // sectors
  std::array<char, kPartuuidTextSize> partuuid{};
  BootManagerKind kind = BootManagerKind::systemd_boot;
};

// Runs a command whose output nobody reads: no standard input, 64 KiB caps.
// CommandFailed on a non-zero exit or a signal; the runner's errors.
[[nodiscard]] Result<void> run_review_command(const ProbeRunner& probe, OperationId operation,
                                              std::vector<std::string> argv, int64_t timeout_ns);

// The device of the zero-based partition `index` of the disk at `disk_path`:
// "/dev/sda" 1 -> "/dev/sda2", "/dev/nvme0n1" 0 -> "/dev/nvme0n1p1".
// InvalidIdentity for an empty disk path.
[[nodiscard]] Result<std::string> partition_device_path(std::string_view disk_path, uint64_t index);

// Whether the listed partition lies exactly where the route says, in the
// disk's logical sectors (the listing counts starts in 512-byte units).
bool partition_matches_route(const PartitionEntry& partition, uint64_t sector_size, uint64_t start,
                             uint64_t size, std::string_view partuuid) noexcept;

// The one partition over all disks that the route names, when it lies on the
// disk `disk_id`; null when none, several, or one on another disk matches,
// or when any disk's listing is too incomplete to be sure.
const PartitionEntry* resolve_entry_esp(const HdRoute& route, std::string_view disk_id,
                                        std::span<const DiskEntry> disks);

std::optional<ManagerRoute> boot_manager_of_entry(const FirmwareEntry& entry) noexcept;

// The same partition number, start, size and PARTUUID (without regard to case).
bool same_gpt_region(const ManagerRoute& a, const ManagerRoute& b) noexcept;

// The BootOrder numbers whose routes resolve to a partition of the reviewed
// disk, in BootOrder order, leaving out routes into the partition `area`
// replaces. OutOfMemory.
[[nodiscard]] Result<std::vector<uint16_t>> collect_disk_boot_routes(const FirmwareState& state,
                                                                     std::span<const DiskEntry> disks,
                                                                     std::string_view disk_id,
                                                                     const GptRegion* area);

// The re-read disk is the reviewed one and may still be installed to.
bool disk_still_usable(const DiskEntry& reread, const DiskEntry& reviewed, bool free_space) noexcept;

// Looks into the ESP at `partition` for the loader of entry `number`: true
// when it is there (and no symbolic link), false when it is missing.
// BootManagerProbeFailed when the check answers anything unexpected;
// CommandFailed and the runner's errors after the clean-up.
[[nodiscard]] Result<bool> probe_boot_manager(const ProbeRunner& probe, uint16_t number, std::string_view loader,
                                              std::string_view disk_id, const PartitionEntry& partition);

// Whether `text` is the loader entry this system writes for the replaced
// partition (file-system type "ext4" or "crypto_LUKS" and its UUID), built
// again from its own root, LUKS and console options.
bool is_own_loader_entry(std::string_view text, std::string_view fstype, std::string_view fs_uuid,
                         std::string_view esp_partuuid);

// The firmware entries that boot an earlier installation of this system on
// the partition `area` replaces. Only Canceled and OutOfMemory are errors:
// a candidate that cannot be checked is skipped with a warning.
[[nodiscard]] Result<std::vector<uint16_t>> verify_selected_esp_route(const ProbeRunner& probe,
                                                                      const FirmwareState& state,
                                                                      const DiskEntry& reviewed,
                                                                      std::span<const DiskEntry> disks,
                                                                      const GptRegion& area);

enum class WindowsKind : uint8_t { none = 0, unusable = 1, verified = 2 };

struct WindowsCandidate {
  WindowsKind kind = WindowsKind::none;
  PartitionEntry esp;      // kind verified only
  uint64_t partition = 0;  // the route's partition number
};

// The one Windows loader entry and its ESP on the reviewed disk. Errors only
// from building a device path.
[[nodiscard]] Result<WindowsCandidate> find_windows_candidates(const FirmwareState& state,
                                                               const DiskEntry& reviewed,
                                                               std::span<const DiskEntry> disks,
                                                               const GptRegion* area);

// The FAT volume id of a verified candidate's ESP when blkid still reports it
// and the Windows loader is there; none otherwise. WindowsLoaderCheckFailed
// for an unexpected answer of the check; the commands' errors.
[[nodiscard]] Result<std::optional<std::string>> verify_windows_loader(const ProbeRunner& probe,
                                                                       const WindowsCandidate& candidate);

// A fresh version 4 UUID, lower case.
[[nodiscard]] Result<std::string> random_uuid_text();

}  // namespace zox
