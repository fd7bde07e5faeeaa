#include "installer/debug_front_end.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/fakes/pty_child.h"

namespace zox {
namespace {

TEST(SelectionNumber, ParsesAsTheDialogueExpects) {
  struct {
    const char* text;
    std::optional<uint64_t> value;
  } cases[] = {
      {"1", 1},        {"0", 0},         {"+2", 2},       {"-0", 0},
      {"1_0", 10},     {"007", 7},       {"-1", {}},      {"", {}},
      {"x", {}},       {"_1", {}},       {"1_", {}},      {" 1", {}},
      {"1 ", {}},      {"+", {}},        {"0x1", {}},     {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_selection_number(c.text), c.value) << c.text;
}

// Reads one line in a child on a pty while the parent types `typed`; the
// child's exit status is 0 for a line equal to `expected`, otherwise 100 plus
// the error's code (capped), so the parent can tell which error came.
struct LineRun {
  fakes::PtyRun pty;
  Error error = Error::None;
  bool matched = false;
};

LineRun read_line_on_pty(const std::string& typed, LineEcho echo, const std::string& expected) {
  LineRun out;
  out.pty = fakes::run_on_pty(
      [&]() -> int {
        auto pipe = install_signal_pipe();
        TerminalHandle terminal;
        if (!pipe || !open_raw_terminal(terminal)) return 1;
        (void)write_all_terminal(terminal.fd, "ready>");
        EditBuffer line;
        auto read = read_terminal_line(terminal, *pipe, line, echo);
        if (!read) {
          if (line.length != 0) return 2;  // a failed read must wipe the line
          return 100 + (error_code(read.error()) % 150);
        }
        return line.view() == expected ? 0 : 3;
      },
      {24, 200, 0, 0},
      [&](int& master) {
        std::string seen;
        if (fakes::wait_for_output(master, seen, "ready>"))
          (void)!::write(master, typed.data(), typed.size());
      });
  if (WIFEXITED(out.pty.status)) {
    int code = WEXITSTATUS(out.pty.status);
    out.matched = code == 0;
    if (code >= 100) out.error = error_from_code(static_cast<uint16_t>(code - 100));
  }
  return out;
}

TEST(ReadTerminalLine, VisibleLineIsEchoedAndBackspaceErasesIt) {
  LineRun run = read_line_on_pty("ab\xc3\xa9\x7f" "c\r", LineEcho::visible, "abc");
  EXPECT_TRUE(run.matched);
  EXPECT_EQ(run.pty.output, "ab\xc3\xa9\b \bc\r\n" + std::string(kTerminalRestoreSequence));
}

TEST(ReadTerminalLine, HiddenLineLeavesNoTraceAndBackspaceIsSilent) {
  LineRun run = read_line_on_pty("\x7fsecret\x7fT\r", LineEcho::hidden, "secreT");
  EXPECT_TRUE(run.matched);
  EXPECT_EQ(run.pty.output.find("secre"), std::string::npos);
  EXPECT_EQ(run.pty.output.find('\b'), std::string::npos);
  // After the prompt (read by the driver) only the line end and the restore.
  EXPECT_EQ(run.pty.output, "\r\n" + std::string(kTerminalRestoreSequence));
}

TEST(ReadTerminalLine, EndingsOtherThanEnter) {
  struct {
    std::string typed;
    Error error;
  } cases[] = {
      {"abc\x03", Error::Canceled},
      {"abc\x1b", Error::Canceled},  // a lone Escape, recognised after 100 ms
      {std::string(129, 'x'), Error::InputTooLong},
      {std::string(127, 'x') + "\xc3\xa9", Error::InputTooLong},
  };
  for (const auto& c : cases) {
    LineRun run = read_line_on_pty(c.typed, LineEcho::hidden, "");
    EXPECT_EQ(run.error, c.error) << c.typed.size() << " bytes";
  }
  // Exactly 128 bytes still fit.
  EXPECT_TRUE(read_line_on_pty(std::string(128, 'y') + "\r", LineEcho::hidden, std::string(128, 'y')).matched);
}

TEST(ReadTerminalLine, HangUpIsTerminalDisconnected) {
  LineRun out;
  out.pty = fakes::run_on_pty(
      [&]() -> int {
        auto pipe = install_signal_pipe();
        TerminalHandle terminal;
        if (!pipe || !open_raw_terminal(terminal)) return 1;
        (void)write_all_terminal(terminal.fd, "ready>");
        EditBuffer line;
        auto read = read_terminal_line(terminal, *pipe, line, LineEcho::visible);
        if (read) return 2;
        // The hang-up also sends SIGHUP; either way the read must end.
        return read.error() == Error::TerminalDisconnected || read.error() == Error::Canceled ? 0 : 3;
      },
      {24, 80, 0, 0},
      [&](int& master) {
        std::string seen;
        fakes::wait_for_output(master, seen, "ready>");
        (void)!::write(master, "ab", 2);
        ::usleep(100 * 1000);
        ::close(master);
        master = -1;
      });
  ASSERT_TRUE(WIFEXITED(out.pty.status));
  EXPECT_EQ(WEXITSTATUS(out.pty.status), 0);
}

}  // namespace
}  // namespace zox
