/*
 * Tests the width functions through their public entry points. They cover code point widths,
 * cluster widths under each of the four width methods, span scanning, prefix measurement with and
 * without crossing, and is_printable_ascii. Several tests build texts whose ASCII runs reach or
 * cross 16-byte blocks, so that both the block paths and the per-cluster path must give the same
 * columns. The last test caps a forked child's address space so that span appends really fail.
 */
#include "tui/text/width.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "tui/text/utf8.h"

namespace zox {
namespace {

// Ordered as the enum values 0..3, which is also the order of WidthCase::widths, so index m picks
// both.
constexpr WidthMethod kMethods[] = {WidthMethod::wcwidth, WidthMethod::unicode,
                                    WidthMethod::unicode_no_zwj, WidthMethod::explicit_width};

// Appends each code point's encoding, taking utf8_encode's return value as the number of bytes it
// wrote into buffer.
std::string utf8(std::initializer_list<uint32_t> code_points) {
  std::string out;
  char buffer[4];
  for (uint32_t cp : code_points) out.append(buffer, utf8_encode(cp, buffer));
  return out;
}

// Passes is_printable_ascii of the text as the flag, as a caller that stores the flag would, and
// fails the test on an error result.
std::vector<GraphemeSpan> spans_of(std::string_view text, uint8_t tab_width, WidthMethod method) {
  std::vector<GraphemeSpan> spans;
  EXPECT_TRUE(scan_grapheme_spans(text, tab_width, is_printable_ascii(text), method, spans));
  return spans;
}

// With tab_width 4: 0x85 and 0x9F are 0 since every code point up to 0x9F is 0; 0x093E and 0x20DD
// are 0 as marks; 0x2764 and 0x1F3FB are 2 through kWidePictographs; 0x2605 and 0x1F1E6 fall
// between its ranges and stay 1; 0x110000 lies past U+10FFFF and is 0.
TEST(CodePointWidth, Rules) {
  struct Case {
    uint32_t cp;
    uint32_t width;
  } cases[] = {
      {'\t', 4},    {'A', 1},      {0x00, 0},     {0x1F, 0},     {0x7F, 0},    {0x85, 0},
      {0x9F, 0},    {0xA0, 1},     {0x0301, 0},   {0x093E, 0},   {0x20DD, 0},  {0x200B, 0},
      {0x200D, 0},  {0x034F, 0},   {0x2060, 0},   {0xFEFF, 0},   {0xFE0F, 0},  {0xE0100, 0},
      {0x180B, 0},  {0x4E00, 2},   {0xFF21, 2},   {0x2764, 2},   {0x231A, 2},  {0x1F600, 2},
      {0x00A9, 1},  {0xFFFD, 1},   {0x00AD, 1},   {0xE0041, 1},  {0x1F1E6, 1}, {0x110000, 0},
      {0x1FFFFF, 0}, {0x2605, 1},  {0x1F3FB, 2},
  };
  for (const Case& c : cases) EXPECT_EQ(code_point_width(c.cp, 4), c.width) << std::hex << c.cp;
}

struct WidthCase {
  const char* name;
  std::string text;
  uint32_t widths[4];  // wcwidth, unicode, unicode_no_zwj, explicit_width
};

TEST(TextWidth, ClusterWidthsUnderEachMethod) {
  const WidthCase cases[] = {
      {"e acute", utf8({'e', 0x0301}), {1, 1, 1, 1}},
      {"CR LF", "\r\n", {0, 0, 0, 0}},
      {"man ZWJ woman", utf8({0x1F468, 0x200D, 0x1F469}), {4, 2, 4, 2}},
      {"heart", utf8({0x2764}), {2, 2, 2, 2}},
      {"heart VS16", utf8({0x2764, 0xFE0F}), {2, 2, 2, 2}},
      {"copyright", utf8({0x00A9}), {1, 1, 1, 1}},
      {"copyright VS16", utf8({0x00A9, 0xFE0F}), {1, 2, 2, 2}},
      {"watch VS15", utf8({0x231A, 0xFE0E}), {2, 2, 2, 2}},
      {"KA VIRAMA SSA", utf8({0x0915, 0x094D, 0x0937}), {2, 2, 2, 2}},
      {"KA VIRAMA RA", utf8({0x0915, 0x094D, 0x0930}), {2, 1, 1, 2}},
      {"KA AA", utf8({0x0915, 0x093E}), {1, 1, 1, 2}},
      {"KO KAI SARA AM", utf8({0x0E01, 0x0E33}), {2, 2, 2, 2}},
      {"flag", utf8({0x1F1E9, 0x1F1EA}), {2, 2, 2, 2}},
      {"thumbs up, skin tone", utf8({0x1F44D, 0x1F3FD}), {4, 2, 2, 2}},
      {"tab and CJK", std::string("a\tb") + utf8({0x4E00}), {6, 6, 6, 6}},
      {"undecodable bytes", "\xE4\xB8", {2, 2, 2, 2}},
      {"beyond Unicode", "\xF7\xBF\xBF\xBF", {0, 0, 0, 0}},
      {"lone mark after control", utf8({0x01, 0x0301}), {0, 0, 0, 0}},
      // Vowel and trailing jamo are Lo, so the sum counts them.
      {"hangul jamo", utf8({0x1100, 0x1161, 0x11A8}), {4, 2, 2, 2}},
  };
  for (const WidthCase& c : cases) {
    for (int m = 0; m < 4; m++) {
      EXPECT_EQ(text_width(c.text, 2, false, kMethods[m]), c.widths[m]) << c.name << " method " << m;
    }
  }
}

// 1 + 4 + 1 + 2 = 8 with tab_width 4.
TEST(TextWidth, TabWidthAndFlag) {
  std::string text = std::string("a\tb") + utf8({0x4E00});
  EXPECT_EQ(text_width(text, 4, false, WidthMethod::unicode), 8u);
  EXPECT_EQ(text_width("", 4, false, WidthMethod::unicode), 0u);
  // The flag is trusted: the length is the width.
  EXPECT_EQ(text_width("hello", 4, true, WidthMethod::unicode), 5u);
}

// Byte offsets are 'e' 0, U+0301 1..2, U+4E00 3..5 and TAB 6, so offset 1 starts a cluster at the
// mark and offset 7 is the end.
TEST(GraphemeWidthAt, StartsAFreshClusterAtTheOffset) {
  std::string text = utf8({'e', 0x0301, 0x4E00, '\t'});
  EXPECT_EQ(grapheme_width_at(text, 0, 3, WidthMethod::unicode), 1u);
  EXPECT_EQ(grapheme_width_at(text, 1, 3, WidthMethod::wcwidth), 0u);  // the lone mark
  EXPECT_EQ(grapheme_width_at(text, 3, 3, WidthMethod::unicode), 2u);
  EXPECT_EQ(grapheme_width_at(text, 6, 3, WidthMethod::unicode), 3u);
  EXPECT_EQ(grapheme_width_at(text, 7, 3, WidthMethod::unicode), 0u);
  EXPECT_EQ(grapheme_width_at(text, 70, 3, WidthMethod::unicode), 0u);
}

// TAB at byte 1 begins at column 1; 'b' adds 4+1 columns, so the CJK cluster at byte 3 begins at
// column 6.
TEST(ScanGraphemeSpans, TabAndWideCluster) {
  std::string text = std::string("a\tb") + utf8({0x4E00});
  for (WidthMethod method : kMethods) {
    EXPECT_EQ(spans_of(text, 4, method),
              (std::vector<GraphemeSpan>{{1, 1, 4, 1}, {3, 3, 2, 6}}));
  }
}

// Each of these clusters is one byte or a multi-byte cluster that cut_cluster reached; only single
// printable bytes are skipped.
TEST(ScanGraphemeSpans, EveryClusterButPlainBytesGetsASpan) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<GraphemeSpan> spans;
  } cases[] = {
      {"e acute", utf8({'e', 0x0301}), {{0, 3, 1, 0}}},
      // Zero-width clusters get spans under every method, so that drawing
      // never takes them apart byte by byte.
      {"lone mark after control", utf8({0x01, 0x0301}), {{0, 1, 0, 0}, {1, 2, 0, 0}}},
      {"CR LF", "A\r\n", {{1, 2, 0, 1}}},
      {"undecodable byte", "a\xC3", {{1, 1, 1, 1}}},
      {"controls", "a\x1b[", {{1, 1, 0, 1}}},
      {"DEL", "\x7f", {{0, 1, 0, 0}}},
  };
  for (const Case& c : cases) {
    for (WidthMethod method : kMethods) {
      EXPECT_EQ(spans_of(c.text, 2, method), c.spans) << c.name;
    }
  }
}

