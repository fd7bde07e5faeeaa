/*
 * Switches the console keyboard into medium-raw mode and back through a table of three operations,
 * and supplies the Linux table built on ioctl. The state records the mode found and whether the
 * switch is on. A switch to the mode already in force returns before any call, and each switch
 * that happens ends by flushing pending input. restore_keyboard_with_terminal installs a step that
 * the terminal's restore runs to switch off, ignoring the result and clearing the state.
 */
#include "installer/console/console_keyboard.h"

#include <sys/ioctl.h>
#include <termios.h>

namespace zox {
namespace {

constexpr unsigned long kGetKeyboardMode = 0x4B44;  // KDGKBMODE
constexpr unsigned long kSetKeyboardMode = 0x4B45;  // KDSKBMODE
constexpr unsigned long kFlushTerminal = 0x540B;     // TCFLSH

int linux_get_mode(int fd, uint32_t* mode) {
  int value = 0;
  // The mode comes back as an int and is widened only on success.
  if (::ioctl(fd, kGetKeyboardMode, &value) != 0) return -1;
  *mode = static_cast<uint32_t>(value);
  return 0;
}

int linux_set_mode(int fd, uint32_t mode) {
  // The mode is passed by value as the ioctl argument.
  return ::ioctl(fd, kSetKeyboardMode, static_cast<unsigned long>(mode));
}

int linux_flush_input(int fd) { return ::ioctl(fd, kFlushTerminal, TCIFLUSH); }

void switch_off_before_restore(void* context, int fd) noexcept {
  auto* state = static_cast<ConsoleKeyboardState*>(context);
  (void)set_console_keyboard_raw(*state, fd, KeyboardSwitch::off);
  *state = ConsoleKeyboardState{};
}

}  // namespace

Result<void> set_console_keyboard_raw(ConsoleKeyboardState& state, int fd, KeyboardSwitch to,
                                      const ConsoleKeyboardOps& ops) {
  if (to == KeyboardSwitch::on) {
    if (state.active) return {};
    uint32_t found = 0;
    if (ops.get_mode(fd, &found) != 0) return fail(Error::KeyboardModeUnavailable);
    if (ops.set_mode(fd, kKeyboardModeMediumRaw) != 0) return fail(Error::KeyboardModeUnavailable);
    // The state changes only after both calls succeed, so a refusal leaves it untouched.
    state.saved_mode = found;
    state.active = 1;
  } else {
    if (!state.active) return {};
    // On failure the state still says raw, so a later switch-off tries again.
    if (ops.set_mode(fd, state.saved_mode) != 0) return fail(Error::KeyboardRestoreFailed);
    state = ConsoleKeyboardState{};
  }
  // Keys typed in the old mode mean something else in the new one.
  if (ops.flush_input(fd) != 0) return fail(Error::KeyboardInputFlushFailed);
  return {};
}

constexpr ConsoleKeyboardOps kLinuxConsoleKeyboard = {
    .get_mode = linux_get_mode,
    .set_mode = linux_set_mode,
    .flush_input = linux_flush_input,
};

void restore_keyboard_with_terminal(TerminalHandle& terminal, ConsoleKeyboardState& state) noexcept {
  terminal.before_restore = RestoreStep{&state, switch_off_before_restore};
}

}  // namespace zox
