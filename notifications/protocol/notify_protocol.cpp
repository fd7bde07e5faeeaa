/*
 * Implements the protocol's shared checks and conversions. One strict UTF-8 decoder drives
 * is_valid_utf8, check_string_arg and sanitize_display_text, while parse_origin checks the
 * x-zox-origin grammar and build_correlation_text writes a jump's correlation text into a fixed
 * buffer. The other functions translate between Error values and D-Bus error names in both
 * directions, so a name the service replies with for a failed jump classifies back to an
 * equivalent Error on the calling side. No function keeps state between calls.
 */
#include "notifications/protocol/notify_protocol.h"

#include <charconv>
#include <cstring>
#include <new>

namespace zox {
namespace {

// Decodes one code point at the start of `text`; returns its encoded length,
// or 0 when the bytes there are not a well-formed UTF-8 sequence.
size_t decode_code_point(std::string_view text, uint32_t& code_point) noexcept {
  // The caller must pass non-empty text, because byte(0) is read unconditionally; both callers
  // only call while at least one byte is left.
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  }
  size_t length;
  uint32_t value;
  uint32_t minimum;
  // The lead byte's high bits fix the sequence length, its payload bits and the smallest value
  // that length may encode; for example 0xE2 gives length 3, payload 0x02 and minimum 0x800. A
  // continuation byte (0x80-0xBF) or 0xF8-0xFF in lead position matches no branch and returns 0.
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of text is rejected before any continuation byte past the end is
  // read.
  if (text.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(i) & 0x3F);
  }
  // Rejects overlong forms, UTF-16 surrogates and values beyond U+10FFFF. For example, C0 AF
  // decodes to 0x2F, below the 0x80 minimum; ED A0 80 decodes to the surrogate 0xD800; F4 90 80 80
  // decodes to 0x110000.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  code_point = value;
  return length;
}

// Code points that would break the line or reorder the text around them.
bool blanked_in_display(uint32_t cp) noexcept {
  // Blanks the C0 controls (NUL, tab and newline included), DEL and the C1 controls, the Arabic
  // letter mark, LRM and RLM, the line and paragraph separators, the embeddings and overrides
  // U+202A-U+202E and the isolates U+2066-U+2069. Characters such as U+00A0 or U+200C are kept.
  return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C || cp == 0x200E ||
         cp == 0x200F || cp == 0x2028 || cp == 0x2029 || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

bool is_name_part_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// The part of a unique name after its colon: at least two dot-separated
// parts, none empty, each of letters, digits, '_' and '-'.
bool valid_unique_name_tail(std::string_view tail) noexcept {
  // Splits on every dot, and an empty part, as a leading, trailing or doubled dot produces, fails
  // at once. For example, "1.42" yields "1" and "42" and passes, "42" has only one part, and
  // "1..42" has an empty one.
  size_t parts = 0;
  size_t start = 0;
  for (;;) {
    size_t dot = tail.find('.', start);
    std::string_view part = tail.substr(start, dot == std::string_view::npos ? tail.npos : dot - start);
    if (part.empty()) return false;
    for (char c : part)
      if (!is_name_part_char(c)) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts >= 2;
}

}  // namespace

// The accepted shape is "v1/:<tail>/0x<16 lowercase hex digits>". The stored name includes its
// colon, so kNameStart is 3, the index of ':' just after "v1/".
Result<NotificationOrigin> parse_origin(std::string_view value) noexcept {
  constexpr std::string_view kPrefix = "v1/:";
  constexpr size_t kNameStart = 3;
  constexpr size_t kSourceLength = 18;
  // The total is capped before any parsing. With the 3-byte prefix and the 19-byte "/0x…" source,
  // 128 bytes leave exactly the 106-byte name limit.
  if (value.size() < 4 || value.size() > 128) return fail(Error::InvalidOrigin);
  if (!value.starts_with(kPrefix)) return fail(Error::InvalidOrigin);
  // The name ends at the first slash after the prefix; a valid tail holds no slash, so everything
  // after it must be the source.
  size_t slash = value.find('/', kNameStart);
  if (slash == std::string_view::npos) return fail(Error::InvalidOrigin);
  std::string_view name = value.substr(kNameStart, slash - kNameStart);
  if (name.size() > kOriginNameLimit || !valid_unique_name_tail(name.substr(1)))
    return fail(Error::InvalidOrigin);
  std::string_view source = value.substr(slash + 1);
  // Exactly "0x" plus 16 digits. 15 or 17 digits, an upper-case X or an upper-case hex digit all
  // fail.
  if (source.size() != kSourceLength || !source.starts_with("0x")) return fail(Error::InvalidOrigin);
  uint64_t source_id = 0;
  for (char c : source.substr(2)) {
    uint64_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint64_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<uint64_t>(c - 'a' + 10);
    } else {
      return fail(Error::InvalidOrigin);
    }
    source_id = (source_id << 4) | digit;
  }
  // A zero source id is refused, so a parsed origin never carries 0.
  if (source_id == 0) return fail(Error::InvalidOrigin);
  NotificationOrigin origin;
  origin.source_id = source_id;
  // name.size() is at most 106 and bus_name has 112 zeroed bytes, so at least one NUL always
  // follows the copy for name() to stop at.
  std::memcpy(origin.bus_name.data(), name.data(), name.size());
  return origin;
}

