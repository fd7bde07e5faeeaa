/*
 * Carries the installer's calls to iwd over sd-bus. It maps negative errno values and remote error
 * names to the installer's Error codes, and builds monotonic nanosecond deadlines with microsecond
 * timeouts derived from them. bus_call_logged is the core: it takes the connection from an
 * IwdBusHolder, which refuses once poisoned, then builds the method call, appends up to two basic
 * arguments and calls. Failures are logged with network object paths and texts redacted.
 * reopen_system_bus replaces the holder's connection and leaves it poisoned if opening fails.
 */
#include "installer/wifi/iwd_bus.h"

#include <time.h>

#include <array>
#include <cerrno>
#include <string>

#include "installer/log/diagnostic_log.h"
#include "installer/log/redaction.h"

namespace zox {
namespace {

constexpr size_t kRedactedMessageCapacity = 192;

// Frees the error on every return path of the call that filled it.
struct BusErrorOwner {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  ~BusErrorOwner() { sd_bus_error_free(&error); }
};

// Suffix matching maps any domain's InProgress or Busy error to RemoteBusy.
bool ends_with_busy(std::string_view name) {
  return name.ends_with(".InProgress") || name.ends_with(".Busy");
}

// The peer has no such object or method: iwd's bus library answers NotFound,
// other libraries UnknownObject or UnknownMethod. iwd answers so for a moment
// after it took its bus name, before it has registered its objects.
bool names_missing_object(std::string_view name) {
  return name == "org.freedesktop.DBus.Error.NotFound" || name == "org.freedesktop.DBus.Error.UnknownObject" ||
         name == "org.freedesktop.DBus.Error.UnknownMethod";
}

void log_call_failure(std::string_view destination, std::string_view path, std::string_view interface,
                      std::string_view member, int r, const sd_bus_error& error) {
  // A null error name is logged as "none", a null message as empty.
  std::string_view name = error.name != nullptr ? std::string_view(error.name) : "none";
  std::string_view message = error.message != nullptr ? std::string_view(error.message) : "";
  std::array<char, kRedactedMessageCapacity> buffer;
  if (interface == kIwdNetwork) {
    // A network's object path carries its SSID, and its error texts may too.
    path = "[network_object_redacted]";
    message = "[network_error_redacted]";
  } else {
    message = redact_diagnostic_text(message, buffer);
  }
  diagnostic_log(DiagnosticLevel::warn,
                 {"wifi=dbus_call_failed destination=", destination, " path=", path, " interface=", interface,
                  " method=", member, " errno=", LogNumber(r), " error_name=", name, " message=", message});
}

}  // namespace

// sd-bus reports failure as a negative errno. For example, -ETIMEDOUT maps to Timeout and -EACCES
// to BusFailure; any non-negative value is success.
Result<void> bus_errno_to_error(int r) noexcept {
  if (r >= 0) return {};
  switch (-r) {
    case ENOENT:
    case ENXIO:
    case ENOTCONN:
    case ECONNREFUSED:
    case EHOSTUNREACH:
      return fail(Error::IwdUnavailable);
    case ETIMEDOUT:
      return fail(Error::Timeout);
    default:
      return fail(Error::BusFailure);
  }
}

Result<DeadlineNs> monotonic_now_ns(MonotonicClock clock) noexcept {
  timespec now{};
  // A supplied clock is used instead of CLOCK_MONOTONIC; any non-zero return becomes ClockFailed.
  int r = clock != nullptr ? clock(&now) : ::clock_gettime(CLOCK_MONOTONIC, &now);
  if (r != 0) return fail(Error::ClockFailed);
  // Seconds scale to nanoseconds and are summed with the remainder: 2 s plus 500 ns gives
  // 2000000500.
  return static_cast<DeadlineNs>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

Result<DeadlineNs> deadline_after_us(uint64_t timeout_us, MonotonicClock clock) noexcept {
  // A zero timeout is refused rather than turned into a deadline that has already passed.
  if (timeout_us == 0) return fail(Error::InvalidTimeout);
  DeadlineNs now = TRY(monotonic_now_ns(clock));
  // Microseconds times 1000 give nanoseconds: 250 µs after now = 1000 gives 251000.
  return now + static_cast<DeadlineNs>(timeout_us) * 1000;
}

Result<uint64_t> remaining_us(DeadlineNs deadline, MonotonicClock clock) noexcept {
  DeadlineNs now = TRY(monotonic_now_ns(clock));
  if (now >= deadline) return fail(Error::Timeout);
  DeadlineNs left = (deadline - now) / 1000;
  // A remainder below one microsecond rounds up to 1. For example, 500 ns left gives 0, then 1, so
  // an open deadline never yields the zero that bus_call_logged refuses.
  return left < 1 ? uint64_t{1} : static_cast<uint64_t>(left);
}

Result<sd_bus*> holder_bus(IwdBusHolder& holder) noexcept {
  if (holder.poisoned || holder.bus == nullptr) return fail(Error::SessionPoisoned);
  return holder.bus.get();
}

Result<void> drain_bus(sd_bus* bus) noexcept {
  for (;;) {
    // sd_bus_process returns a positive value while it handled work and 0 once idle, so the loop
    // runs until nothing is queued.
    int r = sd_bus_process(bus, nullptr);
    if (r < 0) return bus_errno_to_error(r);
    if (r == 0) return {};
  }
}

Result<void> wait_on_bus(sd_bus* bus, uint64_t timeout_us) noexcept {
  // Queued work is processed first, so the wait covers only new input.
  TRY(drain_bus(bus));
  int r = sd_bus_wait(bus, timeout_us);
  if (r < 0) return bus_errno_to_error(r);
  return {};
}

Result<void> append_call_argument(sd_bus_message* message, char type, const char* value, std::string_view path,
                                  std::string_view interface, std::string_view member) {
  int r = sd_bus_message_append_basic(message, type, value);
  if (r >= 0) return {};
  if (interface == kIwdNetwork) path = "[network_object_redacted]";
  // The type code is logged as its one letter, viewed with an explicit length because the array
  // has no terminator.
  char kind[1] = {type};
  diagnostic_log(DiagnosticLevel::warn,
                 {"wifi=dbus_argument_failed path=", path, " interface=", interface, " method=", member,
                  " kind=", std::string_view(kind, 1), " errno=", LogNumber(r)});
  return bus_errno_to_error(r);
}

Result<BusMessagePtr> bus_call_logged(IwdBusHolder& holder, std::string_view destination, std::string_view path,
                                      std::string_view interface, std::string_view member,
                                      const IwdCallArgs& args, uint64_t timeout_us) {
  if (timeout_us == 0) return fail(Error::Timeout);
  // sd-bus takes NUL-terminated strings, which views need not be, so each is copied.
  const std::string destination_z(destination), path_z(path), interface_z(interface), member_z(member);
  sd_bus* bus = TRY(holder_bus(holder));

  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_call(bus, &raw, destination_z.c_str(), path_z.c_str(), interface_z.c_str(),
                                         member_z.c_str());
  if (r < 0) return fail(bus_errno_to_error(r).error());
  // From here the call message is owned and released on every return path.
  BusMessagePtr call(raw);

  auto append = [&](char type, std::string_view text) -> Result<void> {
    const std::string text_z(text);
    return append_call_argument(call.get(), type, text_z.c_str(), path, interface, member);
  };
  // The kind selects an object path ('o') or strings ('s'); text2 is appended only for
  // two_strings.
  switch (args.kind) {
    case IwdCallArgKind::none:
      break;
    case IwdCallArgKind::object_path:
      TRY(append('o', args.text1));
      break;
    case IwdCallArgKind::string:
      TRY(append('s', args.text1));
      break;
    case IwdCallArgKind::two_strings:
      TRY(append('s', args.text1));
      TRY(append('s', args.text2));
      break;
  }

  BusErrorOwner error;
  sd_bus_message* reply = nullptr;
  r = sd_bus_call(bus, call.get(), timeout_us, &error.error, &reply);
  // Ownership of the reply passes to the caller.
  if (r >= 0) return BusMessagePtr(reply);
  log_call_failure(destination, path, interface, member, r, error.error);
  // Busy names are checked before missing-object names, and both before the errno mapping.
  if (error.error.name != nullptr && ends_with_busy(error.error.name)) return fail(Error::RemoteBusy);
  if (error.error.name != nullptr && names_missing_object(error.error.name)) return fail(Error::NotFound);
  Result<void> mapped = bus_errno_to_error(r);
  // fail needs an error, so a mapping that reports success still yields BusFailure.
  return fail(mapped ? Error::BusFailure : mapped.error());
}

Result<BusMessagePtr> iwd_call(IwdBusHolder& holder, std::string_view path, std::string_view interface,
                               std::string_view member, const IwdCallArgs& args, uint64_t timeout_us) {
  return bus_call_logged(holder, kIwdService, path, interface, member, args, timeout_us);
}

Result<void> iwd_call_no_reply(IwdBusHolder& holder, std::string_view path, std::string_view interface,
                               std::string_view member, const IwdCallArgs& args, uint64_t timeout_us) {
  // The reply is dropped, which releases it.
  TRY(iwd_call(holder, path, interface, member, args, timeout_us));
  return {};
}

Result<void> read_result_to_error(int r) noexcept {
  if (r < 0) return bus_errno_to_error(r);
  // A read that returns 0 found nothing of that type and is treated as a malformed message.
  if (r == 0) return fail(Error::InvalidBusMessage);
  return {};
}

Result<std::string_view> read_bus_text(sd_bus_message* message, char type) noexcept {
  const char* text = nullptr;
  TRY(read_result_to_error(sd_bus_message_read_basic(message, type, &text)));
  if (text == nullptr) return fail(Error::InvalidBusMessage);
  // The view points into the message and lasts only as long as the message does.
  return std::string_view(text);
}

// Pairs the errno mapping with whether a container was entered; r == 0 gives success with entered
// false.
ContainerEntry enter_container_result(int r) noexcept { return {bus_errno_to_error(r), r > 0}; }

void reopen_system_bus(IwdBusHolder& holder) noexcept {
  // The old connection is dropped and the holder marked poisoned first, so a failed open leaves no
  // usable bus behind.
  holder.bus.reset();
  holder.poisoned = true;
  sd_bus* fresh = nullptr;
  if (holder.open(&fresh) >= 0 && fresh != nullptr) {
    holder.bus.reset(fresh);
    holder.poisoned = false;
  } else if (fresh != nullptr) {
    // If opening failed but still produced a bus, that bus is flushed, closed and released rather
    // than kept.
    sd_bus_flush_close_unref(fresh);
  }
}

}  // namespace zox
