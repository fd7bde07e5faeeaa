#pragma once
// The requests the screens hand to the backend, and the answer of request
// validation. Every text is a view into the screens' fields for the length of
// the call; a backend that keeps a request makes its own deep copy, and every
// holder of a copy zero-fills the secret texts before it frees them.

#include <cstdint>
#include <optional>
#include <string_view>

#include "installer/model/gpt_region.h"

namespace zox {

enum class NetworkMode : uint8_t { wired = 0, wifi = 1, offline = 2 };

std::string_view network_mode_name(NetworkMode mode) noexcept;

// How the installer is connected. network_id and wifi_passphrase are read only
// for wifi; the passphrase may be empty for an open network.
struct NetworkChoice {
  NetworkMode mode = NetworkMode::wired;
  std::string_view network_id;
  std::string_view wifi_passphrase;  // secret
};

// The argument of BackendInterface.connect_network.
using NetworkRequest = NetworkChoice;

// The boot-default choice of a request and a plan.
enum class BootOrder : uint8_t { zox_first = 0, keep_existing = 1 };

struct InstallRequest {
  NetworkChoice network;
  std::string_view keymap;
  std::string_view timezone;
  std::string_view hostname;
  std::string_view username;
  std::string_view user_password;  // secret
  std::string_view root_password;  // secret
  std::string_view disk_id;
  // Absent: no disk encryption. Present: encrypt the new root with it.
  std::optional<std::string_view> encryption_passphrase;  // secret
  // The chosen partition or gap when installing beside existing partitions.
  std::optional<GptRegion> region;
  uint64_t plan_id = 0;  // the reviewed plan the summary showed; 0 for none
  uint8_t free_space = 0;
  BootOrder boot_order = BootOrder::zox_first;
  uint8_t voice_enabled = 0;
};

// The argument of BackendInterface.review_target; the review keeps the
// options with the plan.
struct ReviewRequest {
  std::string_view disk_id;
  std::optional<GptRegion> region;
  uint8_t free_space = 0;
  uint8_t encrypt = 0;
  BootOrder boot_order = BootOrder::zox_first;
};

enum class ValidationReason : uint8_t {
  invalid_network = 0,
  missing_wifi_password = 1,
  invalid_keymap = 2,
  invalid_timezone = 3,
  missing_hostname = 4,
  missing_username = 5,
  invalid_username = 6,
  missing_user_password = 7,
  missing_root_password = 8,
  invalid_disk = 9,
  missing_encryption_password = 10,
};

inline constexpr size_t kValidationReasonCount = 11;

std::string_view validation_reason_name(ValidationReason reason) noexcept;

// The answer of BackendInterface.validate_request: the first reason that
// applies, or nothing when the request is valid.
using ValidationResult = std::optional<ValidationReason>;

}  // namespace zox
