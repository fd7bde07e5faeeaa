#include "tui/term/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/fatal.h"

namespace zox {
namespace {

// The terminal a fatal stop puts back. Only one is open at a time.
std::atomic<TerminalHandle*> g_open_terminal{nullptr};

int set_attributes(int fd, const termios& attributes) {
  for (;;) {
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
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  return raw;
}

// Runs inside fatal_stop: only system calls, no allocation.
void restore_terminal_on_fatal_stop() noexcept {
  TerminalHandle* terminal = g_open_terminal.exchange(nullptr);
  if (terminal != nullptr) console_restore_terminal(*terminal);
}

void register_open_terminal(TerminalHandle* terminal) noexcept {
  g_open_terminal.store(terminal);
  set_fatal_hook(restore_terminal_on_fatal_stop);
}

void unregister_open_terminal(TerminalHandle* terminal) noexcept {
  TerminalHandle* expected = terminal;
  if (g_open_terminal.compare_exchange_strong(expected, nullptr)) set_fatal_hook(nullptr);
}

}  // namespace

Result<void> open_raw_terminal(TerminalHandle& out, const TerminalModes& modes) {
  if (out.is_open()) return fail(Error::Busy);
  int fd;
  do {
    fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(error_from_errno(errno));

  termios saved{};
  for (;;) {
    if (::tcgetattr(fd, &saved) == 0) break;
    if (errno == EINTR) continue;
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

  FdSink output{.fd = fd};
  if (!write_all_fd(output, modes.open_sequence)) {
    (void)write_all_fd(output, modes.restore_sequence);
    set_attributes(fd, saved);
    ::close(fd);
    return fail(Error::WriteFailed);
  }

  out.fd = fd;
  out.saved_termios = saved;
  out.output = FdSink{.fd = fd};
  out.modes = modes;
  register_open_terminal(&out);
  return {};
}

void console_restore_terminal(TerminalHandle& terminal) noexcept {
  if (!terminal.is_open()) return;
  unregister_open_terminal(&terminal);
  // Each step is tried whatever the earlier ones did.
  if (terminal.before_restore.run != nullptr) {
    terminal.before_restore.run(terminal.before_restore.context, terminal.fd);
  }
  terminal.before_restore = RestoreStep{};
  (void)write_all_fd(terminal.output, terminal.modes.restore_sequence);
  set_attributes(terminal.fd, terminal.saved_termios);
  ::close(terminal.fd);
  terminal.fd = -1;
  terminal.output = FdSink{};
}

TerminalHandle::~TerminalHandle() { console_restore_terminal(*this); }

Result<void> write_all_terminal(int fd, std::string_view bytes) {
  if (!write_all_fd(fd, bytes)) return fail(terminal_write_error(fd));
  return {};
}

namespace {

// The kernel marks the terminal hung up before its writes and its window
// size start failing, so a poll after the failure sees POLLHUP. A pipe whose
// reader left shows POLLERR only: that is a failed write, not a terminal that
// went away.
bool hung_up(int fd) {
  pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
  int ready;
  do {
    ready = ::poll(&p, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready > 0 && (p.revents & POLLHUP);
}

}  // namespace

Error terminal_write_error(int fd) {
  return hung_up(fd) ? Error::TerminalDisconnected : Error::TerminalWriteFailed;
}

Result<TerminalSize> read_window_size(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0) {
    return fail(hung_up(fd) ? Error::TerminalDisconnected : Error::TerminalSizeUnavailable);
  }
  return TerminalSize{.columns = size.ws_col, .rows = size.ws_row};
}

Result<TerminalSize> query_terminal_size(const TerminalHandle& terminal) {
  TerminalSize size = TRY(read_window_size(terminal.fd));
  if (size.columns == 0 || size.rows == 0) return fail(Error::TerminalSizeUnavailable);
  return size;
}

}  // namespace zox
