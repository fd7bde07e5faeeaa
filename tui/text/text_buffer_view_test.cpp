/*
 * Tests a view's virtual lines against expected text, offsets and invariants, along with its lazy
 * rebuild, id handling, failure paths and the wrap-break scanner. The ViewTest fixture creates a
 * buffer from its grapheme and link pools. wrap() builds a fresh buffer and view for each text,
 * sets the mode and a viewport whose width becomes the wrap width, rebuilds, and returns lines(),
 * which reads each virtual line back as the bytes of its chunks. check_consistent verifies that
 * the per-line and per-source-line lists agree with one another and with the rope. A seeded random
 * run feeds it texts in all three modes.
 */
#include "tui/text/text_buffer_view.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tui/text/chunk_cache.h"
#include "tui/text/wrap_breaks.h"

namespace zox {
namespace {

class ViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resetting buffer destroys the previous buffer; wrap() calls SetUp again for every case.
    buffer.reset(*text_buffer_create(std::pmr::new_delete_resource(), graphemes, links,
                                     WidthMethod::unicode));
  }

  TextBufferViewPtr make_view() {
    return TextBufferViewPtr(*text_view_create(std::pmr::new_delete_resource(), *buffer));
  }

  // The view's virtual lines as text, after a rebuild at `width`.
  // A fresh buffer each time: every text and every view takes a registry id.
  std::vector<std::string> wrap(std::string_view text, WrapMode mode, uint32_t width) {
    // The old view must go first, because destroying it writes its id back into the buffer that
    // SetUp is about to replace.
    view.reset();
    SetUp();
    held = text;
    EXPECT_TRUE(text_buffer_set_text(*buffer, held).has_value());
    view = make_view();
    text_view_set_wrap_mode(*view, mode);
    // The viewport's width becomes the wrap width; its height of 100 is not read by the layout.
    text_view_set_viewport(*view, {0, 0, width, 100, /* sets_wrap_width= */ true});
    text_view_update_lines(*view);
    return lines();
  }

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    // Each piece is a byte slice of its chunk, so joining the slices shows exactly what a line
    // holds. Bytes that wrapping skipped never appear.
    for (const VirtualLine& line : view->virtual_lines) {
      std::string text;
      for (const VirtualChunk& c : virtual_line_chunks(*view, line))
        text += text_chunk_bytes(*c.segment, buffer->registry).substr(c.byte_start, c.byte_len);
      out.push_back(text);
    }
    return out;
  }

  // Members are destroyed in reverse order: the view before the buffer, and the buffer before the
  // pools it was created with.
  GraphemePool graphemes;
  LinkPool links;
  TextBufferPtr buffer;
  TextBufferViewPtr view;
  std::string held;
};

using Lines = std::vector<std::string>;

TEST_F(ViewTest, WrapTable) {
  constexpr WrapMode kWord = WrapMode::word;
  constexpr WrapMode kChar = WrapMode::character;
  struct Case {
    WrapMode mode;
    std::string_view text;
    uint32_t width;
    Lines lines;
  };
  // Char wrapping at 3 turns "hello world" into "hel", then "lo " with its space kept, then "wor"
  // and "ld". At width 0 every cluster gets its own line.
  const Case cases[] = {
      {kWord, "hello world foo bar", 10, {"hello ", "world foo ", "bar"}},
      {kWord, "aaaa bbbb", 5, {"aaaa ", "bbbb"}},
      {kWord, "aaaa bbbb", 4, {"aaaa", "bbbb"}},
      {kWord, "aaaa   bbbb", 4, {"aaaa", "bbbb"}},
      {kWord, "      x", 4, {"    ", "  x"}},
      {kWord, "abcdefghijklmnop", 5, {"abcde", "fghij", "klmno", "p"}},
      {kWord, "  abcdefghijklmnop", 5, {"  ", "abcde", "fghij", "klmno", "p"}},
      {kWord, "foo-bar-baz qux", 5, {"foo-", "bar-", "baz ", "qux"}},
      // A wide run is cut like a long word; word and wide characters part.
      {kWord, "漢字かな漢字", 5, {"漢字", "かな", "漢字"}},
      {kWord, "ab漢字", 3, {"ab", "漢", "字"}},
      {kWord, "漢字ab", 5, {"漢字", "ab"}},
      {kWord, "a漢b", 1, {"a", "漢", "b"}},
      {kWord, "a\tb", 2, {"a", "b"}},
      {kWord, "a\tb", 3, {"a\t", "b"}},
      {kWord, "a\n\nb", 4, {"a", "", "b"}},
      {kWord, "", 4, {""}},
      {kWord, "one two\nthree four", 6, {"one ", "two", "three ", "four"}},
      // A space held in one cluster by a combining mark breaks like
      // punctuation and stays with the word before it.
      {kWord, "ab \xCC\x81" "cd", 3, {"ab \xCC\x81", "cd"}},
      {kWord, "naïve café au lait", 6, {"naïve ", "café ", "au ", "lait"}},
      // Char wrapping keeps spaces wherever they fall.
      {kChar, "hello world", 3, {"hel", "lo ", "wor", "ld"}},
      {kChar, "a漢b", 1, {"a", "漢", "b"}},
      {kChar, "ab漢", 3, {"ab", "漢"}},
      {kChar, "a\tbc", 2, {"a", "\t", "bc"}},
      {kChar, "e\xCC\x81" "e\xCC\x81" "e", 2, {"e\xCC\x81" "e\xCC\x81", "e"}},
      {kChar, "x\n\ny", 1, {"x", "", "y"}},
      {kChar, "abc", 0, {"a", "b", "c"}},
  };
  for (const Case& c : cases) {
    // The message names the text, width and mode so that a failing row can be identified.
    EXPECT_EQ(wrap(c.text, c.mode, c.width), c.lines)
        << c.text << " at " << c.width << " mode " << static_cast<int>(c.mode);
  }
}

