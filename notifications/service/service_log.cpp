/*
 * Writes log lines to standard error and builds their text. service_log composes "<level>: <text>"
 * in a fixed stack buffer and sends it with a single write. LogLine collects text and numbers into
 * a growing string whose text() is then handed to service_log.
 */
#include "notifications/service/service_log.h"

#include <unistd.h>

#include <charconv>
#include <new>

#include "base/fd_util.h"

namespace zox {
namespace {

// Returns the level word, wrapped in terminal colour escapes when colour is set.
std::string_view level_word(LogLevel level, bool colour) noexcept {
  switch (level) {
    case LogLevel::info:
      return colour ? "\x1b[32minfo\x1b[0m" : "info";
    case LogLevel::warning:
      return colour ? "\x1b[33mwarning\x1b[0m" : "warning";
    case LogLevel::error:
      return colour ? "\x1b[1;31merror\x1b[0m" : "error";
  }
  // Reached only for a value outside the three enumerators.
  return "error";
}

}  // namespace

void service_log(LogLevel level, std::string_view text) noexcept {
  // Checked once, on the first call, and kept for the life of the process.
  static const bool colour = ::isatty(STDERR_FILENO) == 1;
  // One write per line keeps lines whole when several processes share the
  // same standard error.
  char buffer[1024];
  std::string_view word = level_word(level, colour);
  size_t length = 0;
  auto put = [&](std::string_view piece) {
    // length never passes 1023, so the newline always fits. A 2000-byte text is cut so that the
    // line holds 1023 bytes plus the newline.
    size_t room = sizeof(buffer) - 1 - length;  // one byte stays for the newline
    size_t n = piece.size() < room ? piece.size() : room;
    piece.copy(buffer + length, n);
    length += n;
  };
  put(word);
  put(": ");
  put(text);
  buffer[length++] = '\n';
  (void)write_all_fd(STDERR_FILENO, std::string_view(buffer, length));
}

LogLine& LogLine::operator<<(std::string_view text) noexcept {
  try {
    text_.append(text);
  } catch (const std::bad_alloc&) {
  }
  return *this;
}

LogLine& LogLine::operator<<(uint64_t number) noexcept {
  // 24 bytes hold any 64-bit value: at most 20 digits, plus a sign for negatives.
  char digits[24];
  auto result = std::to_chars(digits, digits + sizeof(digits), number);
  return *this << std::string_view(digits, static_cast<size_t>(result.ptr - digits));
}

LogLine& LogLine::operator<<(int64_t number) noexcept {
  char digits[24];
  auto result = std::to_chars(digits, digits + sizeof(digits), number);
  return *this << std::string_view(digits, static_cast<size_t>(result.ptr - digits));
}

LogLine& operator<<(LogLine& line, Hex16 hex) noexcept {
  static constexpr char kDigits[] = "0123456789abcdef";
  char digits[16];
  // Fills from the right, one nibble per digit, so 0xab becomes "00000000000000ab".
  for (int i = 15; i >= 0; --i) {
    digits[i] = kDigits[hex.value & 0xF];
    hex.value >>= 4;
  }
  return line << std::string_view(digits, sizeof(digits));
}

}  // namespace zox