Result<CorrelationText> build_correlation_text(std::string_view unique_name, uint64_t now_ms,
                                               uint32_t requested_id,
                                               uint64_t jump_counter) noexcept {
  // bytes starts zeroed, so the byte after the last one written is already NUL.
  CorrelationText text;
  // One byte stays free for the terminating NUL the peer may expect.
  char* const end = text.bytes.data() + text.bytes.size() - 1;
  char* out = text.bytes.data();
  auto put_text = [&](std::string_view piece) {
    // Each writer fails rather than truncating, and any failure returns only the error, so partial
    // text is never handed out.
    if (static_cast<size_t>(end - out) < piece.size()) return false;
    std::memcpy(out, piece.data(), piece.size());
    out += piece.size();
    return true;
  };
  auto put_number = [&](uint64_t number) {
    // to_chars reports value_too_large when the digits do not fit before end, and that becomes
    // NoSpaceLeft. For example, ":1.7", 123456, 0 and 3 give ":1.7/123456/0/3", 15 bytes.
    auto [next, ec] = std::to_chars(out, end, number);
    if (ec != std::errc()) return false;
    out = next;
    return true;
  };
  if (!put_text(unique_name) || !put_text("/") || !put_number(now_ms) || !put_text("/") ||
      !put_number(requested_id) || !put_text("/") || !put_number(jump_counter))
    return fail(Error::NoSpaceLeft);
  text.length = static_cast<size_t>(out - text.bytes.data());
  return text;
}

// A return of 0, meaning no argument is left in the current container, counts as missing, just
// like a negative error.
Result<std::string_view> read_string_arg(sd_bus_message* message) noexcept {
  const char* text = nullptr;
  if (sd_bus_message_read_basic(message, 's', &text) <= 0 || text == nullptr)
    return fail(Error::InvalidArgument);
  return std::string_view(text);
}

// The limit is in bytes, not characters: "\xc3\xa9" passes a limit of 2. The NUL check is needed
// because NUL is valid UTF-8 and would pass the check after it.
Result<void> check_string_arg(std::string_view text, size_t limit) noexcept {
  if (text.size() > limit) return fail(Error::InvalidArgument);
  if (text.find('\0') != std::string_view::npos) return fail(Error::InvalidArgument);
  if (!is_valid_utf8(text)) return fail(Error::InvalidArgument);
  return {};
}

