#include "installer/diagnostics/debug_front_end.h"

#include <gtest/gtest.h>

#include <string>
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

// Reads one line in a child on a pty while the parent types `typed` (and
// then hangs up, when asked). The child reports the error's code and whether
// the line equals `expected` through a pipe of its own.
struct LineRun {
  fakes::PtyRun pty;
  Error error = Error::None;
  bool matched = false;
};

enum class HangUp : bool { no, yes };

LineRun read_line_on_pty(const std::string& typed, LineEcho echo, const std::string& expected,
                         HangUp hang_up = HangUp::no) {
  int report[2];
  if (::pipe(report) != 0) return {};
  LineRun out;
  out.pty = fakes::run_on_pty(
      [&]() -> int {
        ::close(report[0]);
        uint16_t answer[2] = {error_code(Error::Unexpected), 0};
        auto pipe = install_signal_pipe();
        TerminalHandle terminal;
        if (pipe && open_raw_terminal(terminal)) {
          (void)write_all_terminal(terminal.fd, "ready>");
          EditBuffer line;
          auto read = read_terminal_line(terminal, *pipe, line, echo);
          answer[0] = read ? 0 : error_code(read.error());
          // A failed read must have wiped the line.
          answer[1] = read ? line.view() == expected : line.length == 0;
        }
        return ::write(report[1], answer, sizeof answer) == sizeof answer ? 0 : 1;
      },
      {24, 200, 0, 0},
      [&](int& master) {
        ::close(report[1]);
        std::string seen;
        if (!fakes::wait_for_output(master, seen, "ready>")) return;
        (void)!::write(master, typed.data(), typed.size());
        if (hang_up == HangUp::yes) {
          ::usleep(100 * 1000);
          ::close(master);
          master = -1;
        }
      });
  uint16_t answer[2] = {};
  if (::read(report[0], answer, sizeof answer) == sizeof answer) {
    out.error = error_from_code(answer[0]);
    out.matched = answer[1] != 0;
  }
  ::close(report[0]);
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
    EXPECT_TRUE(run.matched) << "the typed bytes are wiped";
  }
  // Exactly 128 bytes still fit.
  EXPECT_TRUE(read_line_on_pty(std::string(128, 'y') + "\r", LineEcho::hidden, std::string(128, 'y')).matched);
}

TEST(ReadTerminalLine, HangUpEndsTheRead) {
  LineRun run = read_line_on_pty("ab", LineEcho::visible, "", HangUp::yes);
  // The hang-up also sends SIGHUP; either way the read ends and wipes the line.
  EXPECT_TRUE(run.error == Error::TerminalDisconnected || run.error == Error::Canceled)
      << error_name(run.error);
  EXPECT_TRUE(run.matched);
}

}  // namespace
}  // namespace zox
