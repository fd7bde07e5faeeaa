/*
 * Tests the terminal layer by running each scenario in a child attached to a pseudo-terminal
 * through run_on_pty, then checking the child's exit status and the bytes it wrote. Exit codes of
 * 10 and up name the step that failed inside the child. The written bytes are checked literally
 * and also replayed through libvterm, which reports alternate-screen and cursor-visibility changes
 * independently of the constants under test. Other tests cover a fatal stop, the order of the
 * restore step, custom mode sequences, window sizes, a process with no controlling terminal, and
 * how write and size failures are named.
 */
#include "tui/term/terminal.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>

#include <csignal>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vterm.h>

#include "base/fatal.h"
#include "tests/fakes/pty_child.h"

namespace zox {
namespace {

using fakes::PtyRun;
using fakes::run_on_pty;

// Only the flag words and the control characters are compared; other fields, such as line speeds,
// are left out.
bool same_attributes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// An independent reading of the bytes: libvterm's view of the screen modes.
struct VtermModes {
  bool altscreen = false;
  bool cursor_visible = true;
  // Counts every alternate-screen change, so output that switched on and back off can be told from
  // output that never switched.
  int alt_switches = 0;
};

VtermModes interpret(std::string_view bytes) {
  VtermModes modes;
  // A fresh 24 by 80 screen on each call, so no state carries over from one interpretation to the
  // next.
  VTerm* vt = vterm_new(24, 80);
  vterm_set_utf8(vt, 1);
  VTermState* state = vterm_obtain_state(vt);
  VTermStateCallbacks callbacks{};
  // The lambda captures nothing, so it converts to the plain function pointer libvterm expects;
  // the VtermModes arrives through the user pointer.
  callbacks.settermprop = [](VTermProp prop, VTermValue* value, void* user) -> int {
    auto* m = static_cast<VtermModes*>(user);
    if (prop == VTERM_PROP_ALTSCREEN) {
      m->altscreen = value->boolean;
      ++m->alt_switches;
    }
    if (prop == VTERM_PROP_CURSORVISIBLE) m->cursor_visible = value->boolean;
    return 1;
  };
  vterm_state_set_callbacks(state, &callbacks, &modes);
  vterm_state_reset(state, 1);
  vterm_input_write(vt, bytes.data(), bytes.size());
  // The callbacks have already filled `modes`, so the VTerm can be freed before returning.
  vterm_free(vt);
  return modes;
}

TEST(Terminal, OpenEntersRawAlternateScreenAndRestorePutsEverythingBack) {
  PtyRun run = run_on_pty([] {
    termios before{};
    ::tcgetattr(STDIN_FILENO, &before);
    TerminalHandle terminal;
    if (!open_raw_terminal(terminal)) return 10;
    termios raw{};
    ::tcgetattr(STDIN_FILENO, &raw);
    // These bits are the ones raw mode depends on: line editing, echo and signal keys must all be
    // off.
    if (raw.c_lflag & (ICANON | ECHO | ISIG)) return 11;
    if (raw.c_oflag & OPOST) return 12;
    if (raw.c_cc[VMIN] != 1 || raw.c_cc[VTIME] != 0) return 13;
    if (!write_all_fd(terminal.output, "inside")) return 14;
    console_restore_terminal(terminal);
    if (terminal.is_open()) return 15;
    termios after{};
    ::tcgetattr(STDIN_FILENO, &after);
    // Every flag and control character must match the values read before open, showing the saved
    // attributes came back exactly.
    return same_attributes(before, after) ? 0 : 16;
  });
  ASSERT_TRUE(WIFEXITED(run.status));
  ASSERT_EQ(WEXITSTATUS(run.status), 0);
  std::string expected = std::string(kTerminalOpenSequence) + "inside" +
                         std::string(kTerminalRestoreSequence);
  // The whole output in order, with nothing else written: the opening sequence, the frame text,
  // then the restore sequence.
  EXPECT_EQ(run.output, expected);

  VtermModes opened = interpret(kTerminalOpenSequence);
  EXPECT_TRUE(opened.altscreen);
  EXPECT_FALSE(opened.cursor_visible);
  VtermModes restored = interpret(run.output);
  EXPECT_FALSE(restored.altscreen);
  EXPECT_TRUE(restored.cursor_visible);
  // Two switches: on by the opening sequence, off by the restore sequence.
  EXPECT_EQ(restored.alt_switches, 2);
}

TEST(Terminal, FatalStopRestoresTheOpenTerminal) {
  PtyRun run = run_on_pty([] {
    TerminalHandle terminal;
    if (!open_raw_terminal(terminal)) return 10;
    // Never returns, so the restore can only come from the fatal hook that open_raw_terminal
    // registered.
    fatal_stop("stopped on purpose");
  });
  // The child ends by a signal, not an exit, yet its output still holds the restore sequence and
  // the message.
  ASSERT_TRUE(WIFSIGNALED(run.status));
  EXPECT_NE(run.output.find(kTerminalRestoreSequence), std::string::npos);
  EXPECT_FALSE(interpret(run.output).altscreen);
  EXPECT_NE(run.output.find("stopped on purpose"), std::string::npos);
}

// A higher layer's mode (the console keyboard) goes back before the screen,
// on a normal restore and on a fatal stop alike.
void write_marker(void*, int fd) noexcept { (void)!::write(fd, "<step>", 6); }

TEST(Terminal, RestoreStepRunsBeforeTheRestoreSequence) {
  PtyRun normal = run_on_pty([] {
    TerminalHandle terminal;
    if (!open_raw_terminal(terminal)) return 10;
    terminal.before_restore = RestoreStep{nullptr, write_marker};
    console_restore_terminal(terminal);
    // The step is cleared after it runs, so a later restore would not run it again.
    return terminal.before_restore.run == nullptr ? 0 : 11;
  });
  ASSERT_TRUE(WIFEXITED(normal.status));
  EXPECT_EQ(WEXITSTATUS(normal.status), 0);
  EXPECT_EQ(normal.output, std::string(kTerminalOpenSequence) + "<step>" +
                               std::string(kTerminalRestoreSequence));

  PtyRun fatal = run_on_pty([] {
    TerminalHandle terminal;
    if (!open_raw_terminal(terminal)) return 10;
    terminal.before_restore = RestoreStep{nullptr, write_marker};
    fatal_stop("stopped on purpose");
  });
  ASSERT_TRUE(WIFSIGNALED(fatal.status));
  // The marker must sit directly before the restore sequence on the fatal path too.
  EXPECT_NE(fatal.output.find("<step>" + std::string(kTerminalRestoreSequence)), std::string::npos);
}

TEST(Terminal, ModesChooseTheOpeningAndRestoreBytes) {
  PtyRun run = run_on_pty([] {
    TerminalHandle terminal;
    // Custom strings show that the handle writes the modes it is given rather than the built-in
    // constants.
    if (!open_raw_terminal(terminal, TerminalModes{"<open>", "<close>"})) return 10;
    if (!write_all_fd(terminal.output, "body")) return 11;
    console_restore_terminal(terminal);
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(run.status));
  EXPECT_EQ(WEXITSTATUS(run.status), 0);
  EXPECT_EQ(run.output, "<open>body<close>");
}

TEST(Terminal, SizeComesFromTheWindowAndZeroRowsIsUnavailable) {
  struct {
    winsize size;
    int expected;
  } cases[] = {{{30, 100, 0, 0}, 0}, {{0, 100, 0, 0}, 1}, {{30, 0, 0, 0}, 1}};
  for (const auto& c : cases) {
    PtyRun run = run_on_pty(
        [&] {
          TerminalHandle terminal;
          if (!open_raw_terminal(terminal)) return 10;
          auto size = query_terminal_size(terminal);
          if (!size) return size.error() == Error::TerminalSizeUnavailable ? 1 : 11;
          return size->columns == 100 && size->rows == 30 ? 0 : 12;
        },
        c.size);
    ASSERT_TRUE(WIFEXITED(run.status));
    EXPECT_EQ(WEXITSTATUS(run.status), c.expected) << c.size.ws_row << "x" << c.size.ws_col;
  }
}

TEST(Terminal, WithoutControllingTerminalOpenFailsByName) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();  // a new session has no controlling terminal
    TerminalHandle terminal;
    // Opening /dev/tty fails in the new session; the open must be named NoDevice and the handle
    // must stay closed.
    auto opened = open_raw_terminal(terminal);
    ::_exit(!opened && opened.error() == Error::NoDevice && !terminal.is_open() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(Terminal, WritesReportTheirOwnError) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  ::signal(SIGPIPE, SIG_IGN);
  // With its reader closed and SIGPIPE ignored, a write to this pipe fails instead of ending the
  // process.
  FdSink output{.fd = fds[1]};
  EXPECT_EQ(write_all_fd(output, "x").error(), Error::WriteFailed);
  EXPECT_TRUE(output.failed) << "the frame loop sees a failed write";
  // A pipe has no hang-up for poll to report, so the failure is a plain write failure.
  EXPECT_EQ(write_all_terminal(fds[1], "x").error(), Error::TerminalWriteFailed);
  EXPECT_TRUE(write_all_terminal(fds[1], "")) << "nothing to write succeeds at once";
  ::close(fds[1]);
}

// A frame written (or the window size read) as the terminal hangs up fails
// with EIO before the loop's poll can see the hang-up; the failure must
// still read as a disconnect.
// Which error a write gets depends only on the terminal's state: a live one
// that refuses a write is a write failure, a hung-up one a disconnect.
TEST(Terminal, AFailureOnAHungUpTerminalIsADisconnect) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const char* name = ::ptsname(master);
  ASSERT_NE(name, nullptr);
  int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  // A read-only descriptor on a live slave: writes to it fail while the terminal itself is still
  // up.
  int read_only = ::open(name, O_RDONLY | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(read_only, 0);

  EXPECT_EQ(write_all_terminal(read_only, "x").error(), Error::TerminalWriteFailed)
      << "a live terminal that refuses a write";
  // While the master is open, poll finds no hang-up on the slave.
  EXPECT_EQ(terminal_write_error(slave), Error::TerminalWriteFailed);
  EXPECT_TRUE(read_window_size(slave).has_value());

  ::close(master);
  // Closing the master hangs up the slave, so the failed size ioctl is read as a disconnect.
  EXPECT_EQ(read_window_size(slave).error(), Error::TerminalDisconnected);
  FdSink output{.fd = slave};
  EXPECT_FALSE(write_all_fd(output, "frame"));
  EXPECT_TRUE(output.failed);
  // The sticky failed flag and the descriptor are enough to name the failure after the write has
  // returned.
  EXPECT_EQ(terminal_write_error(output.fd), Error::TerminalDisconnected);
  EXPECT_EQ(write_all_terminal(slave, "x").error(), Error::TerminalDisconnected);
  ::close(read_only);
  ::close(slave);
}

}  // namespace
}  // namespace zox