// Empty text is valid, and the scan stops at the first malformed sequence.
bool is_valid_utf8(std::string_view text) noexcept {
  while (!text.empty()) {
    uint32_t code_point;
    size_t length = decode_code_point(text, code_point);
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

// Validation comes first, so the loop below never gets a zero length from the decoder and cannot
// stall.
Result<std::string> sanitize_display_text(std::string_view text) noexcept {
  if (!is_valid_utf8(text)) return fail(Error::InvalidUtf8);
  std::string copy;
  try {
    copy.assign(text);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  size_t at = 0;
  while (at < copy.size()) {
    uint32_t code_point;
    size_t length = decode_code_point(std::string_view(copy).substr(at), code_point);
    // Each byte of a blanked code point becomes one space, so the byte length and the offsets of
    // later text stay the same and the result is still valid UTF-8. For example, RLM (E2 80 8F)
    // becomes three spaces.
    if (blanked_in_display(code_point)) copy.replace(at, length, length, ' ');
    at += length;
  }
  return copy;
}

// Matching is exact and case-sensitive on the whole name. Any name not in the table, a null error
// and an error without a name all give DBusFailed.
Error classify_remote_error(const sd_bus_error* error) noexcept {
  struct Row {
    const char* name;
    Error error;
  };
  // Compared in this order; the first match decides.
  static constexpr Row kRows[] = {
      {"org.freedesktop.DBus.Error.AccessDenied", Error::AccessDenied},
      {"org.zox.Ghostty.Source.Unavailable", Error::Unavailable},
      {"org.freedesktop.DBus.Error.ServiceUnknown", Error::Unavailable},
      {"org.freedesktop.DBus.Error.NameHasNoOwner", Error::Unavailable},
      {"org.freedesktop.DBus.Error.UnknownObject", Error::Unavailable},
      {"org.freedesktop.DBus.Error.UnknownMethod", Error::Unavailable},
      {"org.zox.Ghostty.Source.InputBusy", Error::InputBusy},
      {"org.zox.Ghostty.Source.Failed", Error::Failed},
      {"org.zox.Notifications.NotFound", Error::NotFound},
      {"org.zox.Notifications.NoSource", Error::NoSource},
      {"org.zox.Notifications.Timeout", Error::Timeout},
      {"org.freedesktop.DBus.Error.NoReply", Error::Timeout},
      {"org.freedesktop.DBus.Error.Timeout", Error::Timeout},
  };
  if (error == nullptr || error->name == nullptr) return Error::DBusFailed;
  for (const Row& row : kRows)
    if (std::strcmp(error->name, row.name) == 0) return row.error;
  return Error::DBusFailed;
}

namespace {

// The D-Bus error name and user-facing text of one failed jump. Both are string literals with
// static lifetime.
struct JumpFailure {
  std::string_view name;
  std::string_view message;
};

// Errors without their own case, Failed and DBusFailed included, share the Source Failed name,
// which classify_remote_error maps back to Failed. Disconnected shares Unavailable's name and
// classifies back as Unavailable.
JumpFailure jump_failure(Error error) noexcept {
  switch (error) {
    case Error::InvalidArgument:
      return {"org.freedesktop.DBus.Error.InvalidArgs", "Usage: notify jump [--json] ID|last"};
    case Error::NoSource:
      return {"org.zox.Notifications.NoSource", "No notification source is available"};
    case Error::NotFound:
      return {"org.zox.Notifications.NotFound", "Notification is no longer active"};
    case Error::Unavailable:
    case Error::Disconnected:
      return {"org.zox.Ghostty.Source.Unavailable", "Source is unavailable or closed"};
    case Error::InputBusy:
      return {"org.zox.Ghostty.Source.InputBusy", "Source input is busy; try again when ready"};
    case Error::Timeout:
      return {"org.zox.Notifications.Timeout", "Source jump timed out; focus was not confirmed"};
    default:
      return {"org.zox.Ghostty.Source.Failed", "Source jump failed; focus was not confirmed"};
  }
}

}  // namespace

std::string_view jump_error_name(Error error) noexcept { return jump_failure(error).name; }

std::string_view jump_failure_message(Error error) noexcept { return jump_failure(error).message; }

// Only AccessDenied, OutOfMemory and LimitsExceeded get their own bus names. Every other error,
// including those used for jumps, is answered as InvalidArgs.
std::string_view rejection_error_name(Error error) noexcept {
  switch (error) {
    case Error::AccessDenied:
      return "org.freedesktop.DBus.Error.AccessDenied";
    case Error::OutOfMemory:
      return "org.freedesktop.DBus.Error.NoMemory";
    case Error::LimitsExceeded:
      return "org.freedesktop.DBus.Error.LimitsExceeded";
    default:
      return "org.freedesktop.DBus.Error.InvalidArgs";
  }
}

}  // namespace zox
