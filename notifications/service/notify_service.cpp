/*
 * Runs the notification daemon on the user bus. A single object handler at the notifications path
 * receives every method call and dispatches it through a member table to a handler. Handlers read
 * their arguments in signature order and validate them before they change the NotificationStore.
 * The store holds the bus, the records, the id, sequence and jump counters, and reaches every
 * handler as the object's userdata. Jump resolves a record's origin and forwards a blocking call
 * to that terminal's Source object, while the main loop expires due records, processes queued
 * messages and waits until the next deadline.
 */
#include "notifications/service/notify_service.h"

#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string_view>

#include "base/clock.h"
#include "notifications/service/service_log.h"

namespace zox {
namespace {

using MethodHandler = Result<int> (*)(NotificationStore& store, sd_bus_message* message,
                                      const char* sender);

// On success a handler's value is what handle_method_call returns to sd-bus; an error becomes a
// rejection reply. needs_sender makes dispatch refuse a call that has no sender before the handler
// runs.
struct MethodEntry {
  const char* interface;
  const char* member;
  bool needs_sender;
  MethodHandler handler;
};

// Declared here because the table is defined at the end of the file, after the handlers it points
// to.
std::span<const MethodEntry> method_table() noexcept;

// Drops one message reference when its owner goes out of scope, so every early return below
// releases the messages it created.
struct BusMessageUnref {
  void operator()(sd_bus_message* message) const noexcept { sd_bus_message_unref(message); }
};
using BusMessagePtr = std::unique_ptr<sd_bus_message, BusMessageUnref>;

// The object answers introspection itself because it is served by one handler
// rather than by vtables; the interfaces publish no argument names.
constexpr const char* kIntrospection =
    "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
    " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
    "<node>\n"
    " <interface name=\"org.freedesktop.DBus.Peer\">\n"
    "  <method name=\"Ping\"/>\n"
    "  <method name=\"GetMachineId\"><arg type=\"s\" direction=\"out\"/></method>\n"
    " </interface>\n"
    " <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
    "  <method name=\"Introspect\"><arg type=\"s\" direction=\"out\"/></method>\n"
    " </interface>\n"
    " <interface name=\"org.freedesktop.Notifications\">\n"
    "  <method name=\"GetCapabilities\"><arg type=\"as\" direction=\"out\"/></method>\n"
    "  <method name=\"GetServerInformation\">"
    "<arg type=\"s\" direction=\"out\"/><arg type=\"s\" direction=\"out\"/>"
    "<arg type=\"s\" direction=\"out\"/><arg type=\"s\" direction=\"out\"/></method>\n"
    "  <method name=\"Notify\">"
    "<arg type=\"s\" direction=\"in\"/><arg type=\"u\" direction=\"in\"/>"
    "<arg type=\"s\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/>"
    "<arg type=\"s\" direction=\"in\"/><arg type=\"as\" direction=\"in\"/>"
    "<arg type=\"a{sv}\" direction=\"in\"/><arg type=\"i\" direction=\"in\"/>"
    "<arg type=\"u\" direction=\"out\"/></method>\n"
    "  <method name=\"CloseNotification\"><arg type=\"u\" direction=\"in\"/></method>\n"
    "  <signal name=\"NotificationClosed\"><arg type=\"u\"/><arg type=\"u\"/></signal>\n"
    " </interface>\n"
    " <interface name=\"org.zox.Notifications\">\n"
    "  <method name=\"List\"><arg type=\"a(ussb)\" direction=\"out\"/></method>\n"
    "  <method name=\"Dismiss\"><arg type=\"u\" direction=\"in\"/></method>\n"
    "  <method name=\"Jump\"><arg type=\"u\" direction=\"in\"/>"
    "<arg type=\"s\" direction=\"out\"/></method>\n"
    "  <signal name=\"Changed\"/>\n"
    " </interface>\n"
    "</node>\n";

// The next "u" argument; a missing or mistyped argument is InvalidArgument.
Result<uint32_t> read_u32_arg(sd_bus_message* message) noexcept {
  // Anything but a positive return, the end of the arguments included, becomes InvalidArgument.
  uint32_t value = 0;
  if (sd_bus_message_read_basic(message, 'u', &value) <= 0) return fail(Error::InvalidArgument);
  return value;
}

Result<int32_t> read_i32_arg(sd_bus_message* message) noexcept {
  int32_t value = 0;
  if (sd_bus_message_read_basic(message, 'i', &value) <= 0) return fail(Error::InvalidArgument);
  return value;
}

// A call that carries more arguments than its member takes is mistyped too.
Result<void> expect_no_more_args(sd_bus_message* message) noexcept {
  // With complete=true this succeeds only once the whole message, not just the current container,
  // has been read, so a trailing extra argument rejects the call.
  if (sd_bus_message_at_end(message, /* complete= */ true) <= 0) return fail(Error::InvalidArgument);
  return {};
}

// Turns an sd-bus send result into a handler result: a negative value is DBusFailed, and any other
// value passes through to sd-bus.
Result<int> reply_status(int r) noexcept {
  if (r < 0) return fail(Error::DBusFailed);
  return r;
}

// Actions are checked and counted but not kept: notifications here have no
// actions that could be invoked.
Result<void> read_actions(sd_bus_message* message) noexcept {
  // Each action is read and checked, and a read returning 0 marks the end of the array. Actions
  // come as identifier and label pairs, so an odd count is refused, as is anything over
  // kMaxActions strings.
  if (sd_bus_message_enter_container(message, 'a', "s") <= 0) return fail(Error::InvalidArgument);
  size_t count = 0;
  for (;;) {
    const char* action = nullptr;
    int r = sd_bus_message_read_basic(message, 's', &action);
    if (r < 0) return fail(Error::InvalidArgument);
    if (r == 0) break;
    if (++count > kMaxActions) return fail(Error::InvalidArgument);
    TRY(check_string_arg(action, kActionLimit));
  }
  if (sd_bus_message_exit_container(message) < 0) return fail(Error::InvalidArgument);
  if (count % 2 != 0) return fail(Error::InvalidArgument);
  return {};
}

// associated means one well-formed origin hint; missing means no origin hint; invalid means an
// origin hint that was malformed, not a string, or repeated.
enum class OriginState { associated, missing, invalid };

std::string_view origin_state_name(OriginState state) noexcept {
  switch (state) {
    case OriginState::associated:
      return "associated";
    case OriginState::missing:
      return "missing";
    case OriginState::invalid:
      return "invalid";
  }
  return "invalid";
}

struct HintOutcome {
  std::optional<NotificationOrigin> origin;
  OriginState state = OriginState::missing;
};

// Reads the a{sv} hints; hints other than the origin are checked but never kept. An unusable
// origin does not reject the notification; it only leaves the record without an origin. For
// example, two x-zox-origin entries, even both valid, give invalid and drop the origin stored from
// the first.
Result<HintOutcome> read_hints(sd_bus_message* message) noexcept {
  if (sd_bus_message_enter_container(message, 'a', "{sv}") <= 0)
    return fail(Error::InvalidArgument);
  HintOutcome outcome;
  bool seen_origin = false;
  bool origin_invalid = false;
  size_t count = 0;
  for (;;) {
    int r = sd_bus_message_enter_container(message, 'e', "sv");
    if (r < 0) return fail(Error::InvalidArgument);
    if (r == 0) break;
    if (++count > kMaxHints) return fail(Error::InvalidArgument);
    std::string_view key = TRY(read_string_arg(message));
    TRY(check_string_arg(key, kHintKeyLimit));
    bool is_origin = key == kOriginHintKey;
    char type = 0;
    const char* contents = nullptr;
    // Peeks at the value first so that a variant of another type can be skipped whole rather than
    // failing a string read.
    if (sd_bus_message_peek_type(message, &type, &contents) <= 0 || type != 'v' || !contents)
      return fail(Error::InvalidArgument);
    // A value that is not a string is skipped unread; for the origin key, that alone makes the
    // origin invalid.
    if (std::strcmp(contents, "s") != 0) {
      if (sd_bus_message_skip(message, "v") < 0) return fail(Error::InvalidArgument);
      if (is_origin) origin_invalid = true;
    } else {
      if (sd_bus_message_enter_container(message, 'v', "s") <= 0)
        return fail(Error::InvalidArgument);
      std::string_view value = TRY(read_string_arg(message));
      if (sd_bus_message_exit_container(message) < 0) return fail(Error::InvalidArgument);
      if (!is_origin) {
        TRY(check_string_arg(value, kHintValueLimit));
      } else if (seen_origin) {
        origin_invalid = true;
      } else if (auto origin = parse_origin(value)) {
        outcome.origin = *origin;
      } else {
        origin_invalid = true;
      }
    }
    // Set after the value is handled, so the first origin hint is parsed and any later one marks
    // the origin invalid.
    if (is_origin) seen_origin = true;
    if (sd_bus_message_exit_container(message) < 0) return fail(Error::InvalidArgument);
  }
  if (sd_bus_message_exit_container(message) < 0) return fail(Error::InvalidArgument);
  // invalid wins over a parsed origin, so no record keeps an origin when any origin hint was
  // wrong.
  if (origin_invalid) {
    outcome.origin.reset();
    outcome.state = OriginState::invalid;
  } else if (outcome.origin) {
    outcome.state = OriginState::associated;
  }
  return outcome;
}

void emit_notification_closed(NotificationStore& store, uint32_t id, CloseReason reason) noexcept {
  // A signal that cannot be sent is no reason to keep a closed notification.
  (void)sd_bus_emit_signal(store.bus, kNotificationsPath, kStandardInterface, "NotificationClosed",
                           "uu", id, static_cast<uint32_t>(reason));
}

// Replies with a single capability, "body". sd_bus_send with a null bus sends on the message's own
// bus.
Result<int> handle_get_capabilities(NotificationStore&, sd_bus_message* message, const char*) {
  TRY(expect_no_more_args(message));
  BusMessagePtr reply;
  sd_bus_message* raw = nullptr;
  if (sd_bus_message_new_method_return(message, &raw) < 0) return fail(Error::DBusFailed);
  reply.reset(raw);
  if (sd_bus_message_append(raw, "as", 1, "body") < 0) return fail(Error::DBusFailed);
  return reply_status(sd_bus_send(nullptr, raw, nullptr));
}

Result<int> handle_get_server_information(NotificationStore&, sd_bus_message* message,
                                          const char*) {
  TRY(expect_no_more_args(message));
  // The four strings are the server name, the vendor, the version and the specification version,
  // in the order the Notifications specification gives them.
  return reply_status(
      sd_bus_reply_method_return(message, "ssss", "Zox Notifications", "Zox", "0.1", "1.2"));
}

// Arguments are read in Notify's signature order (s u s s s as a{sv} i), and every check runs
// before the store changes, so a rejected call leaves the store untouched.
Result<int> handle_notify(NotificationStore& store, sd_bus_message* message, const char* sender) {
  std::string_view app_name = TRY(read_string_arg(message));
  uint32_t replaces_id = TRY(read_u32_arg(message));
  std::string_view app_icon = TRY(read_string_arg(message));
  std::string_view summary = TRY(read_string_arg(message));
  std::string_view body = TRY(read_string_arg(message));
  TRY(check_string_arg(app_name, kAppNameLimit));
  TRY(check_string_arg(app_icon, kAppIconLimit));
  TRY(check_string_arg(summary, kSummaryLimit));
  TRY(check_string_arg(body, kBodyLimit));
  TRY(read_actions(message));
  HintOutcome hints = TRY(read_hints(message));
  int32_t expire_timeout = TRY(read_i32_arg(message));
  uint64_t now = monotonic_ms();
  TRY(expect_no_more_args(message));

  // The sender's unique name becomes the owner, the only connection allowed to replace or close
  // the record; needs_sender guarantees it is not null. An expire timeout below -1 is refused.
  std::string_view owner = sender;
  if (owner.empty() || owner.size() > 255 || expire_timeout < -1)
    return fail(Error::InvalidArgument);

  std::optional<size_t> replaced;
  // A replaces_id that names no record is not an error: the call stores a new notification under a
  // new id, subject to the capacity limit.
  if (replaces_id != 0) replaced = find_notification(store, replaces_id);
  if (replaced) {
    if (store.records[*replaced].owner != owner) return fail(Error::AccessDenied);
  } else if (store.records.size() >= kMaxNotifications) {
    return fail(Error::LimitsExceeded);
  }

  NotificationRecord fresh;
  try {
    fresh.owner.assign(owner);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  fresh.summary = TRY(sanitize_display_text(summary));
  fresh.body = TRY(sanitize_display_text(body));
  fresh.origin = hints.origin;
  // -1 takes the default lifetime and a positive value counts milliseconds from now. 0 leaves
  // deadline_ms empty, so the record never expires. For example, 5000 at now 1000 gives a deadline
  // of 6000.
  if (expire_timeout == -1) {
    fresh.deadline_ms = now + kDefaultExpireMs;
  } else if (expire_timeout > 0) {
    fresh.deadline_ms = now + static_cast<uint64_t>(expire_timeout);
  }

  NotificationRecord* record;
  // A replacement keeps the old id and position but overwrites every other field, origin and
  // deadline included.
  if (replaced) {
    record = &store.records[*replaced];
    fresh.id = record->id;
    *record = std::move(fresh);
  } else {
    fresh.id = allocate_notification_id(store);
    // Capacity for every record is reserved at start, so this never allocates.
    store.records.push_back(std::move(fresh));
    record = &store.records.back();
  }
  // Every store or replacement gets a higher sequence, which resolve_jump uses to find the newest
  // record for Jump 0.
  record->sequence = ++store.sequence;

  LogLine line;
  line << "origin stage=receive notification=" << record->id << " replaces=" << replaces_id
       << " owner=" << (record->origin ? record->origin->name() : "none") << " source=0x";
  line << Hex16{record->origin ? record->origin->source_id : 0} << " timeout_ms=" << expire_timeout
       << " result=" << origin_state_name(hints.state);
  service_log(LogLevel::info, line.text());

  // The reply is sent before Changed is emitted, and the reply's send status is the handler's
  // result.
  int r = sd_bus_reply_method_return(message, "u", record->id);
  emit_changed(store);
  return reply_status(r);
}

Result<int> handle_close_notification(NotificationStore& store, sd_bus_message* message,
                                      const char* sender) {
  uint32_t id = TRY(read_u32_arg(message));
  TRY(expect_no_more_args(message));
  // Unlike Dismiss, an unknown id is refused with InvalidArgs here, and passing sender lets only
  // the record's owner close it.
  if (!find_notification(store, id)) return fail(Error::InvalidArgument);
  TRY(close_notification(store, id, sender, CloseReason::closed));
  return reply_status(sd_bus_reply_method_return(message, ""));
}

Result<int> handle_dismiss(NotificationStore& store, sd_bus_message* message, const char*) {
  uint32_t id = TRY(read_u32_arg(message));
  TRY(expect_no_more_args(message));
  // A null sender skips the owner check, so any caller may dismiss; close_notification treats an
  // unknown id as success.
  TRY(close_notification(store, id, nullptr, CloseReason::dismissed));
  return reply_status(sd_bus_reply_method_return(message, ""));
}

Result<int> handle_list(NotificationStore& store, sd_bus_message* message, const char*) {
  TRY(expect_no_more_args(message));
  sd_bus_message* raw = nullptr;
  if (sd_bus_message_new_method_return(message, &raw) < 0) return fail(Error::DBusFailed);
  BusMessagePtr reply(raw);
  if (sd_bus_message_open_container(raw, 'a', "(ussb)") < 0) return fail(Error::DBusFailed);
  // Appends one (id, summary, body, has-origin) entry per record, in store order; summary and body
  // were sanitized when stored.
  for (const NotificationRecord& record : store.records) {
    if (sd_bus_message_append(raw, "(ussb)", record.id, record.summary.c_str(),
                              record.body.c_str(), static_cast<int>(record.origin.has_value())) < 0)
      return fail(Error::DBusFailed);
  }
  if (sd_bus_message_close_container(raw) < 0) return fail(Error::DBusFailed);
  if (sd_bus_send(nullptr, raw, nullptr) < 0) return fail(Error::DBusFailed);
  return 1;
}

// origin points into a store record and stays valid only until the records vector changes.
struct JumpTarget {
  uint32_t id = 0;
  const NotificationOrigin* origin = nullptr;
};

// Finds the record a Jump names: 0 is the most recently stored or replaced
// notification that has a source. `target` keeps the id to log even on failure.
Result<void> resolve_jump(const NotificationStore& store, uint32_t id, JumpTarget& target) {
  // Set before the lookup so that a failed resolve still logs the requested id. On success it
  // becomes the found record's id, which for 0 is the actual id. For example, with a record of
  // sequence 4 without an origin and one of sequence 3 with an origin, 0 resolves to the latter.
  target.id = id;
  const NotificationRecord* found = nullptr;
  if (id == 0) {
    for (const NotificationRecord& record : store.records)
      if (record.origin && (found == nullptr || record.sequence > found->sequence)) found = &record;
    if (found == nullptr) return fail(Error::NoSource);
  } else {
    std::optional<size_t> index = find_notification(store, id);
    if (!index) return fail(Error::NotFound);
    found = &store.records[*index];
    // A known record without an origin gives NoSource, not NotFound.
    if (!found->origin) return fail(Error::NoSource);
  }
  target.id = found->id;
  target.origin = &*found->origin;
  return {};
}

void log_jump_line(LogLevel level, std::string_view stage, const JumpTarget& target,
                   std::string_view correlation, std::string_view result, uint64_t elapsed_ms,
                   std::string_view error) {
  LogLine line;
  line << "jump stage=" << stage << " notification=" << target.id
       << " source=" << (target.origin ? target.origin->name() : "") << "/0x";
  line << Hex16{target.origin ? target.origin->source_id : 0} << " correlation=" << correlation
       << " result=" << result << " elapsed_ms=" << elapsed_ms << " error=" << error;
  service_log(level, line.text());
}

// Copies into std::string for NUL-terminated text, and passes the message through "%s" so it is
// never read as a format.
int reply_jump_failure(sd_bus_message* message, Error error) {
  std::string name(jump_error_name(error));
  std::string text(jump_failure_message(error));
  return sd_bus_reply_method_errorf(message, name.c_str(), "%s", text.c_str());
}

// Asks the terminal named by the origin to focus its surface and returns the
// sanitized text it answered. The call's own timeout bounds how long the
// service stays blocked.
Result<std::string> call_source_jump(NotificationStore& store, const NotificationOrigin& origin,
                                     std::string_view correlation) {
  sd_bus_message* raw = nullptr;
  std::string destination(origin.name());
  std::string correlation_text(correlation);
  // Calls Jump(t source id, s correlation) on the Source object of the origin's unique name.
  if (sd_bus_message_new_method_call(store.bus, &raw, destination.c_str(), kSourcePath,
                                     kSourceInterface, "Jump") < 0)
    return fail(Error::DBusFailed);
  BusMessagePtr call(raw);
  if (sd_bus_message_append(raw, "ts", origin.source_id, correlation_text.c_str()) < 0)
    return fail(Error::DBusFailed);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply_raw = nullptr;
  // Blocks for at most kSourceJumpTimeoutUsec. A failed call's error name is classified like any
  // remote error and the error is freed before returning.
  int r = sd_bus_call(store.bus, raw, kSourceJumpTimeoutUsec, &error, &reply_raw);
  // Wrapped at once so the reply is released on every path; a null reply_raw is harmless because
  // unique_ptr does not call its deleter on null.
  BusMessagePtr reply(reply_raw);
  if (r < 0) {
    Error classified = classify_remote_error(&error);
    sd_bus_error_free(&error);
    return fail(classified);
  }
  // The reply must be exactly one string. Any other signature, or text that is too long, not UTF-8
  // or holds a NUL, becomes Failed rather than the check's own error.
  const char* signature = sd_bus_message_get_signature(reply_raw, /* complete= */ true);
  if (signature == nullptr || std::strcmp(signature, "s") != 0) return fail(Error::Failed);
  auto text = read_string_arg(reply_raw);
  if (!text || !check_string_arg(*text, kJumpReplyLimit)) return fail(Error::Failed);
  return sanitize_display_text(*text);
}

// Every Jump failure, bad arguments included, is answered here with a jump error name and message,
// so it never reaches the generic rejection path; the handler's result is the status of sending
// that reply.
Result<int> handle_jump(NotificationStore& store, sd_bus_message* message, const char*) {
  auto requested = read_u32_arg(message);
  if (!requested || !expect_no_more_args(message))
    return reply_status(reply_jump_failure(message, Error::InvalidArgument));
  uint64_t start = monotonic_ms();
  const char* unique_name = nullptr;
  if (sd_bus_get_unique_name(store.bus, &unique_name) < 0 || unique_name == nullptr)
    return reply_status(reply_jump_failure(message, Error::Failed));
  // Incremented before anything can fail, so each attempt, failed ones too, gets a distinct
  // counter in its correlation text.
  ++store.jump_counter;
  auto correlation = build_correlation_text(unique_name, start, *requested, store.jump_counter);
  if (!correlation) return reply_status(reply_jump_failure(message, Error::Failed));

  JumpTarget target;
  // The lambda lets TRY stop at the first failure, while target, captured by reference, keeps what
  // was resolved for the log lines.
  Result<std::string> answer = [&]() -> Result<std::string> {
    TRY(resolve_jump(store, *requested, target));
    log_jump_line(LogLevel::info, "host", target, correlation->view(), "request", 0, "none");
    return call_source_jump(store, *target.origin, correlation->view());
  }();
  // The elapsed time includes the blocking call to the terminal.
  uint64_t elapsed = monotonic_ms() - start;
  if (!answer) {
    log_jump_line(LogLevel::warning, "complete", target, correlation->view(), "error", elapsed,
                  jump_error_name(answer.error()));
    return reply_status(reply_jump_failure(message, answer.error()));
  }
  // The terminal's sanitized answer becomes the reply text.
  int r = sd_bus_reply_method_return(message, "s", answer->c_str());
  log_jump_line(LogLevel::info, "complete", target, correlation->view(), "success", elapsed, "none");
  return reply_status(r);
}

// Entries are scanned in order. A null member, or one that matches no entry, is InvalidArgument
// and so gets an InvalidArgs rejection.
Result<int> dispatch_method(NotificationStore& store, sd_bus_message* message) {
  const char* interface = sd_bus_message_get_interface(message);
  const char* member = sd_bus_message_get_member(message);
  const char* sender = sd_bus_message_get_sender(message);
  for (const MethodEntry& entry : method_table()) {
    if (member == nullptr || std::strcmp(member, entry.member) != 0) continue;
    // D-Bus lets a caller leave the interface out; member names are unique
    // across both interfaces, so the member alone then decides.
    if (interface != nullptr && std::strcmp(interface, entry.interface) != 0) continue;
    if (entry.needs_sender && sender == nullptr) return fail(Error::InvalidArgument);
    return entry.handler(store, message, sender);
  }
  return fail(Error::InvalidArgument);
}

}  // namespace

int handle_method_call(sd_bus_message* message, void* userdata, sd_bus_error*) noexcept {
  // Returning 0 marks messages that are not method calls as not handled here.
  if (!sd_bus_message_is_method_call(message, nullptr, nullptr)) return 0;
  // Introspect is answered before the store is touched and is never logged.
  if (sd_bus_message_is_method_call(message, "org.freedesktop.DBus.Introspectable", "Introspect"))
    return sd_bus_reply_method_return(message, "s", kIntrospection);
  auto& store = *static_cast<NotificationStore*>(userdata);
  // Starts as OutOfMemory so that a bad_alloc caught below leaves that error in place.
  Result<int> result = fail(Error::OutOfMemory);
  try {
    result = dispatch_method(store, message);
  } catch (const std::bad_alloc&) {
    // Allocation failure anywhere in a call is answered like any other
    // rejection; it must not unwind through sd-bus.
  }
  // Handled calls, Jump failures included, return here; only errors from dispatch are logged and
  // rejected.
  if (result) return *result;
  const char* sender = sd_bus_message_get_sender(message);
  LogLine line;
  line << "notification stage=request sender=" << (sender ? sender : "unknown")
       << " result=rejected error=" << error_name(result.error());
  service_log(LogLevel::warning, line.text());
  std::string name(rejection_error_name(result.error()));
  return sd_bus_reply_method_errorf(message, name.c_str(), "%s", kRejectionMessage);
}

// Registers handle_method_call for the notifications path, with store as its userdata, so store
// must stay alive while the bus processes calls.
Result<void> add_notification_vtables(sd_bus* bus, NotificationStore& store) noexcept {
  // One handler for the whole object instead of sd-bus vtables: vtables would
  // answer a mistyped call with their own error before any of our checks ran,
  // and callers must see this service's error names and log lines.
  if (sd_bus_add_object(bus, nullptr, kNotificationsPath, handle_method_call, &store) < 0)
    return fail(Error::DBusFailed);
  return {};
}

// Walks next_id upward, wrapping from UINT32_MAX to 1, and skips 0 and any id a record holds. For
// example, a next_id of UINT32_MAX yields UINT32_MAX and leaves next_id at 1.
uint32_t allocate_notification_id(NotificationStore& store) noexcept {
  for (;;) {
    uint32_t candidate = store.next_id;
    store.next_id = candidate == UINT32_MAX ? 1 : candidate + 1;
    if (candidate != 0 && !find_notification(store, candidate)) return candidate;
  }
}

// A linear scan; the returned index stays valid only until records are erased or added.
std::optional<size_t> find_notification(const NotificationStore& store, uint32_t id) noexcept {
  for (size_t i = 0; i < store.records.size(); ++i)
    if (store.records[i].id == id) return i;
  return std::nullopt;
}

// An unknown id succeeds with no log line or signal, and a null sender skips the owner check.
// Erasing shifts later records, so earlier indexes and pointers into records are stale afterwards.
Result<void> close_notification(NotificationStore& store, uint32_t id, const char* sender,
                                CloseReason reason) noexcept {
  std::optional<size_t> index = find_notification(store, id);
  if (!index) return {};
  if (sender != nullptr && store.records[*index].owner != std::string_view(sender))
    return fail(Error::AccessDenied);
  store.records.erase(store.records.begin() + static_cast<std::ptrdiff_t>(*index));
  LogLine line;
  line << "notification stage=close notification=" << id
       << " reason=" << static_cast<uint32_t>(reason);
  service_log(LogLevel::info, line.text());
  // NotificationClosed is emitted before Changed.
  emit_notification_closed(store, id, reason);
  emit_changed(store);
  return {};
}

void emit_changed(NotificationStore& store) noexcept {
  (void)sd_bus_emit_signal(store.bus, kNotificationsPath, kPrivateInterface, "Changed", "");
}

void close_expired_notifications(NotificationStore& store) noexcept {
  // Restarts the scan after each close, because erasing invalidates both the loop and the expired
  // pointer, and re-reads now on each pass. A deadline equal to now counts as expired.
  for (;;) {
    uint64_t now = monotonic_ms();
    const NotificationRecord* expired = nullptr;
    for (const NotificationRecord& record : store.records) {
      if (record.deadline_ms && *record.deadline_ms <= now) {
        expired = &record;
        break;
      }
    }
    if (expired == nullptr) return;
    (void)close_notification(store, expired->id, nullptr, CloseReason::expired);
  }
}

// Returns the milliseconds until the nearest deadline, capped at kMaxWaitMs; a deadline already
// passed gives 0. For example, now 1000 with deadlines 1500 and 4000 gives 500.
uint64_t notification_wait_ms(const NotificationStore& store, uint64_t now_ms) noexcept {
  uint64_t wait = kMaxWaitMs;
  for (const NotificationRecord& record : store.records) {
    if (!record.deadline_ms) continue;
    uint64_t left = *record.deadline_ms > now_ms ? *record.deadline_ms - now_ms : 0;
    if (left < wait) wait = left;
  }
  return wait;
}

void free_notification_store(NotificationStore& store) noexcept {
  // shrink_to_fit releases the reserved capacity as well as the records.
  store.records.clear();
  store.records.shrink_to_fit();
}

namespace {

struct BusUnref {
  // Flushes queued outgoing messages before closing the connection.
  void operator()(sd_bus* bus) const noexcept { sd_bus_flush_close_unref(bus); }
};

Result<void> run_notification_service() noexcept {
  sd_bus* raw = nullptr;
  if (sd_bus_open_user(&raw) < 0) return fail(Error::DBusFailed);
  std::unique_ptr<sd_bus, BusUnref> bus(raw);
  // Sets the timeout used by calls that pass none of their own.
  if (sd_bus_set_method_call_timeout(raw, kDefaultCallTimeoutUsec) < 0)
    return fail(Error::DBusFailed);

  NotificationStore store;
  store.bus = raw;
  try {
    // Reserved once for kMaxNotifications, a count handle_notify never exceeds, so push_back there
    // does not reallocate and record pointers survive appends.
    store.records.reserve(kMaxNotifications);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  // The store must be freed before the connection it points at goes away.
  struct StoreGuard {
    NotificationStore& store;
    // Locals are destroyed in reverse order, and guard is declared after bus, so this runs before
    // the connection is closed.
    ~StoreGuard() { free_notification_store(store); }
  } guard{store};

  TRY(add_notification_vtables(raw, store));
  // No replacing, no queueing: a second instance fails here.
  if (sd_bus_request_name(raw, kNotificationsBusName, 0) < 0) return fail(Error::DBusFailed);

  for (;;) {
    close_expired_notifications(store);
    // A positive result means a message was processed and more may be queued, so the loop
    // processes again without waiting.
    int r = sd_bus_process(raw, nullptr);
    if (r < 0) return fail(Error::DBusFailed);
    if (r > 0) continue;
    uint64_t wait = notification_wait_ms(store, monotonic_ms());
    // sd_bus_wait takes microseconds, hence the factor of 1000; it returns early when a message
    // arrives.
    if (sd_bus_wait(raw, wait * 1000) < 0) return fail(Error::DBusFailed);
  }
}

}  // namespace

// The service loop only returns on failure, so a success result is logged as Unexpected; the
// function always returns 1.
int notify_daemon_main() noexcept {
  Result<void> result = run_notification_service();
  service_log(LogLevel::error, error_name(result ? Error::Unexpected : result.error()));
  return 1;
}

namespace {

// Member names are unique across both interfaces, which dispatch_method relies on when a call
// names no interface.
constexpr MethodEntry kMethods[] = {
    {"org.freedesktop.Notifications", "GetCapabilities", false, handle_get_capabilities},
    {"org.freedesktop.Notifications", "GetServerInformation", false, handle_get_server_information},
    {"org.zox.Notifications", "Jump", false, handle_jump},
    {"org.zox.Notifications", "List", false, handle_list},
    {"org.freedesktop.Notifications", "CloseNotification", true, handle_close_notification},
    {"org.zox.Notifications", "Dismiss", true, handle_dismiss},
    {"org.freedesktop.Notifications", "Notify", true, handle_notify},
};

std::span<const MethodEntry> method_table() noexcept { return kMethods; }

}  // namespace

}  // namespace zox
