#pragma once
// The centre's own terminal: /dev/tty in raw mode with the alternate screen,
// a hidden cursor, SGR mouse reporting and bracketed paste, and the sequence
// that undoes all of it. A fatal stop restores the terminal too, so a crash
// never leaves the user's shell on the alternate screen with mouse reports.

#include <termios.h>

#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"
#include "tui/render/output_writer.h"

namespace zox {

inline constexpr std::string_view kCentreStartSequence =
    "\x1b[?1049h\x1b[?25l\x1b[?1000h\x1b[?1006h\x1b[?2004h";
inline constexpr std::string_view kCentreResetSequence =
    "\x1b[?2004l\x1b[?1006l\x1b[?1000l\x1b[0m\x1b[?25h\x1b[?1049l";

inline constexpr uint32_t kCentreMaxColumns = 512;
inline constexpr uint32_t kCentreMaxRows = 256;

struct NotifyTerminal {
  UniqueFd fd;
  termios saved{};
  bool modes_saved = false;
  bool started = false;  // the start sequence went out
  FdSink sink;           // the renderer's sink; its failed flag is the write-failed flag
};

struct TerminalSize {
  uint32_t columns = 0;
  uint32_t rows = 0;
  friend constexpr bool operator==(const TerminalSize&, const TerminalSize&) = default;
};

// Opens /dev/tty, saves its modes, switches to raw mode and writes the start
// sequence. On failure the terminal keeps what was done so far, and
// restore_notify_terminal undoes it.
[[nodiscard]] Result<void> open_notify_terminal(NotifyTerminal& terminal);

// Writes the reset sequence (when the start sequence went out), restores the
// saved modes and closes the descriptor. Errors are ignored.
void restore_notify_terminal(NotifyTerminal& terminal) noexcept;

// The window size, columns clamped to 1..512 and rows to 1..256;
// TerminalSizeUnavailable when it cannot be read.
[[nodiscard]] Result<TerminalSize> notify_ui_terminal_size(const NotifyTerminal& terminal);

// The size as the centre uses it.
TerminalSize clamp_terminal_size(uint32_t columns, uint32_t rows) noexcept;

}  // namespace zox
