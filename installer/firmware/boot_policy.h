#pragma once
// The boot decisions of a reviewed plan, and the pure helpers that relate a
// firmware entry to a partition: the HD device paths efibootmgr prints, the
// installed system's own entry, and the boot order the user asked for.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "installer/firmware/firmware_state.h"
#include "installer/model/gpt_partition.h"

namespace zox {

// Filled by the target review; the registration reads it and sets its two
// progress flags, so that a retried boot setup repeats only what is missing.
struct BootPolicy {
  FirmwareState firmware;  // as read during the review
  // BootOrder numbers, in BootOrder order, whose HD route names a partition
  // of the reviewed disk: the existing routes keep_existing keeps in front.
  std::vector<uint16_t> selected_routes;
  // Entries that boot nothing (or an older copy of the system) once the
  // installation is done; removed after the new boot setup is verified.
  std::vector<uint16_t> stale_routes;
  // The lowest number no entry used at review; after a create or a reuse the
  // own entry's number.
  uint16_t boot_number = 0;
  uint8_t keep_existing = 0;  // 1 keep_existing, 0 zox_first
  uint8_t grub_windows = 0;   // 1 GRUB with Windows, 0 systemd-boot directly
  uint8_t entry_ready = 0;    // the own entry exists and was verified
  uint8_t order_ready = 0;    // the order is set and verified
  uint8_t present = 0;        // the review filled the record
  // FAT volume id of the Windows ESP whose loader was verified.
  std::optional<std::string> windows_esp_uuid;
};

inline constexpr std::string_view kOwnLabel = "Zox";
inline constexpr std::string_view kGrubLoader = "\\EFI\\Zox\\grubx64.efi";
inline constexpr std::string_view kSystemdBootLoader = "\\EFI\\systemd\\systemd-bootx64.efi";
inline constexpr std::string_view kFallbackLoader = "\\EFI\\BOOT\\BOOTX64.EFI";

constexpr std::string_view own_loader(bool grub_windows) noexcept {
  return grub_windows ? kGrubLoader : kSystemdBootLoader;
}

// Why an entry is not the own route, in the order they are tested.
enum class RouteMismatch : uint8_t {
  inactive = 0,
  malformed = 1,
  partition = 2,
  scheme = 3,
  partuuid = 4,
  start = 5,
  size = 6,
  loader = 7,
};
std::string_view route_mismatch_name(RouteMismatch reason) noexcept;

// What moved in the firmware that the registration did not ask for.
enum class PreservationFault : uint8_t {
  current = 0,
  next = 1,
  timeout = 2,
  prior_missing = 3,
  prior_changed = 4,
};
std::string_view preservation_fault_name(PreservationFault fault) noexcept;

// Why the clean-up removes an entry.
enum class CleanupReason : uint8_t { duplicate = 0, fallback = 1, removed_target = 2 };
std::string_view cleanup_reason_name(CleanupReason reason) noexcept;

// An entry's HD device path.
struct HdRoute {
  uint64_t partition = 0;  // 1-based partition number
  uint64_t start = 0;      // sectors
  uint64_t size = 0;       // sectors
  std::string_view loader;  // a slice of the entry's text
  std::array<char, 36> partuuid{};  // lower-cased
  uint8_t present = 0;
};

// The HD arguments and the loader path of a device path.
struct DevicePathParts {
  std::string_view hd_arguments;
  std::string_view loader;
};

// "HD(" (any case), the arguments, ")", then "/File(" (any case) with the
// loader up to the next ")", or "/" and at least one more byte that are all
// the loader. Anything else is none.
std::optional<DevicePathParts> split_device_path(std::string_view device_path) noexcept;

// The text after the entry's first tab; none when it has no tab at or after
// its eleventh byte.
std::optional<std::string_view> entry_device_path(const FirmwareEntry& entry) noexcept;

// "0x" or "0X" and one or more hexadecimal digits that fit in 64 bits.
std::optional<uint64_t> parse_prefixed_hex(std::string_view text) noexcept;

// The route of an active entry whose HD arguments are exactly: a decimal
// partition number, "GPT" (any case), UUID text, and start and size as
// prefixed hex. Anything else is a route that is not present.
HdRoute parse_hd_route(const FirmwareEntry& entry) noexcept;

// Four upper-case hexadecimal digits, as boot numbers are written in commands
// and log lines.
void write_boot_number(std::string& out, uint16_t number);

// A boot number written on the stack, to be used as one log piece or argument.
class BootNumberText {
 public:
  explicit BootNumberText(uint16_t number) noexcept;
  operator std::string_view() const noexcept { return {text_, 4}; }

 private:
  char text_[4];
};

// Whether the entry is the installed system's own route on the ESP row with
// the own loader: none, or the first reason it is not. The label is not
// compared.
std::optional<RouteMismatch> match_entry_route(const FirmwareEntry& entry, const GptPartition& esp,
                                               bool grub_windows) noexcept;
bool entry_matches_route(const FirmwareEntry& entry, const GptPartition& esp, bool grub_windows) noexcept;

// Whether the active route runs from the ESP row's partition (number, PARTUUID
// without regard to case, start and size).
bool route_on_partition(const HdRoute& route, const GptPartition& esp) noexcept;

// The canonical device path of the own entry, and the whole entry line
// efibootmgr would print for it, in a buffer of `capacity` bytes; none when
// it does not fit.
std::string own_device_path(const GptPartition& esp, bool grub_windows);
std::optional<std::string> own_entry_text(uint16_t number, const GptPartition& esp, bool grub_windows,
                                          size_t capacity = 256);

// The order the user asked for: the review order without the own number, the
// own number put in front of the selected routes (zox_first) or behind them
// (keep_existing), then what appeared in the current order since the review.
// keep_existing with no selected routes is NoExistingBootDefault.
[[nodiscard]] Result<std::vector<uint16_t>> plan_boot_order(std::span<const uint16_t> review_order,
                                                            std::span<const uint16_t> current_order,
                                                            uint16_t own_number, bool keep_existing,
                                                            std::span<const uint16_t> selected_routes);

}  // namespace zox
