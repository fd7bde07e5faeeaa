// deps: zox_installer_ui zox_notify_centre zox_term zox_fakes_base
// The installer's screens and the notification centre in one binary: both
// read the terminal through one library, so they share one TerminalSize. Were
// either to define its own again, this file would stop compiling.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <type_traits>
#include <utility>

#include "installer/ui/installer_ui.h"
#include "notifications/centre/centre_terminal.h"
#include "tests/fakes/pty_child.h"
#include "tui/term/terminal.h"

namespace zox {
namespace {

using InstallerSize = decltype(query_terminal_size(std::declval<const TerminalHandle&>()))::value_type;
using CentreSize = decltype(notify_ui_terminal_size(std::declval<const TerminalHandle&>()))::value_type;
static_assert(std::is_same_v<InstallerSize, CentreSize>);
static_assert(std::is_same_v<InstallerSize, TerminalSize>);

TEST(OneTerminal, BothProgramsReadTheSameSize) {
  fakes::PtyRun run = fakes::run_on_pty(
      [] {
        TerminalHandle terminal;
        if (!open_raw_terminal(terminal)) return 10;
        auto installer = query_terminal_size(terminal);
        auto centre = notify_ui_terminal_size(terminal);
        if (!installer || !centre) return 11;
        return *installer == *centre && *installer == TerminalSize{100, 30} ? 0 : 12;
      },
      winsize{30, 100, 0, 0});
  ASSERT_TRUE(WIFEXITED(run.status));
  EXPECT_EQ(WEXITSTATUS(run.status), 0);
}

}  // namespace
}  // namespace zox
