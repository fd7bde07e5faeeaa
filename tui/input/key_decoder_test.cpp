/*
 * Drives the decoder with byte strings and compares what comes out. decode renders each key as a
 * word and treats "|" as a poll timeout. The parameterized table covers each key family and must
 * also leave the decoder in ground. Separate tests cover split reads, mouse report fields, paste
 * marks, the bytes of a text key, overlong CSI, long strings, cleared counts and the pending call.
 */
#include "tui/input/key_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zox {
namespace {

// What a byte string decodes to, one word per key: the kind's name, or the
// text itself for a text key. Each "|" in the input stands for a poll timeout.
std::string decode(std::string_view input, KeyDecoder& decoder) {
  std::string out;
  // Skips calls that gave no key and separates keys with one space.
  auto add = [&](const DecodedKey& key) {
    if (!key.present) return;
    if (!out.empty()) out += ' ';
    // Text is appended as raw bytes, so a multibyte character shows up as itself in the expected
    // string.
    if (key.kind == DecodedKeyKind::text)
      out.append(reinterpret_cast<const char*>(key.text_bytes.data()), key.text_length);
    else
      out += decoded_key_kind_name(key.kind);
  };
  for (char c : input) {
    // Because "|" always means a timeout, this helper cannot feed a literal "|" byte.
    if (c == '|') add(key_decoder_pending(decoder));
    else add(key_decoder_feed(decoder, static_cast<uint8_t>(c)));
  }
  return out;
}

// Uses a fresh decoder, for inputs that need no state carried in from before.
std::string decode(std::string_view input) {
  KeyDecoder decoder;
  return decode(input, decoder);
}

struct Case {
  const char* name;
  std::string input;
  std::string keys;
};

// Makes failure messages name the case instead of printing its raw control bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class KeyFamilies : public testing::TestWithParam<Case> {};

TEST_P(KeyFamilies, DecodeAsTabled) {
  const Case& c = GetParam();
  KeyDecoder decoder;
  EXPECT_EQ(decode(c.input, decoder), c.keys);
  // Every tabled input ends on a complete sequence, so a decoder left elsewhere means a state was
  // not closed.
  EXPECT_EQ(decoder.state, KeyDecoderState::ground) << "left mid-sequence";
}

// The explicit lengths keep the NUL byte, which would otherwise end the string literal. Split
// literals such as "\xc3" "a" stop the hex escape from swallowing the letter that follows.
const Case kCases[] = {
    {"csi_arrows", "\x1b[A\x1b[B\x1b[C\x1b[D", "up down right left"},
    {"ss3_arrows", "\x1bOA\x1bOB\x1bOC\x1bOD", "up down right left"},
    {"page_keys", "\x1b[5~\x1b[6~", "page_up page_down"},
    {"control_bytes", std::string("\x03\x08\x7f\x09\x0a\x0d\x10", 7),
     "ctrl_c backspace backspace down enter enter ctrl_p"},
    {"other_controls_give_nothing", std::string("\x00\x01\x02\x1f", 4), ""},
    {"focus_out", "\x1b[O", "focus_out"},
    {"f2_three_ways", "\x1bOQ\x1b[12~\x1b[[B", "f2 f2 f2"},
    {"linux_console_other_function_key", "\x1b[[Ax", "x"},
    {"modified_arrow_is_nothing", "\x1b[1;5Ax", "x"},
    {"shift_tab_is_nothing", "\x1b[Z", ""},
    {"unknown_ss3_is_nothing", "\x1bOPx", "x"},
    {"lone_escape_on_timeout", "\x1b|", "escape"},
    {"escape_then_letter_loses_letter", "\x1bqz", "escape z"},
    {"two_escapes_then_quiet", "\x1b\x1b|", "escape"},
    {"utf8_two_bytes", "\xc3\xa9", "\xc3\xa9"},
    {"utf8_three_and_four_bytes", "\xe2\x82\xac\xf0\x9f\x98\x80", "\xe2\x82\xac \xf0\x9f\x98\x80"},
    {"cut_character_keeps_letter", "\xc3" "a", "a"},
    {"overlong_refused", "\xe0\x80\x80", ""},
    {"overlong_two_byte_refused", "\xc0\xaf", ""},
    {"surrogate_refused", "\xed\xa0\x80", ""},
    {"beyond_unicode_refused", "\xf4\x90\x80\x80", ""},
    {"stray_continuation_and_f8", "\x80\xbf\xf8\xff" "b", "b"},
    {"control_ends_character", "\xc3\x03\xa9", "ctrl_c"},
    {"osc_bel_swallowed", "\x1b]11;rgb:0000/0000/0000\x07x", "x"},
    {"osc_st_swallowed", "\x1b]0;title\x1b\\x", "x"},
    {"dcs_pm_apc_swallowed", "\x1bPdata\x1b\\\x1b^pm\x07\x1b_apc\x07y", "y"},
    {"paste_gives_text_not_enter", "\x1b[200~abc\n\x1b[201~", "a b c"},
    {"paste_with_embedded_escape", "\x1b[200~a\x1b" "b\x1b[201~c", "a b c"},
    {"paste_ending_in_escape", "\x1b[200~x\x1b\x1b[201~\r", "x enter"},
    {"paste_partial_marker_then_escape", "\x1b[200~\x1b[20\x1b[201~\x03", "ctrl_c"},
    {"paste_utf8", "\x1b[200~\xc3\xa9\x1b[201~", "\xc3\xa9"},
    {"paste_backspace_gives_nothing", "\x1b[200~\x7f\x1b[201~\x7f", "backspace"},
    {"cut_csi_skipped_to_final", "\x1b[1;|5Az", "z"},
    {"cut_ss3_skipped", "\x1bO|Az", "z"},
    {"escape_restarts_cut_csi", "\x1b[1;\x1b[Az", "up z"},
    {"escape_restarts_cut_ss3", "\x1bO\x1b[Bz", "down z"},
    {"escape_restarts_skipped_csi", "\x1b[" + std::string(70, '1') + "\x1b[Cz", "right z"},
    {"sgr_mouse_press_and_release", "\x1b[<0;79;1M\x1b[<0;79;1m", "mouse mouse"},
    {"sgr_mouse_malformed_is_nothing", "\x1b[<0;1;2;3M\x1b[<0;0;5M\x1b[<256;5;5M\x1b[<0;;5Mz", "z"},
    {"pasted_mouse_report_is_text", "\x1b[200~\x1b[<0;1;1M\x1b[201~", "< 0 ; 1 ; 1 M"},
};

// Each instance is named after its case name.
INSTANTIATE_TEST_SUITE_P(Table, KeyFamilies, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KeyDecoder, SplitReadsGiveTheSameKeys) {
  // Feeding a stream in pieces (with no timeout between them) must not
  // change what comes out, because the decoder keeps its state across reads.
  const std::string stream = "\x1b[A\xc3\xa9\x1b[200~pa\x1bste\x1b[201~\x1bOQ\x1b]x\x07\r";
  const std::string whole = decode(stream);
  // Tries every cut, including the empty first and last pieces.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    KeyDecoder decoder;
    std::string first = decode(stream.substr(0, cut), decoder);
    std::string second = decode(stream.substr(cut), decoder);
    // Joins the two halves the same way decode separates keys.
    std::string joined = first.empty() ? second : second.empty() ? first : first + " " + second;
    EXPECT_EQ(joined, whole) << "cut at " << cut;
  }
  // The ESC inside the paste is dropped, so "pa\x1bste" gives the letters p a s t e.
  EXPECT_EQ(whole, "up \xc3\xa9 p a s t e f2 enter");
}

