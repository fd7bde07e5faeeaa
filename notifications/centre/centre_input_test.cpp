#include "notifications/centre/centre_input.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace zox {
namespace {

// Every event the bytes produce, written as short words.
std::string decode(std::string_view bytes, CentreInput& input) {
  std::string out;
  for (char c : bytes) {
    auto event = decode_input_byte(input, static_cast<uint8_t>(c));
    if (!event) continue;
    if (!out.empty()) out += ' ';
    switch (event->kind) {
      case InputKind::quit: out += "quit"; break;
      case InputKind::scroll_up: out += "up"; break;
      case InputKind::scroll_down: out += "down"; break;
      case InputKind::mouse:
        out += (event->press ? "press:" : "release:") + std::to_string(event->button) + "@" +
               std::to_string(event->column) + "," + std::to_string(event->row);
        break;
    }
  }
  return out;
}

TEST(CentreInput, Table) {
  struct Case {
    std::string_view bytes, events;
  };
  const Case cases[] = {
      {"q", "quit"},
      {"\x03", "quit"},
      {"kjx ", "up down"},
      {"\x1b[<0;79;1M\x1b[<0;79;1m", "press:0@79,1 release:0@79,1"},
      {"\x1b[<64;3;4M\x1b[<65;3;4M", "press:64@3,4 press:65@3,4"},
      {"\x1b[<0;1;2;3M", ""},          // four parameters
      {"\x1b[<0;0;5M", ""},            // a zero column
      {"\x1b[<256;5;5M", ""},          // button beyond 255
      {"\x1b[<0;65536;5M", ""},        // column beyond 65535
      {"\x1b[<0;;5M", ""},             // an empty parameter
      {"\x1b[<0;5M", ""},              // two parameters
      {"\x1bOj", ""},                  // ESC O is SS3: the j goes with it
      {"\x1bOAj", "down"},             // an SS3 arrow is ignored whole
      {"\x1bjk", "up"},                // ESC j: the j goes with the ESC
      {"\x1bxq", "quit"},              // ESC x: both dropped, then q acts
      {"\x1b[Aq", "quit"},             // an arrow key is ignored whole
      {"\x1b[200~q\x03jk\x1b[201~q", "quit"},  // pasted keys do nothing
      {"\x1b[200~\x1b[<0;1;1M\x1b[201~", ""},  // nor pasted mouse reports
      {"\x1b[<0;1\x1b[<0;2;3M", "press:0@2,3"},  // a new ESC restarts the sequence
      {"\x1b]0;title\x07q", "quit"},  // a terminal's string reply is swallowed whole
      {"\x1b[1;5Aj", "down"},          // so is a modified arrow
      {"\tq\r\x7f", "quit"},          // Tab, Enter and Backspace mean nothing here
      {"\xc3\xa9q", "quit"},          // nor does other text
  };
  for (const Case& c : cases) {
    CentreInput input;
    EXPECT_EQ(decode(c.bytes, input), c.events) << testing::PrintToString(std::string(c.bytes));
  }
}

TEST(CentreInput, OverlongSequenceIsDroppedAndLoneEscapeCanBeDropped) {
  CentreInput input;
  std::string long_sequence = "\x1b[" + std::string(200, '1');
  EXPECT_EQ(decode(long_sequence, input), "");
  EXPECT_EQ(decode("2q", input), "") << "the q ends the overlong sequence";
  EXPECT_EQ(decode("q", input), "quit");
  EXPECT_EQ(decode("\x1b[<0;" + std::string(70, '1') + ";1Mq", input), "quit")
      << "an overlong mouse report is no report";

  EXPECT_EQ(decode("\x1b", input), "");
  drop_pending_escape(input);
  EXPECT_EQ(decode("q", input), "quit");
}

TEST(CentreInput, PasteStateSpansReads) {
  CentreInput input;
  EXPECT_EQ(decode("\x1b[200~", input), "");
  EXPECT_EQ(decode("qq", input), "");
  EXPECT_EQ(decode("\x1b[201~", input), "");
  EXPECT_EQ(decode("q", input), "quit");
}

}  // namespace
}  // namespace zox
