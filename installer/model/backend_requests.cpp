/*
 * Turns network modes and validation reasons into fixed names, and answers "unknown" for a value
 * outside the enum.
 */
#include "installer/model/backend_requests.h"

#include <array>

namespace zox {
namespace {

// Indexed by the ValidationReason value, so the order must match the enum, from invalid_network at
// 0 to missing_encryption_password at 10.
constexpr std::array<std::string_view, kValidationReasonCount> kReasonNames = {
    "invalid_network",       "missing_wifi_password", "invalid_keymap",
    "invalid_timezone",      "missing_hostname",      "missing_username",
    "invalid_username",      "missing_user_password", "missing_root_password",
    "invalid_disk",          "missing_encryption_password",
};

}  // namespace

std::string_view network_mode_name(NetworkMode mode) noexcept {
  switch (mode) {
    case NetworkMode::wired: return "wired";
    case NetworkMode::wifi: return "wifi";
    case NetworkMode::offline: return "offline";
  }
  // Reached only for a value cast from outside the three enumerators.
  return "unknown";
}

std::string_view validation_reason_name(ValidationReason reason) noexcept {
  auto index = static_cast<size_t>(reason);
  return index < kReasonNames.size() ? kReasonNames[index] : "unknown";
}

}  // namespace zox
