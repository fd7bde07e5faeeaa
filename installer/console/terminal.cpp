/*
 * Opens the controlling terminal in raw mode for the screens and puts it back. Opening saves the
 * attributes, sets raw ones, writes the open sequence and registers the handle, so a fatal stop
 * can restore it through a hook. Restoring unregisters, switches the console keyboard off, writes
 * the restore sequence, resets the attributes and closes. The destructor restores too, and
 * restoring a closed handle does nothing. Separate helpers write bytes in full and read the window
 * size.
 */
#include "installer/console/terminal.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "base/fatal.h"

namespace zox {
namespace {

// The terminal a fatal stop puts back. Only one is open at a time.
std::atomic<TerminalHandle*> g_open_terminal{nullptr};

// A write of zero bytes counts as failure, so a descriptor that accepts nothing cannot loop
// forever.
Result<void> write_all(int fd, std::string_view bytes, Error error) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(error);
    done += static_cast<size_t>(n);
  }
  return {};
}

int set_attributes(int fd, const termios& attributes) {
  for (;;) {
    // TCSAFLUSH also discards input that is still pending, so bytes typed under the old settings
    // are dropped.
    if (::tcsetattr(fd, TCSAFLUSH, &attributes) == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

termios raw_attributes(const termios& saved) {
  termios raw = saved;
  raw.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  raw.c_oflag &= ~tcflag_t(OPOST);
  raw.c_cflag &= ~tcflag_t(CSIZE | PARENB);
  raw.c_cflag |= CS8;
  // Without ISIG, Ctrl-C arrives as byte 3 instead of a signal.
  raw.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  // Each read blocks until at least one byte arrives, with no timer.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  return raw;
}

// Runs inside fatal_stop: only system calls, no allocation.
void restore_terminal_on_fatal_stop() noexcept {
  // The exchange takes the handle out of the slot, so only one caller restores it.
  TerminalHandle* terminal = g_open_terminal.exchange(nullptr);
  if (terminal != nullptr) console_restore_terminal(*terminal);
}

void register_open_terminal(TerminalHandle* terminal) noexcept {
  g_open_terminal.store(terminal);
  set_fatal_hook(restore_terminal_on_fatal_stop);
}

void unregister_open_terminal(TerminalHandle* terminal) noexcept {
  TerminalHandle* expected = terminal;
  // The slot and hook are cleared only when this handle is the one registered.
  if (g_open_terminal.compare_exchange_strong(expected, nullptr)) set_fatal_hook(nullptr);
}

}  // namespace

Result<void> open_raw_terminal(TerminalHandle& out) {
  // An open handle is refused rather than reopened over its descriptor.
  if (out.is_open()) return fail(Error::Busy);
  int fd;
  do {
    // O_NOCTTY keeps the open from making this the controlling terminal.
    fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(error_from_errno(errno));

  termios saved{};
  for (;;) {
    if (::tcgetattr(fd, &saved) == 0) break;
    if (errno == EINTR) continue;
    // ENOTTY means the descriptor is not a terminal; any other failure is reported as Unexpected.
    Error error = errno == ENOTTY ? Error::NotATerminal : Error::Unexpected;
    ::close(fd);
    return fail(error);
  }

  if (set_attributes(fd, raw_attributes(saved)) != 0) {
    Error error = errno == ENOTTY ? Error::NotATerminal
                  : errno == EIO  ? Error::ProcessOrphaned
                                  : Error::Unexpected;
    ::close(fd);
    return fail(error);
  }

  // After a partial write, the restore sequence and saved attributes are tried before closing.
  if (!write_all(fd, kTerminalOpenSequence, Error::WriteFailed)) {
    (void)write_all(fd, kTerminalRestoreSequence, Error::WriteFailed);
    set_attributes(fd, saved);
    ::close(fd);
    return fail(Error::WriteFailed);
  }

  out.fd = fd;
  out.saved_termios = saved;
  out.output = TerminalOutput{.fd = fd, .failed = false};
  out.keyboard = ConsoleKeyboardState{};
  // Registered only once the open has fully succeeded.
  register_open_terminal(&out);
  return {};
}

void console_restore_terminal(TerminalHandle& terminal) noexcept {
  if (!terminal.is_open()) return;
  // Unregistered first, so a fatal stop during the restore does not restore again.
  unregister_open_terminal(&terminal);
  // Each step is tried whatever the earlier ones did.
  (void)set_console_keyboard_raw(terminal.keyboard, terminal.fd, KeyboardSwitch::off);
  terminal.keyboard = ConsoleKeyboardState{};
  (void)write_all(terminal.fd, kTerminalRestoreSequence, Error::WriteFailed);
  set_attributes(terminal.fd, terminal.saved_termios);
  ::close(terminal.fd);
  // The handle no longer refers to the closed descriptor.
  terminal.fd = -1;
  terminal.output = TerminalOutput{};
}

TerminalHandle::~TerminalHandle() { console_restore_terminal(*this); }

Result<void> write_all_fd(const TerminalOutput& output, std::string_view bytes) {
  return write_all(output.fd, bytes, Error::WriteFailed);
}

// Same as write_all_fd but reports TerminalWriteFailed.
Result<void> write_all_terminal(int fd, std::string_view bytes) {
  return write_all(fd, bytes, Error::TerminalWriteFailed);
}

Result<TerminalSize> query_terminal_size(const TerminalHandle& terminal) {
  winsize size{};
  // A zero width or height counts as no size.
  if (::ioctl(terminal.fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0)
    return fail(Error::TerminalSizeUnavailable);
  return TerminalSize{.columns = size.ws_col, .rows = size.ws_row};
}

}  // namespace zox
