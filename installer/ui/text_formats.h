#pragma once
// Small texts of the screens: sizes in MiB or GiB, the UTC line of the time
// panel, and the plain-words names of the keys that keyboard detection asks
// the user to press.

#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "installer/ui/fixed_text.h"

namespace zox {

// Whole MiB below 1 GiB, else whole GiB (both rounded down).
[[nodiscard]] Result<void> format_size_text(TextWriter& writer, uint64_t bytes) noexcept;

// "UTC -07:00 - MST".
[[nodiscard]] Result<void> format_utc_line(TextWriter& writer, std::string_view offset,
                                           std::string_view abbreviation) noexcept;

// A name for the character on a key ("é" is "e with / accent"); a character
// without one is returned as it is.
std::string_view key_description(std::string_view character) noexcept;

}  // namespace zox
