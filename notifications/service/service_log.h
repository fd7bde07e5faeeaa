#pragma once
// The standard logger of zox-notifyd: one line per event on standard error,
// "<level>: <text>", the level word coloured when standard error is a
// terminal. Fields are appended with LogLine so a line is composed without
// formatting strings.

#include <cstdint>
#include <string>
#include <string_view>

namespace zox {

enum class LogLevel { info, warning, error };

void service_log(LogLevel level, std::string_view text) noexcept;

// Builds the text of one log line. Appending never fails: if memory runs out
// the line is cut short rather than lost.
class LogLine {
 public:
  LogLine& operator<<(std::string_view text) noexcept;
  LogLine& operator<<(uint64_t number) noexcept;
  LogLine& operator<<(int64_t number) noexcept;
  LogLine& operator<<(uint32_t number) noexcept { return *this << static_cast<uint64_t>(number); }
  LogLine& operator<<(int32_t number) noexcept { return *this << static_cast<int64_t>(number); }

  std::string_view text() const noexcept { return text_; }

 private:
  std::string text_;
};

// 16 lower-case hexadecimal digits, zero-padded.
struct Hex16 {
  uint64_t value;
};
LogLine& operator<<(LogLine& line, Hex16 hex) noexcept;

}  // namespace zox
