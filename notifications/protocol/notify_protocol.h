#pragma once
// The notification bus protocol shared by zox-notifyd and zox-notifications:
// names on the user bus, text limits, the x-zox-origin hint, the correlation
// text of a jump, the error names both programs put on or read from the bus,
// and the sanitizer every displayed text passes.

#include <systemd/sd-bus.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zox {

inline constexpr const char* kNotificationsBusName = "org.freedesktop.Notifications";
inline constexpr const char* kNotificationsPath = "/org/freedesktop/Notifications";
inline constexpr const char* kStandardInterface = "org.freedesktop.Notifications";
inline constexpr const char* kPrivateInterface = "org.zox.Notifications";
inline constexpr const char* kSourcePath = "/org/zox/Ghostty/Source";
inline constexpr const char* kSourceInterface = "org.zox.Ghostty.Source";

// Byte limits of the texts that travel in the protocol.
inline constexpr size_t kSummaryLimit = 256;
inline constexpr size_t kBodyLimit = 4096;
inline constexpr size_t kJumpReplyLimit = 256;
inline constexpr size_t kHintKeyLimit = 256;
inline constexpr size_t kHintValueLimit = 1024;
inline constexpr size_t kActionLimit = 256;
inline constexpr size_t kAppNameLimit = 256;
inline constexpr size_t kAppIconLimit = 1024;

// Call timeouts in microseconds, as sd-bus takes them.
inline constexpr uint64_t kSourceJumpTimeoutUsec = 2'000'000;
inline constexpr uint64_t kDefaultCallTimeoutUsec = 500'000;
inline constexpr uint64_t kCentreJumpTimeoutUsec = 3'000'000;

inline constexpr std::string_view kOriginHintKey = "x-zox-origin";

// The second argument of NotificationClosed.
enum class CloseReason : uint32_t { expired = 1, dismissed = 2, closed = 3 };

// A valid x-zox-origin: the terminal connection's unique name and the
// surface's source id. The name is kept NUL-padded in a fixed field so a
// record never allocates for it.
inline constexpr size_t kOriginNameLimit = 106;
struct NotificationOrigin {
  uint64_t source_id = 0;
  std::array<char, 112> bus_name{};

  std::string_view name() const noexcept { return bus_name.data(); }
};

// Checks a hint value against the origin grammar; InvalidOrigin when any rule
// fails.
[[nodiscard]] Result<NotificationOrigin> parse_origin(std::string_view value) noexcept;

// The text a jump sends along so the terminal can tell requests apart:
// "<unique name>/<monotonic ms>/<requested id>/<jump counter>". At most 95
// bytes; NoSpaceLeft when it does not fit.
inline constexpr size_t kCorrelationCapacity = 96;
struct CorrelationText {
  std::array<char, kCorrelationCapacity> bytes{};
  size_t length = 0;

  std::string_view view() const noexcept { return {bytes.data(), length}; }
};
[[nodiscard]] Result<CorrelationText> build_correlation_text(std::string_view unique_name,
                                                             uint64_t now_ms, uint32_t requested_id,
                                                             uint64_t jump_counter) noexcept;

// The next argument of type "s" as bytes that live as long as the message;
// InvalidArgument when it is missing or of another type.
[[nodiscard]] Result<std::string_view> read_string_arg(sd_bus_message* message) noexcept;

// InvalidArgument when `text` is longer than `limit`, is not valid UTF-8 or
// holds a NUL byte.
[[nodiscard]] Result<void> check_string_arg(std::string_view text, size_t limit) noexcept;

// Strict UTF-8: no overlong forms, surrogates, values above U+10FFFF or
// truncated sequences.
bool is_valid_utf8(std::string_view text) noexcept;

// A copy of `text` of the same byte length in which control characters, line
// and paragraph separators and bidirectional marks are spaces, so the text
// shows as one line and cannot reorder what is drawn after it. InvalidUtf8 for
// text that is not UTF-8, OutOfMemory when the copy cannot be made.
[[nodiscard]] Result<std::string> sanitize_display_text(std::string_view text) noexcept;

// The error a failed call stands for, from its D-Bus error name.
Error classify_remote_error(const sd_bus_error* error) noexcept;

// The D-Bus error name and the message that a failed jump replies with.
std::string_view jump_error_name(Error error) noexcept;
std::string_view jump_failure_message(Error error) noexcept;

// A rejected request replies with this message and the name for its error.
inline constexpr const char* kRejectionMessage = "Notification request rejected";
std::string_view rejection_error_name(Error error) noexcept;

}  // namespace zox