TEST_F(ViewTest, DroppedSpacesMoveTheNextLineStart) {
  struct Case {
    std::string_view text;
    uint32_t width;
    uint32_t source_column, weight_offset;  // of the second virtual line
  };
  // Worked case: "aaaa   bbbb" at width 4 keeps "aaaa" and passes over three spaces, so the second
  // line starts at source column 7. With a single source line, its weight offset equals that
  // column.
  const Case cases[] = {{"aaaa bbbb", 4, 5, 5}, {"aaaa   bbbb", 4, 7, 7}, {"aaaa bbbb", 5, 5, 5},
                        {"a\tb", 2, 3, 3}};
  for (const Case& c : cases) {
    wrap(c.text, WrapMode::word, c.width);
    ASSERT_EQ(view->virtual_lines.size(), 2u) << c.text;
    EXPECT_EQ(view->virtual_lines[1].source_column, c.source_column) << c.text;
    EXPECT_EQ(view->virtual_lines[1].weight_offset, c.weight_offset) << c.text;
    EXPECT_EQ(view->line_offsets[1], c.weight_offset) << c.text;
  }
}

TEST_F(ViewTest, NoWrapWithoutWidthOrMode) {
  const std::string_view text = "hello world foo bar\nsecond line";
  // Mode none ignores the width. The view made next uses word mode, but its viewport does not set
  // a wrap width, so it never gets one and does not wrap either.
  EXPECT_EQ(wrap(text, WrapMode::none, 5), (Lines{"hello world foo bar", "second line"}));
  held = text;
  ASSERT_TRUE(text_buffer_set_text(*buffer, held).has_value());
  view = make_view();
  text_view_set_wrap_mode(*view, WrapMode::word);
  text_view_set_viewport(*view, {0, 0, 5, 1, /* sets_wrap_width= */ false});
  text_view_update_lines(*view);
  EXPECT_EQ(lines(), (Lines{"hello world foo bar", "second line"}));
  EXPECT_FALSE(view->viewport_set);
  // The first line's 19 columns plus 1 for the line break give offset 20; "second line" is 11
  // columns wide.
  EXPECT_EQ(view->virtual_lines[1].weight_offset, 20u);
  EXPECT_EQ(view->virtual_lines[1].width, 11u);
}

