#pragma once
// Private copies of the screens' requests. A request arrives as views into
// the screens' text fields, which the screens may edit or wipe as soon as the
// call returns, so whoever keeps a request copies every text first. Secrets
// are held as Secret and are zero-filled whenever a copy goes away, on every
// path.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/secret.h"
#include "installer/model/backend_requests.h"

namespace zox {

// Makes the copies; a test may make it refuse, as an exhausted allocator
// would. Every refusal or allocation failure is OutOfMemory.
class TextCopier {
 public:
  // Called before every copy; true refuses it.
  std::function<bool()> refuse;

  [[nodiscard]] Result<std::string> text(std::string_view text) const;
  [[nodiscard]] Result<Secret> secret(std::string_view text) const;
};

struct OwnedNetworkChoice {
  NetworkMode mode = NetworkMode::wired;
  std::string network_id;  // copied for wifi only
  Secret wifi_passphrase;  // copied for wifi only

  NetworkChoice view() const noexcept;
};

struct OwnedInstallRequest {
  OwnedNetworkChoice network;
  std::string keymap;
  std::string timezone;
  std::string hostname;
  std::string username;
  Secret user_password;
  Secret root_password;
  std::string disk_id;
  std::optional<Secret> encryption_passphrase;
  std::optional<GptRegion> region;
  uint64_t plan_id = 0;
  uint8_t free_space = 0;
  BootOrder boot_order = BootOrder::zox_first;
  uint8_t voice_enabled = 0;

  InstallRequest view() const noexcept;
};

struct OwnedReviewRequest {
  std::string disk_id;
  ReviewRequest options;  // its disk_id view is left empty

  ReviewRequest view() const noexcept;
};

[[nodiscard]] Result<OwnedNetworkChoice> copy_network_choice(const TextCopier& copier, const NetworkChoice& choice);
[[nodiscard]] Result<OwnedInstallRequest> copy_install_request(const TextCopier& copier, const InstallRequest& request);
[[nodiscard]] Result<OwnedReviewRequest> copy_review_request(const TextCopier& copier, const ReviewRequest& request);

}  // namespace zox
