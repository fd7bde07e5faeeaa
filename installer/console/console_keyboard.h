#pragma once
// The Linux console keyboard in medium-raw mode, for physical keyboard
// detection. The three console requests go through a small table so that a
// test can stand in for a virtual console.

#include <cstdint>

#include "base/result.h"
#include "tui/term/terminal.h"

namespace zox {

struct ConsoleKeyboardState {
  uint32_t saved_mode = 0;  // the mode found before switching
  uint8_t active = 0;       // medium-raw mode is on
};

// KDGKBMODE, KDSKBMODE and TCFLSH(TCIFLUSH); each returns 0 or -1 with errno.
struct ConsoleKeyboardOps {
  int (*get_mode)(int fd, uint32_t* mode);
  int (*set_mode)(int fd, uint32_t mode);
  int (*flush_input)(int fd);
};

extern const ConsoleKeyboardOps kLinuxConsoleKeyboard;

inline constexpr uint32_t kKeyboardModeMediumRaw = 2;  // K_MEDIUMRAW

enum class KeyboardSwitch : bool { off = false, on = true };

// On: saves the current mode and sets medium-raw (KeyboardModeUnavailable,
// state unchanged). Off: sets the saved mode back (KeyboardRestoreFailed,
// state unchanged). Either switch then discards pending input
// (KeyboardInputFlushFailed; the switch stands). Switching to the mode
// already in force does nothing.
[[nodiscard]] Result<void> set_console_keyboard_raw(ConsoleKeyboardState& state, int fd,
                                                    KeyboardSwitch to,
                                                    const ConsoleKeyboardOps& ops = kLinuxConsoleKeyboard);

// Makes restoring `terminal` switch the keyboard back first, before the
// restore sequence, a fatal stop included; errors are ignored there. `state`
// must outlive the terminal's open period.
void restore_keyboard_with_terminal(TerminalHandle& terminal, ConsoleKeyboardState& state) noexcept;

}  // namespace zox