// The per-line lists agree with the lines, and every line starts where the
// columns before it on its source line end: what wrapping drops is spaces,
// and nothing else is lost or counted twice.
void check_consistent(const TextBufferView& view, TextBuffer& buffer, const std::string& text) {
  const auto n = view.virtual_lines.size();
  ASSERT_EQ(view.line_offsets.size(), n);
  ASSERT_EQ(view.line_widths.size(), n);
  ASSERT_EQ(view.line_sources.size(), n);
  ASSERT_EQ(view.line_wrap_indexes.size(), n);
  const uint32_t source_lines = rope_line_count(buffer.rope);
  ASSERT_EQ(view.source_line_counts.size(), source_lines);
  ASSERT_EQ(view.source_first_lines.size(), source_lines);
  uint32_t expected_first = 0;
  for (uint32_t s = 0; s < source_lines; ++s) {
    // Every source line owns at least one virtual line, and these follow one another without gaps
    // in source order.
    ASSERT_GE(view.source_line_counts[s], 1u) << "source line " << s;
    EXPECT_EQ(view.source_first_lines[s], expected_first);
    const uint32_t line_start = rope_line_start(buffer.rope, s)->weight_offset;
    uint32_t previous_end = 0;
    for (uint32_t j = 0; j < view.source_line_counts[s]; ++j) {
      const VirtualLine& line = view.virtual_lines[expected_first + j];
      EXPECT_EQ(line.source_line, s);
      EXPECT_EQ(view.line_wrap_indexes[expected_first + j], j);
      // A line's buffer position is its source line's start plus its column, so skipped columns
      // move both values together.
      EXPECT_EQ(line.weight_offset, line_start + line.source_column) << text;
      // Columns never go back: a line may start after the previous line's end, past skipped
      // columns, but never before it.
      EXPECT_GE(line.source_column, previous_end) << text;
      uint32_t width = 0;
      for (const VirtualChunk& c : virtual_line_chunks(view, line)) width += c.width;
      EXPECT_EQ(line.width, width) << text;
      previous_end = line.source_column + line.width;
    }
    // The last line must not run past the source line's own width.
    EXPECT_LE(previous_end, rope_line_width(buffer.rope, s)) << text;
    expected_first += view.source_line_counts[s];
  }
  EXPECT_EQ(expected_first, n);
}

TEST_F(ViewTest, RandomTextsStayConsistent) {
  const std::string_view pieces[] = {"a", "bc", " ", "  ", "-", "\t", "漢", "字", "é",
                                     "e\xCC\x81", "\n", "\xF0\x9F\x91\x8D", "\xE2\x80\x8B", "x_y"};
  // Seed 11 makes the 300 rounds repeatable. Each text joins up to 39 random pieces and is wrapped
  // at a width from 0 to 8 in every mode.
  std::mt19937 rng(11);
  for (int round = 0; round < 300; ++round) {
    std::string text;
    const int count = static_cast<int>(rng() % 40);
    for (int i = 0; i < count; ++i) text += pieces[rng() % std::size(pieces)];
    const uint32_t width = rng() % 9;
    for (WrapMode mode : {WrapMode::none, WrapMode::character, WrapMode::word}) {
      wrap(text, mode, width);
      // A successful rebuild must clear the view's dirty flag.
      ASSERT_FALSE(view->dirty);
      check_consistent(*view, *buffer, text);
      // Nothing but spaces (in word wrapping) and zero-width clusters that
      // end a line is dropped.
      std::string kept;
      for (const std::string& line : lines()) kept += line;
      std::string visible = text;
      // Both strings lose the three-byte sequence and the newlines, and in word mode also spaces
      // and tabs. What remains must then match byte for byte.
      for (std::string* s : {&kept, &visible}) {
        for (size_t at; (at = s->find("\xE2\x80\x8B")) != std::string::npos;) s->erase(at, 3);
        if (mode == WrapMode::word)
          std::erase_if(*s, [](char ch) { return ch == ' ' || ch == '\t'; });
        std::erase(*s, '\n');
      }
      EXPECT_EQ(kept, visible) << text;
      // Width 0 and the unwrapped mode are skipped, because there lines may be wider than the
      // width anyway.
      for (uint32_t i = 0; i < view->virtual_lines.size() && width > 0 && mode != WrapMode::none;
           ++i) {
        // A line is only ever wider than the wrap width when it holds one
        // cluster that is wider on its own.
        if (view->virtual_lines[i].width > width) {
          const std::string line = lines()[i];
          GraphemeWalker walker(line, 2, WidthMethod::unicode);
          GraphemeCluster cluster;
          int visible_clusters = 0;
          while (walker.next(cluster)) visible_clusters += cluster.width > 0;
          EXPECT_EQ(visible_clusters, 1) << text;
        }
      }
    }
  }
}

