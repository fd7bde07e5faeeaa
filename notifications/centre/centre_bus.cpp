/*
 * Keeps the centre's user-bus connection and its copy of the notification list. connect_notify_bus
 * opens the bus with two match rules whose callbacks only set the client's refresh and invalidated
 * flags, and process_notify_bus dispatches pending messages and drops the bus on error.
 * take_snapshot sends List to the well-known name, and read_snapshot replaces the rows and the
 * owner with the checked reply. Dismiss and Jump go through call_on_owner to that recorded unique
 * name. The caller must act on the flags between calls: invalidated clears the rows, and refresh
 * asks for another take_snapshot.
 */
#include "notifications/centre/centre_bus.h"

#include <algorithm>
#include <memory>
#include <string_view>

#include "notifications/centre/centre_log.h"
#include "notifications/protocol/notify_protocol.h"

namespace zox {
namespace {

// Match rule for the Changed signal; its callback only sets refresh, so the list is re-read on the
// caller's next pass.
constexpr const char* kChangedMatch =
    "type='signal',sender='org.freedesktop.Notifications',path='/org/freedesktop/Notifications',"
    "interface='org.zox.Notifications',member='Changed'";
// The arg0 filter limits this to owner changes of the notifications name: it gains, loses or swaps
// its owner.
constexpr const char* kOwnerMatch =
    "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
    "member='NameOwnerChanged',arg0='org.freedesktop.Notifications'";

// Deleter so each call or reply message is unreffed once when its MessagePtr goes away, including
// on every early return through TRY.
struct MessageUnref {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

// Runs inside sd_bus_process; userdata is the client passed to sd_bus_add_match, so the client
// must outlive the bus.
int on_changed(sd_bus_message*, void* userdata, sd_bus_error*) {
  static_cast<NotifyBusClient*>(userdata)->refresh = true;
  return 0;
}

// Setting invalidated as well makes the loop clear rows and owner before re-listing, so
// call_on_owner cannot reach the old owner meanwhile.
int on_name_owner_changed(sd_bus_message*, void* userdata, sd_bus_error*) {
  auto* client = static_cast<NotifyBusClient*>(userdata);
  client->refresh = true;
  client->invalidated = true;
  return 0;
}

// Nulling bus makes a second call a no-op and lets connect_notify_bus open a new connection.
void release_bus(NotifyBusClient& client) noexcept {
  if (client.bus == nullptr) return;
  sd_bus_flush(client.bus);
  sd_bus_close(client.bus);
  sd_bus_unref(client.bus);
  client.bus = nullptr;
}

// Reads one (ussb) struct: id, summary, body, jumpable. Length limits are checked on the raw
// strings before sanitizing. A sanitize failure becomes InvalidArgument unless it was OutOfMemory,
// which keeps its own code.
Result<SnapshotRow> read_snapshot_row(sd_bus_message* reply) {
  if (sd_bus_message_enter_container(reply, 'r', "ussb") <= 0) return fail(Error::InvalidArgument);
  SnapshotRow row;
  if (sd_bus_message_read_basic(reply, 'u', &row.id) < 0) return fail(Error::InvalidArgument);
  std::string_view summary = TRY(read_string_arg(reply));
  std::string_view body = TRY(read_string_arg(reply));
  int jumpable = 0;
  // The D-Bus boolean is read into an int; any nonzero value counts as true.
  if (sd_bus_message_read_basic(reply, 'b', &jumpable) < 0) return fail(Error::InvalidArgument);
  if (sd_bus_message_exit_container(reply) < 0) return fail(Error::InvalidArgument);
  if (!check_string_arg(summary, kSummaryLimit) || !check_string_arg(body, kBodyLimit)) {
    return fail(Error::InvalidArgument);
  }
  auto clean_summary = sanitize_display_text(summary);
  auto clean_body = sanitize_display_text(body);
  if (!clean_summary || !clean_body) {
    const Error error = !clean_summary ? clean_summary.error() : clean_body.error();
    return fail(error == Error::OutOfMemory ? error : Error::InvalidArgument);
  }
  row.summary = std::move(*clean_summary);
  row.body = std::move(*clean_body);
  row.jumpable = jumpable != 0;
  return row;
}

Result<void> read_snapshot(NotifyBusClient& client, sd_bus_message* reply) {
  // The signature is checked before anything is cleared, so a reply of the wrong shape leaves the
  // previous rows and owner in place. After the clear, a later failure can leave a partial list,
  // which refresh_rows clears.
  if (!sd_bus_message_has_signature(reply, "a(ussb)")) return fail(Error::InvalidArgument);
  free_snapshot_rows(client);
  const char* sender = sd_bus_message_get_sender(reply);
  if (sender == nullptr) return fail(Error::InvalidArgument);
  // The reply's unique sender becomes the target of Dismiss and Jump, tying them to the service
  // that produced these rows.
  client.owner = sender;
  if (sd_bus_message_enter_container(reply, 'a', "(ussb)") <= 0) return fail(Error::InvalidArgument);
  for (;;) {
    if (sd_bus_message_at_end(reply, /* complete= */ 0) > 0) break;
    // Checked before each row is read, so a list of exactly kMaxListedCards entries passes, while
    // one more fails the whole snapshot rather than being cut.
    if (client.rows.size() == kMaxListedCards) return fail(Error::InvalidArgument);
    SnapshotRow row = TRY(read_snapshot_row(reply));
    const bool repeated = std::any_of(client.rows.begin(), client.rows.end(),
                                      [&](const SnapshotRow& seen) { return seen.id == row.id; });
    // A zero or repeated id rejects the whole reply, so every stored id is nonzero and unique.
    if (row.id == 0 || repeated) return fail(Error::InvalidArgument);
    client.rows.push_back(std::move(row));
  }
  if (sd_bus_message_exit_container(reply) < 0) return fail(Error::InvalidArgument);
  return {};
}

// Sends one uint32 id to client.owner, not to the well-known name. With no bus, or no owner
// because there is no snapshot yet or the rows were dropped, it fails with Disconnected and sends
// nothing.
Result<MessagePtr> call_on_owner(NotifyBusClient& client, const char* member, uint32_t id,
                                 uint64_t timeout_usec) {
  if (client.bus == nullptr || client.owner.empty()) return fail(Error::Disconnected);
  // MessagePtr takes ownership at once, so a failed append still frees the call.
  MessagePtr call(TRY(new_notifications_call(client.bus, client.owner.c_str(), member)));
  if (sd_bus_message_append_basic(call.get(), 'u', &id) < 0) return fail(Error::DBusFailed);
  return MessagePtr(TRY(notify_bus_call(client.bus, call.get(), timeout_usec)));
}

}  // namespace

// Does nothing while connected or before retry_at; because retry_at starts at 0, the first call
// tries at once.
void connect_notify_bus(NotifyBusClient& client, uint64_t now) {
  if (client.bus != nullptr || now < client.retry_at) return;
  sd_bus* bus = nullptr;
  // Stops at the first failing step. bus may already be set when a later step fails, so it is
  // closed and unreffed below.
  bool ready = sd_bus_open_user(&bus) >= 0 &&
               sd_bus_set_method_call_timeout(bus, kDefaultCallTimeoutUsec) >= 0 &&
               sd_bus_add_match(bus, nullptr, kChangedMatch, on_changed, &client) >= 0 &&
               sd_bus_add_match(bus, nullptr, kOwnerMatch, on_name_owner_changed, &client) >= 0;
  if (!ready) {
    if (bus != nullptr) {
      sd_bus_close(bus);
      sd_bus_unref(bus);
    }
    client.retry_at = now + kBusRetryMs;
    return;
  }
  client.bus = bus;
  // Set so the first pass after connecting lists at once.
  client.refresh = true;
}

void process_notify_bus(NotifyBusClient& client, uint64_t now) {
  if (client.bus == nullptr) return;
  // The bound keeps a flood of signals from holding up drawing and input. A zero result means
  // nothing is left; a positive one means a message was handled and more may wait.
  for (int i = 0; i < kBusMessagesPerIteration; ++i) {
    const int r = sd_bus_process(client.bus, nullptr);
    if (r == 0) return;
    // A negative result means the connection is gone. The bus is dropped, invalidated makes the
    // loop clear rows, and retry_at delays the next connect_notify_bus.
    if (r < 0) {
      centre_log(kCentreWarning, {"bus result=disconnected code=", std::to_string(r)});
      release_bus(client);
      client.invalidated = true;
      client.retry_at = now + kBusRetryMs;
      return;
    }
  }
}

Result<sd_bus_message*> new_notifications_call(sd_bus* bus, const char* destination,
                                               const char* member) {
  sd_bus_message* call = nullptr;
  if (sd_bus_message_new_method_call(bus, &call, destination, kNotificationsPath,
                                     kPrivateInterface, member) < 0) {
    return fail(Error::DBusFailed);
  }
  return call;
}

Result<sd_bus_message*> notify_bus_call(sd_bus* bus, sd_bus_message* call, uint64_t timeout_usec) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  // On failure the error is classified before sd_bus_error_free releases it; on success the caller
  // owns the reply.
  if (sd_bus_call(bus, call, timeout_usec, &error, &reply) < 0) {
    const Error classified = classify_remote_error(&error);
    sd_bus_error_free(&error);
    return fail(classified);
  }
  return reply;
}

Result<sd_bus_message*> notify_bus_call_default(sd_bus* bus, sd_bus_message* call) {
  return notify_bus_call(bus, call, kDefaultCallTimeoutUsec);
}

Result<void> take_snapshot(NotifyBusClient& client) {
  if (client.bus == nullptr) return fail(Error::Disconnected);
  // List goes to the well-known name; whichever unique name answers becomes the owner in
  // read_snapshot.
  MessagePtr call(TRY(new_notifications_call(client.bus, kNotificationsBusName, "List")));
  MessagePtr reply(TRY(notify_bus_call_default(client.bus, call.get())));
  // When invalidated is already set, the reply is not stored. OwnerChanged is returned and the
  // flag is left for the loop to clear the rows.
  if (client.invalidated) return fail(Error::OwnerChanged);
  return read_snapshot(client, reply.get());
}

Result<void> dismiss_notification(NotifyBusClient& client, uint32_t id) {
  // The reply is released at once. refresh makes the loop re-list, so a dismissed row goes only
  // when the service's list drops it.
  TRY(call_on_owner(client, "Dismiss", id, kDefaultCallTimeoutUsec));
  client.refresh = true;
  return {};
}

Result<void> jump_to_notification(NotifyBusClient& client, uint32_t id) {
  MessagePtr reply = TRY(call_on_owner(client, "Jump", id, kCentreJumpTimeoutUsec));
  // The reply must be a single string. A wrong signature gives Failed, while length and sanitize
  // errors keep their own codes.
  if (!sd_bus_message_has_signature(reply.get(), "s")) return fail(Error::Failed);
  std::string_view text = TRY(read_string_arg(reply.get()));
  TRY(check_string_arg(text, kJumpReplyLimit));
  // The focused terminal's answer is checked like any peer text, then let go:
  // nothing shows it.
  TRY(sanitize_display_text(text));
  return {};
}

void free_snapshot_rows(NotifyBusClient& client) noexcept {
  client.rows.clear();
  // Clearing owner too means no Dismiss or Jump can be sent until a new snapshot is accepted.
  client.owner.clear();
}

void close_notify_bus(NotifyBusClient& client) noexcept {
  free_snapshot_rows(client);
  // Releases the rows' storage as well before the bus is closed.
  client.rows.shrink_to_fit();
  release_bus(client);
}

}  // namespace zox
