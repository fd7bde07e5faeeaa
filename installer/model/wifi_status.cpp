/*
 * Names each WifiStatus by indexing a table kept in enum order.
 */
#include "installer/model/wifi_status.h"

#include <array>

namespace zox {
namespace {

constexpr std::array<std::string_view, 8> kNames = {
    "available",            "no_networks",        "unsupported_only", "iwd_unavailable",
    "hardware_unavailable", "no_powered_station", "scan_timeout",     "failed",
};

}  // namespace

std::string_view wifi_status_name(WifiStatus status) noexcept {
  // Masking to the low three bits keeps any value inside the eight entries.
  return kNames[static_cast<size_t>(status) & 0x7];
}

}  // namespace zox
