#pragma once
// The installer's log sites. Every line goes through diagnostic_log into the
// process-wide DiagnosticQueue when it exists; without a queue (--demo,
// --debug, or a queue that failed to start) a log site does nothing.

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "base/error.h"

namespace zox {

enum class DiagnosticLevel : uint8_t { info = 0, warn = 1, error = 2 };

// Enqueues one line made of the concatenated pieces (space-separated
// key=value fields, no prefix, no line feed). Never blocks for long, never
// fails visibly.
void diagnostic_log(DiagnosticLevel level, std::initializer_list<std::string_view> pieces) noexcept;

// A number formatted in decimal on the stack, to be used as one piece:
//   diagnostic_log(DiagnosticLevel::info, {"count=", LogNumber(n)});
// The temporary lives until the end of the call, so no allocation is needed.
class LogNumber {
 public:
  explicit LogNumber(uint64_t value) noexcept;
  explicit LogNumber(int64_t value) noexcept;
  explicit LogNumber(uint32_t value) noexcept : LogNumber(static_cast<uint64_t>(value)) {}
  explicit LogNumber(int value) noexcept : LogNumber(static_cast<int64_t>(value)) {}
  operator std::string_view() const noexcept { return {text_ + start_, sizeof(text_) - start_}; }

 private:
  char text_[24];
  uint8_t start_ = sizeof(text_);
};

constexpr std::string_view log_bool(bool value) noexcept { return value ? "true" : "false"; }
inline std::string_view log_error(Error error) noexcept { return error_name(error); }

}  // namespace zox