// SGR mouse reports: exactly three numbers, a button up to 255 and cells
// from 1 to 65535; "M" presses and "m" releases.
TEST(KeyDecoder, MouseReportsCarryButtonCellAndPress) {
  struct MouseCase {
    std::string input;
    bool present;
    MouseReport report;
  };
  // These are fed without timeouts, so only the last byte's result matters; the earlier bytes of a
  // report give no key.
  const MouseCase cases[] = {
      {"\x1b[<0;79;1M", true, {0, 79, 1, 1}},
      {"\x1b[<0;79;1m", true, {0, 79, 1, 0}},
      {"\x1b[<64;3;4M", true, {64, 3, 4, 1}},
      {"\x1b[<255;65535;65535m", true, {255, 65535, 65535, 0}},
      {"\x1b[<0;1;2;3M", false, {}},   // four numbers
      {"\x1b[<0;5M", false, {}},       // two numbers
      {"\x1b[<0;;5M", false, {}},      // an empty number
      {"\x1b[<0;0;5M", false, {}},     // column 0
      {"\x1b[<0;5;0M", false, {}},     // row 0
      {"\x1b[<256;5;5M", false, {}},   // button past 255
      {"\x1b[<0;65536;5M", false, {}},  // column past 65535
      {"\x1b[<0;5;99999999999M", false, {}},
      {"\x1b[<0;5;5H", false, {}},     // another final byte
      {"\x1b[<-1;5;5M", false, {}},
  };
  for (const MouseCase& c : cases) {
    KeyDecoder decoder;
    DecodedKey last;
    for (char byte : c.input) last = key_decoder_feed(decoder, static_cast<uint8_t>(byte));
    // Valid and malformed reports alike must end on their final byte and return to ground.
    EXPECT_EQ(decoder.state, KeyDecoderState::ground);
    ASSERT_EQ(last.present != 0, c.present) << testing::PrintToString(c.input);
    if (!c.present) continue;
    EXPECT_EQ(last.kind, DecodedKeyKind::mouse);
    EXPECT_EQ(last.mouse.button, c.report.button);
    EXPECT_EQ(last.mouse.column, c.report.column);
    EXPECT_EQ(last.mouse.row, c.report.row);
    EXPECT_EQ(last.mouse.press, c.report.press);
  }
}

