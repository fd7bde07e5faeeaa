#pragma once
// The fatal stops of the text layer. A reference count that could not be
// kept right would later show another cluster or free one still on screen,
// so these end the program through the fatal-stop hook, which puts the
// terminal back first.

#include <string_view>

#include "base/error.h"
#include "tui/text/grapheme_pool.h"

namespace zox {

// "thread <id> panic: " + message + "error." + the error's name.
[[noreturn]] void panic_tracker_failure(std::string_view message, Error error) noexcept;

// For the renderer when a cell's gid no longer names its cluster:
// "Fatal: no grapheme bytes in pool for gid <gid>: error.<name>".
[[noreturn]] void panic_no_grapheme_bytes(Gid gid, Error error) noexcept;

}  // namespace zox
