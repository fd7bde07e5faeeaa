/*
 * Drives set_console_keyboard_raw against a fake console that records its mode and counts flushes,
 * and can refuse the get, set or flush requests. The fake is reset in SetUp, so each test starts
 * from its default mode. The last test runs on a pseudo-terminal in a child process and checks
 * that restoring the terminal clears the keyboard state and writes only the open and restore
 * sequences.
 */
#include "installer/console/console_keyboard.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include "tests/fakes/fake_console_keyboard.h"
#include "tests/fakes/pty_child.h"

namespace zox {
namespace {

using fakes::fake_console;
using fakes::kFakeConsoleKeyboard;

class ConsoleKeyboard : public testing::Test {
 protected:
  void SetUp() override { fake_console() = fakes::FakeConsole{}; }
  Result<void> set(KeyboardSwitch to) {
    return set_console_keyboard_raw(state_, 0, to, kFakeConsoleKeyboard);
  }
  ConsoleKeyboardState state_;
};

TEST_F(ConsoleKeyboard, OnAndOffRestoreTheModeFound) {
  ASSERT_TRUE(set(KeyboardSwitch::on));
  EXPECT_EQ(fake_console().mode, kKeyboardModeMediumRaw);
  // 3 is the fake console's default mode, saved by the switch.
  EXPECT_EQ(state_.saved_mode, 3u);
  EXPECT_EQ(state_.active, 1);
  ASSERT_TRUE(set(KeyboardSwitch::on)) << "a second switch on does nothing";
  EXPECT_EQ(state_.saved_mode, 3u);
  // The repeated switch returned before flushing, so only one flush was counted.
  EXPECT_EQ(fake_console().flushes, 1);

  ASSERT_TRUE(set(KeyboardSwitch::off));
  EXPECT_EQ(fake_console().mode, 3u);
  EXPECT_EQ(state_.active, 0);
  ASSERT_TRUE(set(KeyboardSwitch::off));
  // One flush for each real switch; the repeated switch-off added none.
  EXPECT_EQ(fake_console().flushes, 2);
}

TEST_F(ConsoleKeyboard, RefusalsAreNamedAndKeepTheState) {
  fake_console().refuse_get = true;
  EXPECT_EQ(set(KeyboardSwitch::on).error(), Error::KeyboardModeUnavailable);
  EXPECT_EQ(state_.active, 0);

  fake_console() = fakes::FakeConsole{.refuse_set = true};
  EXPECT_EQ(set(KeyboardSwitch::on).error(), Error::KeyboardModeUnavailable);
  EXPECT_EQ(state_.active, 0);
  // The set was refused before the flush step was reached.
  EXPECT_EQ(fake_console().flushes, 0);

  fake_console() = fakes::FakeConsole{};
  ASSERT_TRUE(set(KeyboardSwitch::on));
  fake_console().refuse_set = true;
  EXPECT_EQ(set(KeyboardSwitch::off).error(), Error::KeyboardRestoreFailed);
  EXPECT_EQ(state_.active, 1) << "still raw, so a later restore tries again";
}

TEST_F(ConsoleKeyboard, FailedFlushLeavesTheSwitchInForce) {
  fake_console().refuse_flush = true;
  EXPECT_EQ(set(KeyboardSwitch::on).error(), Error::KeyboardInputFlushFailed);
  EXPECT_EQ(state_.active, 1);
  EXPECT_EQ(fake_console().mode, kKeyboardModeMediumRaw);
}

// The terminal's restore switches the keyboard back and forgets the state,
// even where the console refuses (a pseudo-terminal has no keyboard mode).
TEST(ConsoleKeyboardWithTerminal, RestoreClearsTheState) {
  fakes::PtyRun run = fakes::run_on_pty([] {
    // Starts as if raw mode were on. The pseudo-terminal refuses the mode request, yet the restore
    // step still clears the state to zeros. Exit codes 10 and 11 tell a failed open from uncleared
    // state.
    ConsoleKeyboardState state{.saved_mode = 3, .active = 1};
    TerminalHandle terminal;
    if (!open_raw_terminal(terminal)) return 10;
    restore_keyboard_with_terminal(terminal, state);
    console_restore_terminal(terminal);
    return state.active == 0 && state.saved_mode == 0 ? 0 : 11;
  });
  ASSERT_TRUE(WIFEXITED(run.status));
  EXPECT_EQ(WEXITSTATUS(run.status), 0);
  EXPECT_EQ(run.output, std::string(kTerminalOpenSequence) + std::string(kTerminalRestoreSequence));
}

}  // namespace
}  // namespace zox