TEST_F(ViewTest, RebuildsOnlyWhenSomethingChanged) {
  wrap("hello world", WrapMode::word, 5);
  ASSERT_FALSE(view->dirty);
  const VirtualLine* lines_before = view->virtual_lines.data();
  // Same width, new scroll position: the wrap width is unchanged, so the view stays clean.
  text_view_set_viewport(*view, {3, 1, 5, 2, /* sets_wrap_width= */ true});
  EXPECT_FALSE(view->dirty);  // moving the viewport does not rebuild
  text_view_set_wrap_mode(*view, WrapMode::word);
  EXPECT_FALSE(view->dirty);
  text_view_set_viewport(*view, {0, 0, 6, 2, /* sets_wrap_width= */ true});
  EXPECT_TRUE(view->dirty);
  text_view_update_lines(*view);
  EXPECT_EQ(lines(), (Lines{"hello ", "world"}));
  // The rebuild clears the lists instead of freeing them, and two lines fit the storage already
  // grown, so the data pointer does not move.
  EXPECT_EQ(view->virtual_lines.data(), lines_before);  // storage is reused

  held = "other text";
  ASSERT_TRUE(text_buffer_set_text(*buffer, held).has_value());
  // Changing the text sets the buffer's flag for this view, and only a rebuild clears it.
  EXPECT_TRUE(buffer->view_dirty[view->view_id]);
  text_view_update_lines(*view);
  EXPECT_FALSE(buffer->view_dirty[view->view_id]);
  EXPECT_EQ(lines(), (Lines{"other ", "text"}));
  text_view_set_wrap_mode(*view, WrapMode::none);
  EXPECT_TRUE(view->dirty);
}

TEST_F(ViewTest, LongNonAsciiChunksKeepTheirBreaks) {
  std::string text;
  while (text.size() < 3000) text += "naïve café 漢字かな ";
  const Lines first = wrap(text, WrapMode::word, 13);
  TextSegment* chunk = view->chunks.front().segment;
  ASSERT_NE(chunk->cache, nullptr);
  ASSERT_TRUE(chunk->cache->has_breaks);
  const WrapBreak* cached = chunk->cache->breaks;
  view->dirty = true;
  text_view_update_lines(*view);
  EXPECT_EQ(lines(), first);
  EXPECT_EQ(chunk->cache->breaks, cached);  // reused, not scanned again
  // At width 13, "naïve café " takes 11 columns, and adding the 8-column 漢字かな would pass 13, so
  // that run moves down. The run plus its space is 9 columns, and "naïve" would make 14.
  EXPECT_EQ(first[0], "naïve café ");
  EXPECT_EQ(first[1], "漢字かな ");
}

TEST_F(ViewTest, SequenceCutShortAtTheEndStaysInTheChunk) {
  // The last line ends in the first two bytes of a three-byte sequence;
  // each is one column and nothing is read past them.
  const std::string text = "ab\xE6\xBC\nx\xE6";
  EXPECT_EQ(wrap(text.substr(0, 4), WrapMode::character, 1),
            (Lines{"a", "b", "\xE6", "\xBC"}));
  // At width 2 the cut pair fills a line of its own, between "ab" and the second source line.
  EXPECT_EQ(wrap(text, WrapMode::word, 2), (Lines{"ab", "\xE6\xBC", "x\xE6"}));
}

TEST_F(ViewTest, ViewIdsAreReused) {
  TextBufferViewPtr a = make_view();
  TextBufferViewPtr b = make_view();
  // Freed ids come back last-in first-out; next_view_id advances only when the free list is empty.
  EXPECT_EQ(a->view_id, 0u);
  EXPECT_EQ(b->view_id, 1u);
  a.reset();
  // Cleared by hand to show that a reused id is marked dirty again.
  buffer->view_dirty[0] = false;
  TextBufferViewPtr c = make_view();
  EXPECT_EQ(c->view_id, 0u);
  EXPECT_TRUE(buffer->view_dirty[0]);
  TextBufferViewPtr d = make_view();
  EXPECT_EQ(d->view_id, 2u);
  // Only three ids were ever handed out, so view_dirty holds three flags.
  EXPECT_EQ(buffer->view_dirty.size(), 3u);
}

TEST_F(ViewTest, CreationFailsWhenTheRegistryIsFull) {
  // Each view registers its ellipsis; the buffer's registry holds 255 ids.
  std::vector<TextBufferViewPtr> views;
  for (size_t i = 0; i < kMemRegistryMaxEntries; ++i) views.push_back(make_view());
  auto refused = text_view_create(std::pmr::new_delete_resource(), *buffer);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), Error::OutOfMemory);
  // The successful views took ids 0 to kMemRegistryMaxEntries - 1, and the refused create advanced
  // past one more.
  EXPECT_EQ(buffer->next_view_id, kMemRegistryMaxEntries + 1);  // the id stays consumed
}

