#pragma once
// The installer's log sites. Every line goes through diagnostic_log into the
// process-wide DiagnosticQueue when it exists; without a queue (--demo,
// --debug, or a queue that failed to start) a log site does nothing.

#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace zox {

enum class DiagnosticLevel : uint8_t { info = 0, warn = 1, error = 2 };

// Enqueues one line made of the concatenated pieces (space-separated
// key=value fields, no prefix, no line feed). Never blocks for long, never
// fails visibly.
void diagnostic_log(DiagnosticLevel level, std::initializer_list<std::string_view> pieces) noexcept;

}  // namespace zox
