#pragma once
// The controlling terminal as the installer owns it: raw mode, the alternate
// screen and a hidden cursor from open_raw_terminal until
// console_restore_terminal, which puts everything back exactly. While a
// terminal is open, a fatal stop restores it too.

#include <cstdint>
#include <string_view>
#include <termios.h>

#include "base/result.h"
#include "installer/console/console_keyboard.h"

namespace zox {

// The record bytes leave through: the descriptor directly followed by the
// sticky failed flag that the renderer's terminal sink sets and the main loop
// reads after every frame.
struct TerminalOutput {
  int fd = -1;
  bool failed = false;
};

// Not movable: the renderer keeps the address of `output` and a fatal stop
// reaches the handle through its address.
struct TerminalHandle {
  int fd = -1;
  termios saved_termios{};
  TerminalOutput output;
  ConsoleKeyboardState keyboard;

  TerminalHandle() = default;
  ~TerminalHandle();
  TerminalHandle(const TerminalHandle&) = delete;
  TerminalHandle& operator=(const TerminalHandle&) = delete;

  bool is_open() const noexcept { return fd >= 0; }
};

inline constexpr std::string_view kTerminalOpenSequence = "\x1b[?1049h\x1b[?25l";
inline constexpr std::string_view kTerminalRestoreSequence =
    "\x1b[0m\x1b]112\x07\x1b[0 q\x1b[?25h\x1b[?1049l";
static_assert(kTerminalOpenSequence.size() == 14);
static_assert(kTerminalRestoreSequence.size() == 29);

// Opens "/dev/tty" into `out` (which must not be open), switches it to raw
// mode with TCSAFLUSH and enters the alternate screen with the cursor hidden.
// A failure leaves the terminal as it was found.
[[nodiscard]] Result<void> open_raw_terminal(TerminalHandle& out);

// Ends medium-raw keyboard mode, writes the restore sequence, restores the
// saved attributes and closes the terminal; every step is tried whatever the
// others did. Does nothing for a handle that is not open.
void console_restore_terminal(TerminalHandle& terminal) noexcept;

// Writes every byte; an error other than EINTR, or a write of nothing, is
// WriteFailed (write_all_fd) or TerminalWriteFailed (write_all_terminal).
[[nodiscard]] Result<void> write_all_fd(const TerminalOutput& output, std::string_view bytes);
[[nodiscard]] Result<void> write_all_terminal(int fd, std::string_view bytes);

struct TerminalSize {
  uint32_t columns = 0;
  uint32_t rows = 0;
};
[[nodiscard]] Result<TerminalSize> query_terminal_size(const TerminalHandle& terminal);

}  // namespace zox
