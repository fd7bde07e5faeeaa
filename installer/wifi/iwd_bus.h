#pragma once
// The Wi-Fi client's one connection to the system bus and the synchronous
// calls made over it to iwd and systemd-networkd. Every failed call leaves a
// WARN line (network object paths and their error texts never reach the
// log); waiting loops share the monotonic deadlines below.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <systemd/sd-bus.h>

#include "base/result.h"

namespace zox {

struct BusUnref {
  void operator()(sd_bus* bus) const noexcept { sd_bus_flush_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusUnref>;

struct BusMessageUnref {
  void operator()(sd_bus_message* message) const noexcept { sd_bus_message_unref(message); }
};
using BusMessagePtr = std::unique_ptr<sd_bus_message, BusMessageUnref>;

// How a bus connection is opened; the live system uses sd_bus_open_system.
using BusOpener = int (*)(sd_bus** bus);

struct IwdBusHolder {
  BusPtr bus;
  // Set while the connection must not be used: during a reopen, and after a
  // reopen that failed.
  bool poisoned = false;
  BusOpener open = sd_bus_open_system;
};

enum class IwdCallArgKind : uint8_t { none = 0, object_path = 1, string = 2, two_strings = 3 };

struct IwdCallArgs {
  std::string_view text1;
  std::string_view text2;
  IwdCallArgKind kind = IwdCallArgKind::none;
};

inline constexpr std::string_view kIwdService = "net.connman.iwd";
inline constexpr std::string_view kIwdAdapter = "net.connman.iwd.Adapter";
inline constexpr std::string_view kIwdDevice = "net.connman.iwd.Device";
inline constexpr std::string_view kIwdStation = "net.connman.iwd.Station";
inline constexpr std::string_view kIwdNetwork = "net.connman.iwd.Network";
inline constexpr std::string_view kIwdAgentPath = "/net/connman/iwd/zox_agent";
inline constexpr IwdCallArgs kNoCallArgs{};
inline constexpr IwdCallArgs kAgentPathArgs{kIwdAgentPath, {}, IwdCallArgKind::object_path};
inline constexpr IwdCallArgs kLinkOperationalStateArgs{"org.freedesktop.network1.Link", "OperationalState",
                                                       IwdCallArgKind::two_strings};

// sd-bus results: r >= 0 is success; a service that is not there is
// IwdUnavailable, an expired call Timeout, anything else BusFailure.
[[nodiscard]] Result<void> bus_errno_to_error(int r) noexcept;

// Deadlines are nanoseconds of the monotonic clock; timeouts and remaining
// times are microseconds, the unit of sd-bus. The clock is a parameter so that
// tests can stand at a chosen instant.
using MonotonicClock = int (*)(struct timespec* now);
using DeadlineNs = __int128;

[[nodiscard]] Result<DeadlineNs> monotonic_now_ns(MonotonicClock clock = nullptr) noexcept;
// InvalidTimeout for a timeout of 0.
[[nodiscard]] Result<DeadlineNs> deadline_after_us(uint64_t timeout_us, MonotonicClock clock = nullptr) noexcept;
// Never 0 while the deadline lies ahead; Timeout once it is reached.
[[nodiscard]] Result<uint64_t> remaining_us(DeadlineNs deadline, MonotonicClock clock = nullptr) noexcept;

// The connection, or SessionPoisoned when none may be used.
[[nodiscard]] Result<sd_bus*> holder_bus(IwdBusHolder& holder) noexcept;

// Processes queued messages until none is left. sd_bus_wait returns at once
// while anything is queued, so every wait on the connection drains first.
[[nodiscard]] Result<void> drain_bus(sd_bus* bus) noexcept;
// Drains, then waits for traffic at most `timeout_us`.
[[nodiscard]] Result<void> wait_on_bus(sd_bus* bus, uint64_t timeout_us) noexcept;

// A synchronous method call. A timeout of 0 is Timeout without any traffic;
// an error reply named *.InProgress or *.Busy is RemoteBusy, one that says
// the peer has no such object or method (NotFound, UnknownObject,
// UnknownMethod of org.freedesktop.DBus.Error) is NotFound.
[[nodiscard]] Result<BusMessagePtr> bus_call_logged(IwdBusHolder& holder, std::string_view destination,
                                                    std::string_view path, std::string_view interface,
                                                    std::string_view member, const IwdCallArgs& args,
                                                    uint64_t timeout_us);
[[nodiscard]] Result<BusMessagePtr> iwd_call(IwdBusHolder& holder, std::string_view path,
                                             std::string_view interface, std::string_view member,
                                             const IwdCallArgs& args, uint64_t timeout_us);
[[nodiscard]] Result<void> iwd_call_no_reply(IwdBusHolder& holder, std::string_view path,
                                             std::string_view interface, std::string_view member,
                                             const IwdCallArgs& args, uint64_t timeout_us);

// Appends one basic value ('o' or 's'); a failure is logged and mapped.
[[nodiscard]] Result<void> append_call_argument(sd_bus_message* message, char type, const char* value,
                                                std::string_view path, std::string_view interface,
                                                std::string_view member);

// For sd-bus read and exit results: 0 (nothing there) is InvalidBusMessage.
[[nodiscard]] Result<void> read_result_to_error(int r) noexcept;
// One string or object path; the view borrows the message's storage.
[[nodiscard]] Result<std::string_view> read_bus_text(sd_bus_message* message, char type) noexcept;

struct ContainerEntry {
  Result<void> error;
  bool entered = false;
};
ContainerEntry enter_container_result(int r) noexcept;

// Replaces the connection with a fresh one. The holder stays poisoned when the
// new connection cannot be opened, so later calls fail with SessionPoisoned.
void reopen_system_bus(IwdBusHolder& holder) noexcept;

}  // namespace zox