// The flagged call and the empty call return at once, so only the TAB span of "x\ty" joins the
// span that was already there.
TEST(ScanGraphemeSpans, AppendsAndSkipsPlainText) {
  std::vector<GraphemeSpan> spans{{9, 9, 9, 9}};
  ASSERT_TRUE(scan_grapheme_spans("abc", 2, true, WidthMethod::unicode, spans));
  ASSERT_TRUE(scan_grapheme_spans("", 2, false, WidthMethod::unicode, spans));
  ASSERT_TRUE(scan_grapheme_spans("x\ty", 2, false, WidthMethod::unicode, spans));
  EXPECT_EQ(spans, (std::vector<GraphemeSpan>{{9, 9, 9, 9}, {1, 1, 2, 1}}));
}

// The 16th 'z' is held back from the run because a byte of 0x80 or more follows, so it joins
// U+0301 as one 3-byte span at byte 76. Its column is 37+2+20+3+15 = 77.
TEST(ScanGraphemeSpans, ColumnsCountAcrossLongAsciiRuns) {
  std::string text = std::string(37, 'x') + utf8({0x4E00}) + std::string(20, 'y') + "\t" +
                     std::string(16, 'z') + utf8({0x0301});
  EXPECT_EQ(spans_of(text, 3, WidthMethod::unicode),
            (std::vector<GraphemeSpan>{{37, 3, 2, 37}, {60, 1, 3, 59}, {76, 3, 1, 77}}));
}

