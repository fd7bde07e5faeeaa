#pragma once
// One program-wide set of named errors. Records store an error as its 16-bit
// code with 0 meaning "no error"; logs and exit lines print it by name.

#include <cstdint>
#include <string_view>

namespace zox {

enum class Error : uint16_t {
  None = 0,
#define ZOX_ERROR(name) name,
#include "base/error_list.h"
#undef ZOX_ERROR
  Count_,
};

// The CamelCase name of an error, "None" for 0 and "Unknown" for a code
// outside the set.
std::string_view error_name(Error error) noexcept;

constexpr uint16_t error_code(Error error) noexcept { return static_cast<uint16_t>(error); }

// A stored code back to an error; codes outside the set read as Unexpected.
Error error_from_code(uint16_t code) noexcept;

// Looks an error up by its name; None when the name is not in the set.
Error error_from_name(std::string_view name) noexcept;

// Maps an errno value to the closest named error and remembers the errno for
// the current thread so that the caller that logs can print it beside the name.
Error error_from_errno(int errnum) noexcept;
int last_errno() noexcept;

}  // namespace zox
