#pragma once
// The console options of the live system, taken from the kernel command line
// and later written into the installed system's boot configuration. Every
// value must be a plain token: it ends up on another kernel command line, so
// a quote, a blank or an equals sign could smuggle in a parameter of its own.

#include <string>
#include <string_view>

#include "base/result.h"

namespace zox {

inline constexpr std::string_view kDefaultConsoleOptions = "console=tty0";

// The "console=" tokens of `command_line` in order, each "console=" and its
// value, separated by single blanks; kDefaultConsoleOptions when there is
// none. A value with a byte outside letters, digits and ",._/:-+", or a
// console token whose quote is left open, gives InvalidConsoleOptions. The
// walk stops at a "--" token, after which the arguments belong to init.
[[nodiscard]] Result<std::string> extract_console_options(std::string_view command_line);

}  // namespace zox
