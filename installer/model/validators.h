#pragma once
// Pure checks of the setting texts that the screens and the backend share:
// names that end up in the installed system (time zone, keymap, host and user
// names), secrets typed on the screens, and the clock texts that the time zone
// catalogue reads from system tools. None of them allocates or logs.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zox {

struct ChoiceEntry;
struct TimezoneEntry;

// 1 to 255 bytes of letters, digits, "+", "-", "_" and "/", neither first nor
// last byte "/", every component between slashes a valid path component.
// Otherwise InvalidTimezone.
[[nodiscard]] Result<void> validate_timezone_name(std::string_view name) noexcept;

// Not empty, not "." and not "..".
bool is_valid_path_component(std::string_view component) noexcept;

// 1 to 64 bytes of letters, digits, "-", "." and "_", and neither "." nor "..".
// Otherwise InvalidKeymap.
[[nodiscard]] Result<void> validate_keymap_name(std::string_view name) noexcept;

// 8 to 63 bytes, each from 0x20 to 0x7E.
bool is_valid_wifi_passphrase(std::string_view text) noexcept;

// A password or passphrase typed on the screens: not empty, no CR, LF or NUL.
bool is_valid_secret_text(std::string_view text) noexcept;

// Every byte a letter, a digit or one of ",._/:-+"; the empty text passes.
bool is_safe_option_token(std::string_view text) noexcept;

// HH:MM with hour below 24 and minute below 60.
bool is_valid_hh_mm(std::string_view text) noexcept;
// HH:MM:SS; the seconds may be 60 (a leap second).
bool is_valid_hh_mm_ss(std::string_view text) noexcept;
// YYYY-MM-DD with month 1 to 12 and day 1 to 31 (not checked against the month).
bool is_valid_date_text(std::string_view text) noexcept;

// Whether the first `count` bytes are ASCII digits (true for a count of 0;
// false when the text is shorter than the count).
bool is_all_digits(std::string_view text, size_t count) noexcept;
// Whether every byte is an ASCII digit (true for an empty text).
bool is_all_digits(std::string_view text) noexcept;

// "+HH:MM" or "-HH:MM" to signed minutes. Unchecked: callers pass texts that
// have already passed the catalogue's offset check.
int32_t parse_utc_offset_minutes(std::string_view offset) noexcept;

// Smaller UTC offset first, then name in byte order.
bool timezone_less_than(const TimezoneEntry& a, const TimezoneEntry& b) noexcept;
// Keymap rows by id in byte order.
bool keymap_row_less_than(const ChoiceEntry& a, const ChoiceEntry& b) noexcept;

// Equal bytes, ASCII letters compared without regard to case.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept;

// The pieces between separators, empty ones included (one piece for an
// empty text); views into the text.
std::vector<std::string_view> split_text(std::string_view text, char separator);

// The text without spaces, tabs, CRs and LFs at both ends; a view into it.
std::string_view trim_whitespace(std::string_view text) noexcept;

// One DNS label: 1 to 63 letters, digits or "-", not beginning or ending with
// "-". Otherwise InvalidHostname.
[[nodiscard]] Result<void> validate_hostname(std::string_view name) noexcept;

// 1 to 32 bytes, first "a" to "z", then "a" to "z", digits, "_" or "-", and
// not "root". Otherwise InvalidUsername.
[[nodiscard]] Result<void> validate_username(std::string_view name) noexcept;

}  // namespace zox