TEST(TextMeasure, Prefixes) {
  std::string a_cjk_b = utf8({'A', 0x4E00, 'B'});
  EXPECT_EQ(text_measure("A\r\n", 20, 2, false, WidthMethod::unicode), (MeasureResult{3, 1, 1}));
  EXPECT_EQ(text_measure(a_cjk_b, 2, 2, false, WidthMethod::unicode), (MeasureResult{1, 1, 1}));
  EXPECT_EQ(text_measure("", 2, 2, false, WidthMethod::unicode), (MeasureResult{0, 0, 0}));
  EXPECT_EQ(text_measure("hello world", 5, 2, true, WidthMethod::unicode), (MeasureResult{5, 5, 5}));
  EXPECT_EQ(text_measure("hello world", 50, 2, true, WidthMethod::unicode),
            (MeasureResult{11, 11, 11}));
  // With limit 0 leading zero-width clusters are still taken.
  std::string leading_mark = utf8({0x0301, 'x'});
  EXPECT_EQ(text_measure(leading_mark, 0, 2, false, WidthMethod::unicode), (MeasureResult{2, 1, 0}));
}

TEST(TextMeasureLimit, Crossing) {
  std::string a_cjk_b = utf8({'A', 0x4E00, 'B'});
  EXPECT_EQ(text_measure_limit(a_cjk_b, 2, 2, false, Crossing::include, WidthMethod::unicode),
            (MeasureResult{4, 2, 3}));
  EXPECT_EQ(text_measure_limit(a_cjk_b, 2, 2, false, Crossing::exclude, WidthMethod::unicode),
            (MeasureResult{1, 1, 1}));
  std::string leading_mark = utf8({0x0301, 'x'});
  EXPECT_EQ(text_measure_limit(leading_mark, 0, 2, false, Crossing::exclude, WidthMethod::unicode),
            (MeasureResult{0, 0, 0}));
  // A zero-width cluster at the limit stays out unless it ends the text.
  EXPECT_EQ(text_measure_limit("ab\x01" "c", 2, 2, false, Crossing::include, WidthMethod::unicode),
            (MeasureResult{2, 2, 2}));
  EXPECT_EQ(text_measure_limit("ab\n", 2, 2, false, Crossing::include, WidthMethod::unicode),
            (MeasureResult{3, 2, 2}));
  EXPECT_EQ(text_measure_limit("hello", 3, 2, true, Crossing::include, WidthMethod::unicode),
            (MeasureResult{3, 3, 3}));
}

