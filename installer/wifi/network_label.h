#pragma once
// The security kinds iwd reports and the printable label of a network. A
// network name is any 1 to 32 bytes, so the label escapes control bytes,
// invisible code points and invalid UTF-8 before the user sees it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zox {

enum class WifiSecurity : uint8_t { open = 0, psk = 1, wep = 2, ieee8021x = 3 };

// iwd's "Type" text; exact and case-sensitive.
std::optional<WifiSecurity> parse_wifi_security(std::string_view text) noexcept;
// The word hashed into a network's id.
std::string_view wifi_security_id_word(WifiSecurity security) noexcept;
std::string_view wifi_security_label(WifiSecurity security) noexcept;
// Only open and psk networks can be joined.
constexpr bool wifi_security_listed(WifiSecurity security) noexcept {
  return security == WifiSecurity::open || security == WifiSecurity::psk;
}

inline constexpr size_t kMaxNetworkLabelSize = 192;

// "<sanitised SSID> - <security> - <signal / 100> dBm"; LabelTooLong beyond
// 192 bytes (the caps on the SSID part keep it shorter).
[[nodiscard]] Result<std::string> format_network_label(std::string_view ssid, WifiSecurity security,
                                                       int16_t signal);

}  // namespace zox