// Fails every allocation once `budget` bytes have been handed out.
class BudgetResource : public std::pmr::memory_resource {
 public:
  size_t budget = SIZE_MAX;

 private:
  void* do_allocate(size_t bytes, size_t alignment) override {
    // A request larger than what remains throws, and text_view_create turns that into OutOfMemory.
    // Freed memory is never credited back to the budget.
    if (bytes > budget) throw std::bad_alloc();
    budget -= bytes;
    return std::pmr::new_delete_resource()->allocate(bytes, alignment);
  }
  void do_deallocate(void* p, size_t bytes, size_t alignment) override {
    std::pmr::new_delete_resource()->deallocate(p, bytes, alignment);
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    // Resources compare equal only to themselves.
    return this == &other;
  }
};

TEST_F(ViewTest, FailedRebuildLeavesNoLinesAndRetries) {
  held = "hello world foo bar\nand a second line";
  ASSERT_TRUE(text_buffer_set_text(*buffer, held).has_value());
  BudgetResource memory;
  // Enough for the view object plus 64 bytes, so the view can be made but the rebuild's lists run
  // out.
  memory.budget = sizeof(TextBufferView) + 64;
  TextBufferViewPtr limited(*text_view_create(&memory, *buffer));
  text_view_set_wrap_mode(*limited, WrapMode::word);
  text_view_set_viewport(*limited, {0, 0, 6, 10, /* sets_wrap_width= */ true});
  text_view_update_lines(*limited);
  EXPECT_TRUE(limited->virtual_lines.empty());
  EXPECT_TRUE(limited->chunks.empty());
  EXPECT_TRUE(limited->dirty);
  memory.budget = SIZE_MAX;
  text_view_update_lines(*limited);
  EXPECT_FALSE(limited->dirty);
  // Width 6 gives 4 lines for the first source line and 3 for the second.
  EXPECT_EQ(limited->virtual_lines.size(), 7u);

  // With nothing left, even the view's own allocation fails.
  memory.budget = 0;
  auto refused = text_view_create(&memory, *buffer);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), Error::OutOfMemory);
}

TEST(WrapBreaks, AsciiAndClusterScansAgree) {
  // The same text scanned byte by byte and cluster by cluster.
  const std::string_view texts[] = {"foo-bar baz, (qux) a/b\\c {d}: e; f? g! [h].",
                                    "   lead", "trail   ", "no_breaks_here"};
  for (std::string_view text : texts) {
    std::vector<WrapBreak> fast, slow;
    // The ASCII path and the cluster scan must find the same breaks and the same first and last
    // classes.
    auto a = compute_wrap_breaks(text, /* printable_ascii= */ true, 2, WidthMethod::unicode, fast);
    auto b = compute_wrap_breaks(text, /* printable_ascii= */ false, 2, WidthMethod::unicode, slow);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(fast, slow) << text;
    EXPECT_EQ(a->first_class, b->first_class);
    EXPECT_EQ(a->last_class, b->last_class);
  }
}

TEST(WrapBreaks, ScriptChangesAndSpaces) {
  std::vector<WrapBreak> breaks;
  // a 漢 字 b TAB ' '+U+0301 -
  const std::string_view text = "a\xE6\xBC\xA2\xE5\xAD\x97" "b\t \xCC\x81-";
  auto classes = compute_wrap_breaks(text, false, 2, WidthMethod::unicode, breaks);
  ASSERT_TRUE(classes);
  // Five breaks are expected: two script changes, a tab, a space joined with a combining mark, and
  // the hyphen.
  const std::vector<WrapBreak> expected = {
      {0, 0, 1, 1, WrapBreakKind::script_change},  // a before 漢
      {4, 3, 3, 2, WrapBreakKind::script_change},  // 字 before b
      {8, 6, 1, 2, WrapBreakKind::space},          // TAB
      {9, 8, 3, 1, WrapBreakKind::joined_space},
      {12, 9, 1, 1, WrapBreakKind::punctuation},
  };
  EXPECT_EQ(breaks, expected);
  EXPECT_EQ(classes->first_class, BreakClass::word);
  EXPECT_EQ(classes->last_class, BreakClass::other);
  EXPECT_EQ(break_class(0xAC00), BreakClass::wide);
  EXPECT_EQ(break_class(0xE9), BreakClass::other);  // non-ASCII letters are no word characters
  EXPECT_EQ(break_class('_'), BreakClass::word);
}

}  // namespace
}  // namespace zox
