#include "notifications/centre/centre_terminal.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "base/fatal.h"
#include "base/fd_util.h"

namespace zox {
namespace {

// What the fatal hook needs to give the terminal back; set once raw mode is
// on and cleared by the normal restore.
std::atomic<int> g_fatal_fd{-1};
termios g_fatal_modes{};

void restore_on_fatal_stop() noexcept {
  const int fd = g_fatal_fd.exchange(-1);
  if (fd < 0) return;
  (void)!::write(fd, kCentreResetSequence.data(), kCentreResetSequence.size());
  ::tcsetattr(fd, TCSAFLUSH, &g_fatal_modes);
}

Error terminal_mode_error(int saved_errno) {
  if (saved_errno == EIO) return Error::ProcessOrphaned;
  if (saved_errno == ENOTTY) return Error::NotATerminal;
  return error_from_errno(saved_errno);
}

}  // namespace

Result<void> open_notify_terminal(NotifyTerminal& terminal) {
  int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return fail(error_from_errno(errno));
  terminal.fd = UniqueFd(fd);

  int r;
  do {
    r = ::tcgetattr(fd, &terminal.saved);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return fail(errno == ENOTTY ? Error::NotATerminal : error_from_errno(errno));
  terminal.modes_saved = true;

  termios raw = terminal.saved;
  raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  raw.c_cflag |= CS8;
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  do {
    r = ::tcsetattr(fd, TCSAFLUSH, &raw);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return fail(terminal_mode_error(errno));

  g_fatal_modes = terminal.saved;
  g_fatal_fd.store(fd);
  set_fatal_hook(restore_on_fatal_stop);

  terminal.started = true;
  TRY(write_all_fd(fd, kCentreStartSequence));
  terminal.sink.fd = fd;
  return {};
}

void restore_notify_terminal(NotifyTerminal& terminal) noexcept {
  g_fatal_fd.store(-1);
  const int fd = terminal.fd.get();
  if (fd >= 0) {
    if (terminal.started) {
      (void)!::write(fd, kCentreResetSequence.data(), kCentreResetSequence.size());
    }
    if (terminal.modes_saved) {
      int r;
      do {
        r = ::tcsetattr(fd, TCSAFLUSH, &terminal.saved);
      } while (r != 0 && errno == EINTR);
    }
  }
  terminal.fd.reset();
  terminal.started = false;
  terminal.modes_saved = false;
  terminal.sink.fd = -1;
}

TerminalSize clamp_terminal_size(uint32_t columns, uint32_t rows) noexcept {
  return TerminalSize{std::clamp<uint32_t>(columns, 1, kCentreMaxColumns),
                      std::clamp<uint32_t>(rows, 1, kCentreMaxRows)};
}

Result<TerminalSize> notify_ui_terminal_size(const NotifyTerminal& terminal) {
  winsize size{};
  if (::ioctl(terminal.fd.get(), TIOCGWINSZ, &size) != 0) {
    return fail(Error::TerminalSizeUnavailable);
  }
  return clamp_terminal_size(size.ws_col, size.ws_row);
}

}  // namespace zox
