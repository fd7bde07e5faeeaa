#pragma once
// The one way the screens reach the installation backend: a context and a
// table of twelve operations. The real engine, the worker-thread proxy and the
// demo engine each fill a table; an implementation may leave some of the last
// six slots empty, and every caller tests a slot before it calls it.

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "installer/model/backend_event.h"
#include "installer/model/backend_requests.h"
#include "installer/model/inventory_snapshot.h"

namespace zox {

// Three capability bits; bit 0 says that physical keyboard detection may be
// offered.
inline constexpr uint64_t kBackendFlagKeyboardDetection = 1u << 0;
inline constexpr uint64_t kBackendFlagsAll = 0x7;

struct BackendDescription {
  std::string_view name;  // static
  uint64_t flags = 0;
};

// Where an engine hands every event it queues, at once, on the queuing thread.
struct EventSink {
  void* context = nullptr;
  Result<void> (*push)(void* context, const BackendEvent& event) = nullptr;
  uint8_t present = 0;
};

struct BackendOps {
  BackendDescription (*describe)(void* context);
  InventorySnapshot (*snapshot)(void* context);
  ValidationResult (*validate_request)(void* context, const InstallRequest& request);
  Result<void> (*connect_network)(void* context, const NetworkRequest& request);
  Result<void> (*begin_installation)(void* context, const InstallRequest& request);
  PolledEvent (*poll_event)(void* context);
  void (*reset)(void* context);
  void (*set_event_sink)(void* context, EventSink sink);
  int (*wake_fd)(void* context);
  Result<void> (*start_worker)(void* context);
  Result<void> (*review_target)(void* context, const ReviewRequest& request);
  // The encryption passphrase when the retry needs it (secret).
  Result<void> (*retry_boot_setup)(void* context, std::optional<std::string_view> passphrase);
};

struct BackendInterface {
  void* context = nullptr;
  const BackendOps* ops = nullptr;
};

}  // namespace zox
