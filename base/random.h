#pragma once
// Secure random names: 16 bytes from getrandom as 32 lowercase hex digits,
// used for attempt directories, mount points and export file names.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/result.h"

namespace zox {

[[nodiscard]] Result<void> random_bytes(std::span<uint8_t> out);

using RandomName = std::array<char, 32>;
[[nodiscard]] Result<RandomName> random_name();
[[nodiscard]] Result<std::string> random_name_string();

// Lowercase hex of `bytes` into `out`, which holds twice as many characters.
void hex_lower(std::span<const uint8_t> bytes, char* out) noexcept;

}  // namespace zox
