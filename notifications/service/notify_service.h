#pragma once
// zox-notifyd: the notification service of a logged-in user. It owns
// org.freedesktop.Notifications on the user bus, keeps at most 32
// notifications in memory, closes them when they expire, and on Jump asks the
// terminal that raised a notification to bring it to the front. One thread,
// no locks: every method runs to completion inside the bus processing step.

#include <systemd/sd-bus.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "notifications/protocol/notify_protocol.h"

namespace zox {

inline constexpr size_t kMaxNotifications = 32;
inline constexpr size_t kMaxActions = 16;
inline constexpr size_t kMaxHints = 16;
// An expire timeout of -1 leaves the choice to the service.
inline constexpr int64_t kDefaultExpireMs = 5000;
// The longest wait on the bus, so an idle service still wakes now and then.
inline constexpr uint64_t kMaxWaitMs = 1000;

struct NotificationRecord {
  std::string owner;    // unique name of the connection that sent Notify
  std::string summary;  // sanitized
  std::string body;     // sanitized
  std::optional<uint64_t> deadline_ms;
  std::optional<NotificationOrigin> origin;
  uint64_t sequence = 0;  // the store's sequence when last stored or replaced
  uint32_t id = 0;
};

struct NotificationStore {
  sd_bus* bus = nullptr;
  std::vector<NotificationRecord> records;  // store order is List order
  uint64_t sequence = 0;
  uint32_t next_id = 1;
  uint64_t jump_counter = 0;
};

// Whole program: start-up, main loop and teardown. Returns the exit status,
// which is always 1 because the service only ends when its bus fails.
int notify_daemon_main() noexcept;

// Serves both interfaces on the service's object with handle_method_call.
[[nodiscard]] Result<void> add_notification_vtables(sd_bus* bus, NotificationStore& store) noexcept;

// The sd-bus object handler: dispatches one call and turns an error into the
// rejection reply, after logging it.
int handle_method_call(sd_bus_message* message, void* userdata, sd_bus_error* error) noexcept;

// Closes every record whose deadline is not later than now, oldest position
// first, with a fresh clock reading after each close.
void close_expired_notifications(NotificationStore& store) noexcept;

// Milliseconds to wait on the bus: up to the nearest deadline, at most 1 s.
uint64_t notification_wait_ms(const NotificationStore& store, uint64_t now_ms) noexcept;

// Next free id: skips 0 and ids in use; after 4294967295 comes 1.
uint32_t allocate_notification_id(NotificationStore& store) noexcept;

std::optional<size_t> find_notification(const NotificationStore& store, uint32_t id) noexcept;

// Removes a record (an unknown id is a success that does nothing), logs the
// close and emits NotificationClosed, then Changed. With a sender, only the
// record's owner may close it (AccessDenied otherwise).
[[nodiscard]] Result<void> close_notification(NotificationStore& store, uint32_t id,
                                              const char* sender, CloseReason reason) noexcept;

void emit_changed(NotificationStore& store) noexcept;

void free_notification_store(NotificationStore& store) noexcept;

}  // namespace zox
