/*
 * Runs the centre's terminal calls in a child on a pseudo-terminal and checks what reached it: the
 * exact start and reset sequences around written output, and window sizes clamped into range.
 */
#include "notifications/centre/centre_terminal.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <string>

#include "tests/fakes/pty_child.h"

namespace zox {
namespace {

using fakes::PtyRun;
using fakes::run_on_pty;

TEST(CentreTerminal, StartsAndResetsWithMouseAndPasteModes) {
  PtyRun run = run_on_pty([] {
    TerminalHandle terminal;
    if (!open_notify_terminal(terminal)) return 10;
    if (!write_all_fd(terminal.output, "frame")) return 11;
    restore_notify_terminal(terminal);
    // Exit codes 10 to 12 tell which step failed; 12 means restoring left the descriptor open.
    return terminal.is_open() ? 12 : 0;
  });
  ASSERT_TRUE(WIFEXITED(run.status));
  ASSERT_EQ(WEXITSTATUS(run.status), 0);
  EXPECT_EQ(run.output, "\x1b[?1049h\x1b[?25l\x1b[?1000h\x1b[?1006h\x1b[?2004h"
                        "frame"
                        "\x1b[?2004l\x1b[?1006l\x1b[?1000l\x1b[0m\x1b[?25h\x1b[?1049l");
}

TEST(CentreTerminal, SizeIsClampedNotRefused) {
  struct {
    winsize window;
    uint32_t columns, rows;
  } cases[] = {{{30, 100, 0, 0}, 100, 30}, {{300, 600, 0, 0}, 512, 256}, {{0, 0, 0, 0}, 1, 1}};
  for (const auto& c : cases) {
    PtyRun run = run_on_pty(
        [&] {
          TerminalHandle terminal;
          if (!open_notify_terminal(terminal)) return 10;
          auto size = notify_ui_terminal_size(terminal);
          if (!size) return 11;
          return *size == TerminalSize{c.columns, c.rows} ? 0 : 12;
        },
        c.window);
    ASSERT_TRUE(WIFEXITED(run.status));
    EXPECT_EQ(WEXITSTATUS(run.status), 0) << c.window.ws_col << "x" << c.window.ws_row;
  }
}

}  // namespace
}  // namespace zox
