#pragma once
// The centre's terminal modes over the shared terminal: the alternate
// screen, a hidden cursor, SGR mouse reporting and bracketed paste, and the
// sequence that undoes all of it. The terminal library restores it on a
// fatal stop too, so a crash never leaves the user's shell on the alternate
// screen with mouse reports.

#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "tui/term/terminal.h"

namespace zox {

inline constexpr std::string_view kCentreStartSequence =
    "\x1b[?1049h\x1b[?25l\x1b[?1000h\x1b[?1006h\x1b[?2004h";
inline constexpr std::string_view kCentreResetSequence =
    "\x1b[?2004l\x1b[?1006l\x1b[?1000l\x1b[0m\x1b[?25h\x1b[?1049l";
static_assert(kCentreStartSequence.size() == 38);
static_assert(kCentreResetSequence.size() == 42);
inline constexpr TerminalModes kCentreTerminalModes{kCentreStartSequence, kCentreResetSequence};

inline constexpr uint32_t kCentreMaxColumns = 512;
inline constexpr uint32_t kCentreMaxRows = 256;

// Opens /dev/tty in raw mode and writes the start sequence; a failure leaves
// the terminal as it was found.
[[nodiscard]] Result<void> open_notify_terminal(TerminalHandle& terminal);

// Writes the reset sequence, restores the saved modes and closes the
// descriptor. Errors are ignored.
void restore_notify_terminal(TerminalHandle& terminal) noexcept;

// The window size, columns clamped to 1..512 and rows to 1..256;
// TerminalSizeUnavailable when it cannot be read.
[[nodiscard]] Result<TerminalSize> notify_ui_terminal_size(const TerminalHandle& terminal);

// The size as the centre uses it.
TerminalSize clamp_terminal_size(uint32_t columns, uint32_t rows) noexcept;

}  // namespace zox