TEST(KeyDecoder, PastedTextIsMarked) {
  KeyDecoder decoder;
  std::string marks;
  for (char byte : std::string_view("a\x1b[200~b\x1b[201~c")) {
    DecodedKey key = key_decoder_feed(decoder, static_cast<uint8_t>(byte));
    if (key.present) marks += key.pasted ? 'P' : 'T';
  }
  // a comes before the paste, b inside it and c after it.
  EXPECT_EQ(marks, "TPT");
}

TEST(KeyDecoder, TextKeyCarriesBytesAndLength) {
  KeyDecoder decoder;
  // The first three bytes of a 4-byte character give no key.
  EXPECT_FALSE(key_decoder_feed(decoder, 0xF0).present);
  EXPECT_FALSE(key_decoder_feed(decoder, 0x9F).present);
  EXPECT_FALSE(key_decoder_feed(decoder, 0x98).present);
  DecodedKey key = key_decoder_feed(decoder, 0x80);
  ASSERT_TRUE(key.present);
  EXPECT_EQ(key.kind, DecodedKeyKind::text);
  EXPECT_EQ(key.text_length, 4);
  EXPECT_EQ(key.text_bytes, (std::array<uint8_t, 4>{0xF0, 0x9F, 0x98, 0x80}));

  key = key_decoder_feed(decoder, 'q');
  EXPECT_EQ(key.text_length, 1);
  // The remaining bytes are zero, so nothing carries over from the earlier 4-byte key.
  EXPECT_EQ(key.text_bytes, (std::array<uint8_t, 4>{'q', 0, 0, 0}));
}

TEST(KeyDecoder, OverlongCsiIsSkippedToItsFinalByte) {
  std::string input = "\x1b[";
  // 200 parameters overflow the 64-byte buffer, so the rest is skipped up to "A" and only x is
  // typed.
  input += std::string(200, '1');
  input += "A";
  EXPECT_EQ(decode(input + "x"), "x");
  // 63 parameters and the final byte still fit and are compared (no match).
  EXPECT_EQ(decode("\x1b[" + std::string(63, '1') + "Ax"), "x");
}

TEST(KeyDecoder, LongStringKeepsBeingSwallowedUntilTerminated) {
  KeyDecoder decoder;
  std::string input = "\x1b]";
  // 70000 bytes pass the 65535 limit, leaving the decoder in the overflow state.
  input += std::string(70000, 'a');
  EXPECT_EQ(decode(input, decoder), "");
  EXPECT_EQ(decoder.state, KeyDecoderState::string_overflow);
  // ESC followed by "c" is no terminator, so the decoder goes back to swallowing.
  EXPECT_EQ(decode(std::string(1000, 'b') + "\x1b" "c", decoder), "");
  EXPECT_EQ(decode("\x1b\\z", decoder), "z");

  // A quiet terminal in the middle of a string: the rest is swallowed too.
  EXPECT_EQ(decode("\x1b]abc|def\x07g", decoder), "g");
}

TEST(KeyDecoder, EndOfSequenceClearsCounts) {
  KeyDecoder decoder;
  // Covers a BEL-ended string, an unknown CSI ending at "H", and a paste whose partial marker is
  // restarted by an ESC.
  decode("\x1b]abc\x07\x1b[12;3H\x1b[200~\x1b[2\x1b[201~", decoder);
  EXPECT_EQ(decoder.state, KeyDecoderState::ground);
  EXPECT_EQ(decoder.string_count, 0);
  EXPECT_EQ(decoder.csi_count, 0);
  EXPECT_EQ(decoder.paste_match, 0);
}

TEST(KeyDecoder, PendingOnlyActsOnCutSequences) {
  KeyDecoder decoder;
  // In ground there is nothing cut off, so no key comes out.
  EXPECT_FALSE(key_decoder_pending(decoder).present);
  decode("\x1b[200~", decoder);
  EXPECT_FALSE(key_decoder_pending(decoder).present);
  EXPECT_EQ(decoder.state, KeyDecoderState::paste) << "a quiet paste is still a paste";
}

}  // namespace
}  // namespace zox
