#pragma once
// The filter that turns command output and bus error texts into text that may
// be logged. Anything that smells of a secret replaces the whole text; tokens
// that identify a machine, a user or a network are replaced one by one.

#include <span>
#include <string_view>

namespace zox {

inline constexpr std::string_view redaction_empty_text = "none";
inline constexpr std::string_view redaction_sensitive_text = "[REDACTED sensitive subprocess output]";
inline constexpr std::string_view redaction_identifier_text = "[REDACTED_IDENTIFIER]";

// Returns either one of the constant texts above or a view of the final part
// of `buffer`, which is filled from its end so that a text too long for it
// keeps its last part. `truncated` (when given) says whether the text was cut.
// Line breaks between tokens become the two characters "\n", other whitespace
// runs one blank, and control bytes inside tokens "?".
std::string_view redact_diagnostic_text(std::string_view text, std::span<char> buffer,
                                        bool* truncated = nullptr) noexcept;

// Whether one whitespace-free token names a path, an address, a UUID or a
// kernel device and so must not reach the log.
bool is_identifier_token(std::string_view token) noexcept;

}  // namespace zox
