/*
 * Checks the text layer from the bottom up: single code point table lookups, the pairwise break
 * step and the state it carries, whole-text segmentation, and the lenient UTF-8 decoder and
 * encoder. Segmentation cases are written as code point lists that utf8 turns into bytes. They are
 * compared as the byte offsets where clusters begin, so each expected vector is a running sum of
 * UTF-8 lengths.
 */
#include "tui/text/grapheme_break.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tui/text/unicode_props.h"
#include "tui/text/utf8.h"
#include "tui/text/width.h"

namespace zox {
namespace {

// Encodes each code point into a four-byte scratch buffer and appends only as many bytes as
// utf8_encode reports, so code points of any length can be mixed in one list.
std::string utf8(std::initializer_list<uint32_t> code_points) {
  std::string out;
  char buffer[4];
  for (uint32_t cp : code_points) out.append(buffer, utf8_encode(cp, buffer));
  return out;
}

// Byte offsets at which clusters start.
std::vector<uint32_t> cluster_starts(std::string_view text,
                                     WidthMethod method = WidthMethod::unicode) {
  // Runs the walker to its end; each successful next() fills cluster, and only its start offset is
  // kept, so these tests compare boundaries and not widths.
  std::vector<uint32_t> starts;
  GraphemeWalker walker(text, 2, method);
  GraphemeCluster cluster;
  while (walker.next(cluster)) starts.push_back(cluster.byte_offset);
  return starts;
}

// Spot checks of the tables: one code point per break class, then East Asian width, general
// category, emoji presentation and the zero-width flag, each with an edge such as an unassigned
// code point or 0x10FFFF.
TEST(UnicodeProps, LooksUpTheUnicode17Data) {
  EXPECT_EQ(unicode_grapheme_break_class('\r'), GraphemeBreakClass::CR);
  EXPECT_EQ(unicode_grapheme_break_class('\n'), GraphemeBreakClass::LF);
  EXPECT_EQ(unicode_grapheme_break_class(0x200C), GraphemeBreakClass::ZWNJ);
  EXPECT_EQ(unicode_grapheme_break_class(0x200D), GraphemeBreakClass::ZWJ);
  EXPECT_EQ(unicode_grapheme_break_class(0x094D), GraphemeBreakClass::InCB_Linker);
  EXPECT_EQ(unicode_grapheme_break_class(0x0915), GraphemeBreakClass::InCB_Consonant);
  EXPECT_EQ(unicode_grapheme_break_class(0x1F44D), GraphemeBreakClass::Emoji_Modifier_Base);
  EXPECT_EQ(unicode_grapheme_break_class(0x1F3FD), GraphemeBreakClass::Emoji_Modifier);
  EXPECT_EQ(unicode_grapheme_break_class(0x2764), GraphemeBreakClass::Extended_Pictographic);
  // Pictographs that are no emoji behave like letters; unassigned ones are
  // reserved for future emoji.
  EXPECT_EQ(unicode_grapheme_break_class(0x2605), GraphemeBreakClass::Other);
  EXPECT_EQ(unicode_grapheme_break_class(0x1F000), GraphemeBreakClass::Other);
  EXPECT_EQ(unicode_grapheme_break_class(0x1FFFD), GraphemeBreakClass::Extended_Pictographic);
  EXPECT_EQ(unicode_grapheme_break_class(0x0301), GraphemeBreakClass::Extend);
  EXPECT_EQ(unicode_grapheme_break_class(0x0600), GraphemeBreakClass::Prepend);
  EXPECT_EQ(unicode_grapheme_break_class(0xAC00), GraphemeBreakClass::LV);
  EXPECT_EQ(unicode_grapheme_break_class(0xAC01), GraphemeBreakClass::LVT);
  EXPECT_EQ(unicode_grapheme_break_class(0x1F1E6), GraphemeBreakClass::Regional_Indicator);

  EXPECT_EQ(unicode_east_asian_width('A'), EastAsianWidth::Na);
  EXPECT_EQ(unicode_east_asian_width(0x4E00), EastAsianWidth::W);
  EXPECT_EQ(unicode_east_asian_width(0x2FFFD), EastAsianWidth::W);  // unassigned, W by default
  EXPECT_EQ(unicode_east_asian_width(0xE000), EastAsianWidth::A);   // private use
  EXPECT_EQ(unicode_east_asian_width(0xFF21), EastAsianWidth::F);
  EXPECT_EQ(unicode_east_asian_width(0xFF61), EastAsianWidth::H);
  EXPECT_EQ(unicode_east_asian_width(0x10FFFF), EastAsianWidth::N);

  EXPECT_EQ(unicode_general_category('A'), GeneralCategory::Lu);
  EXPECT_EQ(unicode_general_category(0x0301), GeneralCategory::Mn);
  EXPECT_EQ(unicode_general_category(0xD800), GeneralCategory::Cs);
  EXPECT_EQ(unicode_general_category(0x10FFFF), GeneralCategory::Cn);
  EXPECT_EQ(unicode_props(0x1F600).emoji_presentation, 1);
  EXPECT_EQ(unicode_props(0x00A9).emoji_presentation, 0);

  EXPECT_EQ(unicode_zero_width_flag(0x0301), 1);
  EXPECT_EQ(unicode_zero_width_flag(0x00AD), 0);
  EXPECT_EQ(unicode_zero_width_flag(0x200B), 1);
  EXPECT_EQ(unicode_zero_width_flag(0x1160), 1);  // Hangul vowel jamo
  EXPECT_EQ(unicode_zero_width_flag(0xE0001), 1);
  EXPECT_EQ(unicode_zero_width_flag(0xE0000), 1);
  EXPECT_EQ(unicode_zero_width_flag(0x1F3FB), 1);
  EXPECT_EQ(unicode_zero_width_flag('A'), 0);
  EXPECT_EQ(unicode_zero_width_flag(0x13430), 0);
}

// The 32-bit loop variable can reach 0x10FFFF without wrapping. The totals pin the table contents,
// and every stage-one offset must fall on a 256-entry block boundary.
TEST(UnicodeProps, ZeroWidthFlagCountsAndSharedBlocks) {
  uint32_t count = 0;
  for (uint32_t cp = 0; cp <= 0x10FFFF; cp++) count += unicode_zero_width_flag(cp);
  EXPECT_EQ(count, 8365u);
  EXPECT_EQ(unicode_tables::zero_width_block_count, 82u);
  for (uint16_t offset : unicode_tables::props_stage1) EXPECT_EQ(offset % 256, 0);
}

// The step says whether a break falls between two code points and updates state for the next pair.
// Two regional indicators join and set ri_pair, so a third breaks and resets to none. Pictograph
// then ZWJ sets emoji_sequence, and the next pictograph joins. Consonant then virama sets
// conjunct_linked, so the next consonant joins.
TEST(GraphemeBreak, StepCarriesStateAcrossPairs) {
  GraphemeBreakState state = GraphemeBreakState::none;
  EXPECT_FALSE(grapheme_break_step(0x1F1E6, 0x1F1E7, state));
  EXPECT_EQ(state, GraphemeBreakState::ri_pair);
  EXPECT_TRUE(grapheme_break_step(0x1F1E7, 0x1F1E8, state));
  EXPECT_EQ(state, GraphemeBreakState::none);

  state = GraphemeBreakState::none;
  EXPECT_FALSE(grapheme_break_step(0x1F468, 0x200D, state));
  EXPECT_EQ(state, GraphemeBreakState::emoji_sequence);
  EXPECT_FALSE(grapheme_break_step(0x200D, 0x1F469, state));
  EXPECT_EQ(state, GraphemeBreakState::none);

  state = GraphemeBreakState::none;
  EXPECT_FALSE(grapheme_break_step(0x0915, 0x094D, state));
  EXPECT_EQ(state, GraphemeBreakState::conjunct_linked);
  EXPECT_FALSE(grapheme_break_step(0x094D, 0x0937, state));
}

struct SegmentCase {
  const char* name;
  std::string text;
  std::vector<uint32_t> starts;
};

// A regional indicator takes 4 bytes, so four of them make two flags at 0 and 8, and with three
// the odd one starts alone at 8. In man ZWJ ZWJ woman the second joiner ends the sequence, so
// woman starts at 4+3+3 = 10.
TEST(GraphemeBreak, ClusterBoundaries) {
  // A star is Other, so star ZWJ star breaks at 3+3 = 6, and a heart is no modifier base, so its
  // skin tone starts at 3. The cut-short pair becomes two one-byte clusters, and F0 takes the
  // three letters into one four-byte sequence. A replacement character ends regional pairing, so
  // the last two indicators pair at 8+3 = 11.
  const SegmentCase cases[] = {
      {"CR LF", "\r\n", {0}},
      {"LF CR", "\n\r", {0, 1}},
      {"control alone", "a\x01" "b", {0, 1, 2}},
      {"four regional indicators", utf8({0x1F1E6, 0x1F1E7, 0x1F1E8, 0x1F1E9}), {0, 8}},
      {"three regional indicators", utf8({0x1F1E6, 0x1F1E7, 0x1F1E8}), {0, 8}},
      {"man ZWJ woman", utf8({0x1F468, 0x200D, 0x1F469}), {0}},
      {"man ZWJ ZWJ woman", utf8({0x1F468, 0x200D, 0x200D, 0x1F469}), {0, 10}},
      {"heart ZWJ heart", utf8({0x2764, 0x200D, 0x2764}), {0}},
      {"star ZWJ star", utf8({0x2605, 0x200D, 0x2605}), {0, 6}},
      {"thumbs up, skin tone", utf8({0x1F44D, 0x1F3FD}), {0}},
      {"heart, skin tone", utf8({0x2764, 0x1F3FD}), {0, 3}},
      {"skin tone at start", utf8({0x1F3FD, 'a'}), {0, 4}},
      {"letter, skin tone", utf8({'a', 0x1F3FD}), {0, 1}},
      {"e acute", utf8({'e', 0x0301}), {0}},
      {"acute alone", utf8({0x0301, 'e'}), {0, 2}},
      {"KA VIRAMA SSA", utf8({0x0915, 0x094D, 0x0937}), {0}},
      {"KA ZWNJ SSA", utf8({0x0915, 0x200C, 0x0937}), {0, 6}},
      {"KA NUKTA VIRAMA SSA", utf8({0x0915, 0x093C, 0x094D, 0x0937}), {0}},
      {"prepend letter", utf8({0x0600, 'a'}), {0}},
      {"prepend LF", utf8({0x0600, '\n'}), {0, 2}},
      {"Hangul L V T", utf8({0x1100, 0x1161, 0x11A8}), {0}},
      {"cut-short sequence", "\xE4\xB8", {0, 1}},
      {"F0 and three letters", "\xF0" "abc", {0}},
      {"replacement joins nothing", utf8({0xFFFD, 0x0301}), {0, 3}},
      {"regional pair after replacement",
       utf8({0x1F1E6, 0x1F1E7, 0xFFFD, 0x1F1E8, 0x1F1E9}), {0, 8, 11}},
  };
  for (const SegmentCase& c : cases) {
    EXPECT_EQ(cluster_starts(c.text), c.starts) << c.name;
  }
}

// With unicode_no_zwj the joiner stays with the man, but the woman starts a new cluster at 4+3 =
// 7. With wcwidth the whole family stays one cluster.
TEST(GraphemeBreak, NoZwjMethodEndsClustersAfterEveryJoiner) {
  std::string family = utf8({0x1F468, 0x200D, 0x1F469});
  EXPECT_EQ(cluster_starts(family, WidthMethod::unicode_no_zwj), (std::vector<uint32_t>{0, 7}));
  EXPECT_EQ(cluster_starts(family, WidthMethod::wcwidth), (std::vector<uint32_t>{0}));
}

// A lead byte without enough following bytes yields U+FFFD with length 1, so a caller advances one
// byte at a time. A four-byte form may decode past 0x10FFFF, and overlong or surrogate forms keep
// their values. is_invalid_code_point is true above 0x10FFFF and for U+FFFD itself.
TEST(Utf8, LenientDecoding) {
  struct Case {
    std::string bytes;
    uint32_t code_point;
    uint32_t length;
  } cases[] = {
      {"A", 'A', 1},
      {"\xC3\xA9", 0xE9, 2},
      {"\xE4\xB8\x80", 0x4E00, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xE4\xB8", 0xFFFD, 1},
      {"\xC3", 0xFFFD, 1},
      {"\x80" "abc", ((0x80 & 7) << 18) | (('a' & 0x3F) << 12) | (('b' & 0x3F) << 6) | ('c' & 0x3F),
       4},
      {"\xF7\xBF\xBF\xBF", 0x1FFFFF, 4},
      {"\xC0\x80", 0, 2},           // overlong NUL keeps its value
      {"\xED\xA0\x80", 0xD800, 3},  // surrogate keeps its value
  };
  for (const Case& c : cases) {
    Utf8Decoded decoded = utf8_decode(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(decoded.code_point, c.code_point) << c.bytes;
    EXPECT_EQ(decoded.length, c.length) << c.bytes;
  }
  EXPECT_TRUE(is_invalid_code_point(0x110000));
  EXPECT_TRUE(is_invalid_code_point(0xFFFD));
  EXPECT_FALSE(is_invalid_code_point(0x10FFFF));
}

// The values sit on both sides of each UTF-8 length change (1 to 2, 2 to 3, 3 to 4 bytes), plus 0
// and 0x10FFFF. The decoder must consume exactly the bytes the encoder wrote.
TEST(Utf8, EncodeRoundTrips) {
  for (uint32_t cp : {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
    char buffer[4];
    size_t length = utf8_encode(cp, buffer);
    Utf8Decoded decoded = utf8_decode(buffer, length);
    EXPECT_EQ(decoded.code_point, cp);
    EXPECT_EQ(decoded.length, length);
  }
}

}  // namespace
}  // namespace zox
