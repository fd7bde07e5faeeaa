#pragma once
// The controlling terminal as a full-screen program owns it: raw mode and the
// program's own screen modes from open_raw_terminal until
// console_restore_terminal, which puts everything back exactly. While a
// terminal is open, a fatal stop restores it too.

#include <termios.h>

#include <cstdint>
#include <string_view>

#include "base/fd_util.h"
#include "base/result.h"

namespace zox {

// What a program writes when it takes the terminal over and what undoes it.
struct TerminalModes {
  std::string_view open_sequence;
  std::string_view restore_sequence;
};

// The alternate screen with a hidden cursor, and back to the normal screen
// with default attributes, cursor colour and cursor shape.
inline constexpr std::string_view kTerminalOpenSequence = "\x1b[?1049h\x1b[?25l";
inline constexpr std::string_view kTerminalRestoreSequence =
    "\x1b[0m\x1b]112\x07\x1b[0 q\x1b[?25h\x1b[?1049l";
static_assert(kTerminalOpenSequence.size() == 14);
static_assert(kTerminalRestoreSequence.size() == 29);
inline constexpr TerminalModes kFullScreenModes{kTerminalOpenSequence, kTerminalRestoreSequence};

// A step that runs first whenever the terminal is restored, a fatal stop
// included: a mode that a higher layer switched on over the same descriptor
// (the installer's console keyboard) goes back before the screen does. It
// runs inside a fatal stop, so it may only make system calls.
struct RestoreStep {
  void* context = nullptr;
  void (*run)(void* context, int fd) noexcept = nullptr;
};

// Not movable: the renderer keeps the address of `output` and a fatal stop
// reaches the handle through its address.
struct TerminalHandle {
  int fd = -1;
  termios saved_termios{};
  // Where frames and text leave; its failed flag is sticky, and the frame
  // loop reads it after every frame.
  FdSink output;
  TerminalModes modes = kFullScreenModes;
  RestoreStep before_restore;

  TerminalHandle() = default;
  ~TerminalHandle();
  TerminalHandle(const TerminalHandle&) = delete;
  TerminalHandle& operator=(const TerminalHandle&) = delete;

  bool is_open() const noexcept { return fd >= 0; }
};

// Opens "/dev/tty" into `out` (which must not be open), switches it to raw
// mode with TCSAFLUSH and writes the modes' opening sequence. A failure
// leaves the terminal as it was found.
[[nodiscard]] Result<void> open_raw_terminal(TerminalHandle& out,
                                             const TerminalModes& modes = kFullScreenModes);

// Runs the restore step, writes the restore sequence, restores the saved
// attributes and closes the terminal; every step is tried whatever the
// others did. Does nothing for a handle that is not open.
void console_restore_terminal(TerminalHandle& terminal) noexcept;

// Writes every byte to a bare descriptor (the plain-terminal dialogue); a
// failure is named by terminal_write_error.
[[nodiscard]] Result<void> write_all_terminal(int fd, std::string_view bytes);

// What a failed write to the terminal on `fd` means: TerminalDisconnected
// when the terminal has hung up (a write racing the hang-up fails with EIO
// before any poll of the loop can see it), otherwise TerminalWriteFailed.
[[nodiscard]] Error terminal_write_error(int fd);

struct TerminalSize {
  uint32_t columns = 0;
  uint32_t rows = 0;
  friend constexpr bool operator==(const TerminalSize&, const TerminalSize&) = default;
};

// The window size as the terminal reports it, zeros included;
// TerminalSizeUnavailable when it cannot be read, TerminalDisconnected when
// the terminal has hung up.
[[nodiscard]] Result<TerminalSize> read_window_size(int fd);

// The window size; a row or column count of 0 is TerminalSizeUnavailable too.
[[nodiscard]] Result<TerminalSize> query_terminal_size(const TerminalHandle& terminal);

}  // namespace zox