// The text is 56 bytes long. The block at byte 0 is taken whole, and its CR LF at 14..15 is
// counted once. The block at byte 16 ends in a CR whose LF is at byte 32, so it is cut one cluster
// at a time. With limit 30 the 15 'b's leave 29 columns, the zero-width CR LF is still taken, and
// one 'c' reaches 30.
TEST(TextMeasure, LongAsciiBlocksCountClustersExactly) {
  // CR LF pairs inside and across 16-byte blocks are one cluster each.
  std::string text = std::string(14, 'a') + "\r\n" + std::string(15, 'b') + "\r\n" +
                     std::string(20, 'c') + utf8({0x4E00});
  uint32_t total = text_width(text, 2, false, WidthMethod::unicode);
  EXPECT_EQ(total, 14u + 15 + 20 + 2);
  EXPECT_EQ(text_measure(text, 1000, 2, false, WidthMethod::unicode),
            (MeasureResult{static_cast<uint32_t>(text.size()), 14 + 1 + 15 + 1 + 20 + 1, total}));
  EXPECT_EQ(text_measure(text, 30, 2, false, WidthMethod::unicode), (MeasureResult{34, 32, 30}));
  EXPECT_EQ(text_measure(text, 29, 2, false, WidthMethod::unicode), (MeasureResult{33, 31, 29}));
  // Under include, the block at byte 33 fits (29+16 < 49), then single 'c's reach 49. The final
  // CJK cluster starts at the limit and is left out.
  EXPECT_EQ(text_measure_limit(text, 49, 2, false, Crossing::include, WidthMethod::unicode),
            (MeasureResult{53, 51, 49}));
  // With limit 50 the last cluster begins at column 49, before the limit, so it is taken and the
  // columns go to 51.
  EXPECT_EQ(text_measure_limit(text, 50, 2, false, Crossing::include, WidthMethod::unicode),
            (MeasureResult{static_cast<uint32_t>(text.size()), 52, 51}));
}

TEST(CellCharWidth, Kinds) {
  EXPECT_EQ(cell_char_width(0x41), 1u);
  EXPECT_EQ(cell_char_width(0x40000000), 1u);                      // image cell
  EXPECT_EQ(cell_char_width(0x80000000u | (1u << 28) | 5), 2u);    // first cell, one to the right
  EXPECT_EQ(cell_char_width(0xC0000000u | (1u << 26) | (1u << 28)), 3u);
}

TEST(IsPrintableAscii, ControlsAndHighBytesAreNot) {
  EXPECT_FALSE(is_printable_ascii(""));
  EXPECT_TRUE(is_printable_ascii(" ~"));
  EXPECT_TRUE(is_printable_ascii(std::string(40, 'x')));
  for (int byte : {0x00, 0x09, 0x0A, 0x1F, 0x7F, 0x80, 0xFF}) {
    // Offsets 5, 16 and 33 fall in the first 16-byte block, the second block and the byte-by-byte
    // tail of the 40-byte text.
    for (size_t at : {0u, 5u, 16u, 33u}) {
      std::string text(40, 'x');
      text[at] = static_cast<char>(byte);
      EXPECT_FALSE(is_printable_ascii(text)) << byte << " at " << at;
    }
  }
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Returns VmSize from /proc/self/status converted from KiB to bytes, or 0 if that key is absent.
size_t virtual_memory_bytes() {
  std::ifstream status("/proc/self/status");
  std::string key;
  size_t kib = 0;
  while (status >> key) {
    if (key == "VmSize:") {
      status >> kib;
      break;
    }
  }
  return kib * 1024;
}

// A list that cannot grow any more fails with OutOfMemory and keeps the spans
// appended before. The address space is capped in a child process so that
// the allocation fails for real.
TEST(ScanGraphemeSpans, OutOfMemoryKeepsWhatWasAppended) {
  // All limits and failures stay in the child; each _exit code names the step that failed and
  // skips exit handlers and stdio flushing, and the parent expects 0.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // 64 MiB of TABs needs a 16-byte span per byte, about 1 GiB, far beyond the 256 MiB of
    // headroom given below.
    std::string tabs(64u << 20, '\t');  // one span of 16 bytes per byte
    std::vector<GraphemeSpan> spans;
    // The TAB string and the empty vector exist before VmSize is read, so the cap leaves only
    // growth room for spans.
    size_t cap = virtual_memory_bytes() + (256u << 20);
    rlimit limit{cap, cap};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(10);
    Result<void> result = scan_grapheme_spans(tabs, 3, false, WidthMethod::unicode, spans);
    if (result || result.error() != Error::OutOfMemory) _exit(11);
    // Fewer spans than bytes shows that the scan stopped, and at least 1000 shows that spans
    // appended before the failure were kept.
    if (spans.size() < 1000 || spans.size() >= tabs.size()) _exit(12);
    for (size_t i : {size_t{0}, spans.size() / 2, spans.size() - 1}) {
      // Span i is the TAB at byte i, 1 byte long and 3 wide, starting at column 3·i.
      GraphemeSpan expected{static_cast<uint32_t>(i), 1, 3, static_cast<uint32_t>(3 * i)};
      if (!(spans[i] == expected)) _exit(13);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

}  // namespace
}  // namespace zox
