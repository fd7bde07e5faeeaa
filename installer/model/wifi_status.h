#pragma once
// The state of Wi-Fi that the snapshot carries to the screens.

#include <cstdint>
#include <string_view>

namespace zox {

enum class WifiStatus : uint8_t {
  available = 0,  // at least one network listed
  no_networks = 1,
  unsupported_only = 2,  // nothing listed, at least one unsupported network seen
  iwd_unavailable = 3,
  hardware_unavailable = 4,
  no_powered_station = 5,
  scan_timeout = 6,
  failed = 7,
};

std::string_view wifi_status_name(WifiStatus status) noexcept;

}  // namespace zox
