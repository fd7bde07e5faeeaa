#pragma once
// The centre's side of the notification bus: one user-bus connection, the
// last accepted List snapshot and the unique name that sent it. List goes to
// the well-known name; Dismiss and Jump go to the unique name that answered,
// so a request never reaches a service that has not shown us its list. A
// change of the name's owner drops the rows at once.

#include <systemd/sd-bus.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "notifications/centre/notification_list_view.h"

namespace zox {

inline constexpr uint64_t kBusRetryMs = 1000;
inline constexpr uint64_t kListRetryMs = 500;
inline constexpr int kBusMessagesPerIteration = 64;

struct NotifyBusClient {
  sd_bus* bus = nullptr;
  std::vector<SnapshotRow> rows;  // at most 32
  std::string owner;              // empty: none
  uint64_t retry_at = 0;
  bool refresh = true;
  bool invalidated = false;
};

// Opens the user bus when there is none and retry_at has come: 500 ms call
// timeout and the two match rules; sets refresh. A failure releases the
// connection and retries 1000 ms later; nothing is logged.
void connect_notify_bus(NotifyBusClient& client, uint64_t now);

// Processes at most 64 pending messages. A failure is logged, drops the bus,
// marks the rows stale and retries 1000 ms later.
void process_notify_bus(NotifyBusClient& client, uint64_t now);

// One List call; on success the rows and the owner are the reply's.
[[nodiscard]] Result<void> take_snapshot(NotifyBusClient& client);

// Dismiss and Jump on the owner; Disconnected without a bus or owner.
[[nodiscard]] Result<void> dismiss_notification(NotifyBusClient& client, uint32_t id);
[[nodiscard]] Result<void> jump_to_notification(NotifyBusClient& client, uint32_t id);

[[nodiscard]] Result<sd_bus_message*> new_notifications_call(sd_bus* bus, const char* destination,
                                                             const char* member);
// The reply, or the error classify_remote_error gives the failure.
[[nodiscard]] Result<sd_bus_message*> notify_bus_call(sd_bus* bus, sd_bus_message* call,
                                                      uint64_t timeout_usec);
[[nodiscard]] Result<sd_bus_message*> notify_bus_call_default(sd_bus* bus, sd_bus_message* call);

void free_snapshot_rows(NotifyBusClient& client) noexcept;
void close_notify_bus(NotifyBusClient& client) noexcept;

}  // namespace zox
