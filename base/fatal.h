#pragma once
// The process-wide fatal stop. Lower layers (the text layer's reference-count
// failures, assertions) call fatal_stop; the program registers a hook that
// puts the terminal back before the process ends, so no library below the
// programs needs to know about terminals.

#include <string_view>

namespace zox {

using FatalHook = void (*)() noexcept;

// Registers the hook; a later call replaces it. nullptr removes it.
void set_fatal_hook(FatalHook hook) noexcept;

// Runs the hook once (even when several threads stop at once), writes
// `message` and a newline to standard error and aborts.
[[noreturn]] void fatal_stop(std::string_view message) noexcept;

}  // namespace zox

#define ZOX_ASSERT(cond)                                                          \
  do {                                                                            \
    if (!(cond)) ::zox::fatal_stop("assertion failed: " #cond " at " __FILE__);   \
  } while (0)
