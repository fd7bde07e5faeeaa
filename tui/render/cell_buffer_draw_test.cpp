/*
 * Checks the drawing operations by drawing on small buffers and reading the result back, either as
 * text through buffer_row_text and buffer_text or cell by cell through buffer_get_cell. Every
 * buffer the DrawTest fixture makes shares the fixture's one grapheme pool and one link pool, so a
 * test can also inspect pool slots and the buffer's grapheme tracker after drawing. Most tests are
 * tables of cases, and each case draws on a fresh buffer so that it never sees another case's
 * cells or interned clusters.
 */
#include "tui/render/cell_buffer_draw.h"

#include <gtest/gtest.h>

#include <string>

#include "tui/render/cell_buffer_dump.h"
#include "tui/render/sample_scenes.h"

namespace zox {
namespace {

const Color kRed = color_rgba(255, 0, 0);
const Color kBlue = color_rgba(0, 0, 255);
const Color kGreen = color_rgba(0, 255, 0);

class DrawTest : public ::testing::Test {
 protected:
  // Each buffer uses the fixture's pools and starts cleared to opaque black, so its cells are
  // spaces. The result of buffer_init is dereferenced without a check, so width and height must be
  // nonzero.
  CellBufferPtr make(uint32_t width, uint32_t height, WidthMethod method = WidthMethod::unicode) {
    BufferOptions options;
    options.grapheme_pool = &graphemes;
    options.link_pool = &links;
    options.width_method = method;
    CellBufferPtr b = std::move(*buffer_init(width, height, options));
    buffer_clear(*b, kColorOpaqueBlack);
    return b;
  }
  // Draws on a buffer of the given width and returns the row as text.
  std::string row_after(uint32_t width, std::string_view text, uint32_t x) {
    auto b = make(width, 1);
    buffer_fill_rect(*b, 0, 0, width, 1, kBlue);
    // The clear puts '.' on black in every cell. In the returned row, a '.' therefore marks a cell
    // the text never touched, and a space marks a drawn TAB.
    buffer_clear(*b, kColorOpaqueBlack, '.');
    // EXPECT rather than ASSERT, so the row is still returned and compared when the draw fails.
    EXPECT_TRUE(buffer_draw_text(*b, text, x, 0, kColorOpaqueWhite, kRed, 0).has_value());
    return buffer_row_text(*b, 0);
  }

  GraphemePool graphemes;
  LinkPool links;
};

TEST_F(DrawTest, TextTable) {
  struct Case {
    std::string_view text;
    uint32_t width, x;
    std::string_view row;
  };
  // Read each row from column 0. For "abc" at x=3 on width 5, a and b take columns 3 and 4 and c
  // lies past the edge, giving "...ab". A wide cluster that cannot fit at the last column ends
  // drawing on that row, so the b after it is dropped too. A TAB at column 4 still lays down the
  // one space that fits.
  const Case cases[] = {
      {"", 5, 0, "....."},
      {"abc", 5, 5, "....."},
      {"abc", 5, 3, "...ab"},
      {"\xE4\xB8\xAD" "a", 5, 4, "....."},                // wide cluster at the last column: nothing
      {"a\xE4\xB8\xAD" "b", 5, 3, "...a."},               // and nothing after it on that row
      {"\t", 5, 1, ".  .."},
      {"\t", 5, 4, ".... "},
      {"\xCC\x81" "abc", 6, 2, "..abc."},                 // a lone mark takes no cell
      {"\x01" "a\xE4\xB8\xAD", 5, 0, "a\xE4\xB8\xAD.."},  // a control takes no cell
      {"a\x1b[2Jb", 6, 0, "a[2Jb."},
      {"a\r\nb", 4, 0, "ab.."},
      {"\x7f" "a\xC2\x9B" "b", 4, 0, "ab.."},             // DEL and a C1 control
      {"a\xFF" "b", 4, 0, "a\xEF\xBF\xBD" "b."},          // an undecodable byte reads U+FFFD
      {"e\xCC\x81" "x", 4, 1, ".e\xCC\x81x."},
      {"\xF0\x9F\x98\x80!", 4, 0, "\xF0\x9F\x98\x80!."},
  };
  // The text is printed with escapes on failure, because many cases hold raw control or invalid
  // bytes.
  for (const Case& c : cases) {
    EXPECT_EQ(row_after(c.width, c.text, c.x), c.row) << testing::PrintToString(std::string(c.text));
  }
}

TEST_F(DrawTest, ControlBytesNeverReachCellText) {
  // A lead byte claims its continuation bytes without looking at them, so a
  // broken sequence can swallow an ESC; no cell or interned cluster may hold it.
  const std::string_view texts[] = {"\x80\x1b[2J", "\xE4\x1b[m", "\xF0\x1b]8;;", "\xC3\x07z",
                                    "x\xE2\x80\x8E\x1b"};
  for (std::string_view text : texts) {
    auto b = make(8, 1);
    ASSERT_TRUE(buffer_draw_text(*b, text, 0, 0, kColorOpaqueWhite, kRed, 0).has_value());
    std::string row = buffer_row_text(*b, 0);
    for (char ch : row) {
      unsigned char byte = static_cast<unsigned char>(ch);
      // Every byte of the row must be 0x20 or above and not DEL, so no C0 control and no DEL can
      // survive inside a stored cluster.
      EXPECT_TRUE(byte >= 0x20 && byte != 0x7F) << testing::PrintToString(row);
    }
    // The UTF-8 encoding of U+0080 must not appear either, which covers the first C1 control.
    EXPECT_EQ(row.find("\xC2\x80"), std::string::npos);
  }
}

// A plain ASCII letter is stored as its code point, 101 for 'e'. The two-byte é goes through the
// grapheme pool even though it takes one column, so its start cell has a right offset of 0.
TEST_F(DrawTest, PlainAndClusterCharacters) {
  auto b = make(4, 1);
  ASSERT_TRUE(buffer_draw_text(*b, "e\xC3\xA9", 0, 0, kGreen, kRed, kAttrBold).has_value());
  EXPECT_EQ(*buffer_get_cell(*b, 0, 0), (Cell{101, kAttrBold, kGreen, kRed}));
  CellChar c = buffer_get_cell(*b, 1, 0)->ch;
  ASSERT_TRUE(cell_char_is_grapheme_start(c));
  EXPECT_EQ(cell_char_right(c), 0u);
  EXPECT_EQ(*grapheme_pool_get_bytes(graphemes, cell_char_gid(c)), "\xC3\xA9");
}

TEST_F(DrawTest, BackgroundIsKeptOrBlended) {
  auto b = make(4, 1);
  buffer_fill_rect(*b, 0, 0, 4, 1, kBlue);
  ASSERT_TRUE(buffer_draw_text(*b, "ab", 0, 0, kColorOpaqueWhite, std::nullopt, 0).has_value());
  EXPECT_EQ(*buffer_get_cell(*b, 1, 0), (Cell{'b', 0, kColorOpaqueWhite, kBlue}));
  // Half-transparent red (alpha 128) over opaque blue gives (128, 0, 127): about half of red's 255
  // and 127 of the blue remain. The TAB's space at column 2 gets the same blended background.
  ASSERT_TRUE(buffer_draw_text(*b, "c\t", 1, 0, kColorOpaqueWhite, color_rgba(255, 0, 0, 128), 0).has_value());
  EXPECT_EQ(*buffer_get_cell(*b, 1, 0), (Cell{'c', 0, kColorOpaqueWhite, color_rgba(128, 0, 127)}));
  EXPECT_EQ(*buffer_get_cell(*b, 2, 0), (Cell{' ', 0, kColorOpaqueWhite, color_rgba(128, 0, 127)}));
  // A translucent foreground on an opaque background is stored as it is.
  Color ghost = color_rgba(255, 255, 255, 10);
  // The wide cluster drawn at column 0 covers column 1, so the 'c' there becomes the cluster's
  // continuation cell, carrying the same foreground.
  ASSERT_TRUE(buffer_draw_text(*b, "\xE4\xB8\xAD", 0, 0, ghost, kRed, 0).has_value());
  EXPECT_EQ(buffer_get_cell(*b, 1, 0)->fg, ghost);
  EXPECT_TRUE(cell_char_is_continuation(b->chars[1]));
}

TEST_F(DrawTest, InvisibleTextTakesNoPoolSlot) {
  auto b = make(4, 1);
  // The text is drawn three times with a transparent foreground and background. The row stays
  // spaces and no pool class gains a slot, so clusters that would not show are never interned.
  for (int frame = 0; frame < 3; ++frame) {
    ASSERT_TRUE(buffer_draw_text(*b, "\xC3\xA9\xE4\xB8\xAD", 0, 0, kColorTransparent, kColorTransparent, 0).has_value());
  }
  EXPECT_EQ(buffer_row_text(*b, 0), "    ");
  for (const GraphemeSlotClass& cls : graphemes.classes) EXPECT_EQ(cls.slot_count, 0u);
}

TEST_F(DrawTest, WideClusterNeedsAllItsColumnsInsideTheScissor) {
  auto b = make(6, 1);
  ASSERT_TRUE(buffer_push_scissor_rect(*b, 0, 0, 3, 1).has_value());
  // The scissor covers columns 0 to 2. From x=1, a lands at column 1. The first wide cluster needs
  // columns 2 and 3, and 3 is outside, so it is skipped; the second, at 4 and 5, is skipped too.
  // Nothing is interned, so the tracker stays empty.
  ASSERT_TRUE(buffer_draw_text(*b, "a\xE4\xB8\xAD\xE6\x96\x87", 1, 0, kColorOpaqueWhite, kRed, 0).has_value());
  EXPECT_EQ(buffer_row_text(*b, 0), " a    ");
  EXPECT_TRUE(b->grapheme_tracker.is_empty());
  buffer_pop_scissor_rect(*b);
  ASSERT_TRUE(buffer_push_scissor_rect(*b, 2, 0, 4, 1).has_value());
  // Now the scissor covers columns 2 to 5. The first wide cluster, at columns 1 and 2, crosses the
  // scissor's left edge and is skipped. Unlike at the buffer's right edge, drawing goes on, and
  // the second cluster lands whole on columns 3 and 4.
  ASSERT_TRUE(buffer_draw_text(*b, "\xE4\xB8\xAD\xE6\x96\x87", 1, 0, kColorOpaqueWhite, kRed, 0).has_value());
  EXPECT_EQ(buffer_row_text(*b, 0), " a \xE6\x96\x87 ");
}

TEST_F(DrawTest, ClusterTooLongForThePoolIsDrawnAsReplacement) {
  auto repeat = [](std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
  };
  const std::string acutes = repeat("\xCC\x81", 64);
  const std::string tags = repeat("\xF3\xA0\x81\x81", 60);  // U+E0041 TAG LATIN CAPITAL LETTER A
  struct Case {
    std::string text;
    std::string row;
  };
  // The replacement keeps the cluster's columns. After "ab", the e with 64 acute accents takes one
  // column. The wide base with the same accents gives U+FFFD plus a space before b. Tag characters
  // join the flag or letter before them, and a run of 60 tags with no base is still one cluster of
  // one column.
  const Case cases[] = {
      {"ab" "e" + acutes + "z", "ab\xEF\xBF\xBDz.."},                     // 129 bytes, one column
      {"a\xE4\xB8\xAD" + acutes + "b", "a\xEF\xBF\xBD b.."},              // a wide base keeps both columns
      {"\xF0\x9F\x8F\xB4" + tags + "c", "\xEF\xBF\xBD c..."},           // a flag with 60 tags
      {"a" + tags + "b", "\xEF\xBF\xBD" "b...."},                        // tags extend the letter
      {tags + "b", "\xEF\xBF\xBD" "b...."},                              // 60 tags alone
  };
  for (const Case& c : cases) {
    auto b = make(6, 1);
    buffer_clear(*b, kColorOpaqueBlack, '.');
    ASSERT_TRUE(buffer_draw_text(*b, c.text, 0, 0, kColorOpaqueWhite, kRed, 0).has_value()) << c.row;
    EXPECT_EQ(buffer_row_text(*b, 0), c.row);
    // U+FFFD is not stored as a pool cluster, so nothing is left tracked after any case.
    EXPECT_TRUE(b->grapheme_tracker.is_empty()) << c.row;
  }
}

TEST_F(DrawTest, FullGraphemePoolIsOutOfMemory) {
  // Every slot of the smallest class taken by a distinct short cluster.
  for (uint32_t i = 0; i < kGraphemeMaxSlotsPerClass; ++i) {
    // Each allocation is "x" plus the four bytes of i. That makes five bytes, distinct for every
    // i, so the loop uses up all kGraphemeMaxSlotsPerClass slots of the class.
    std::string bytes = "x";
    bytes.append(reinterpret_cast<const char*>(&i), sizeof i);
    ASSERT_TRUE(grapheme_pool_alloc(graphemes, bytes).has_value()) << i;
  }
  auto b = make(6, 1);
  buffer_clear(*b, kColorOpaqueBlack, '.');
  // a and b are plain code points and are drawn. é then needs a pool slot, so the draw fails with
  // OutOfMemory and z is never reached. The row keeps its last four dots from the clear.
  auto result = buffer_draw_text(*b, "ab\xC3\xA9z", 0, 0, kColorOpaqueWhite, kRed, 0);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), Error::OutOfMemory);
  EXPECT_EQ(buffer_row_text(*b, 0), "ab....");
}

TEST_F(DrawTest, FillRect) {
  auto b = make(5, 3);
  // A fill with alpha 0 changes nothing, so the background stays black.
  buffer_fill_rect(*b, 1, 1, 2, 1, color_rgba(9, 9, 9, 0));
  EXPECT_EQ(buffer_get_cell(*b, 1, 1)->bg, kColorOpaqueBlack);
  // The 100 by 100 request is cut to columns 3 and 4 of rows 1 and 2.
  buffer_fill_rect(*b, 3, 1, 100, 100, kBlue);  // stops at the edges
  for (uint32_t y = 0; y < 3; ++y)
    for (uint32_t x = 0; x < 5; ++x)
      EXPECT_EQ(buffer_get_cell(*b, x, y)->bg, (x >= 3 && y >= 1) ? kBlue : kColorOpaqueBlack) << x << "," << y;
  // The scissor keeps only columns 0 and 1 of rows 0 and 1, so the fill starting at column 1
  // reaches just (1,0) and (1,1).
  ASSERT_TRUE(buffer_push_scissor_rect(*b, 0, 0, 2, 2).has_value());
  buffer_fill_rect(*b, 1, 0, 4, 3, kGreen);
  EXPECT_EQ(buffer_get_cell(*b, 1, 1)->bg, kGreen);
  EXPECT_EQ(buffer_get_cell(*b, 2, 1)->bg, kColorOpaqueBlack);
  EXPECT_EQ(buffer_get_cell(*b, 1, 2)->bg, kColorOpaqueBlack);
  buffer_pop_scissor_rect(*b);

  // A translucent fill keeps a one-column character and tints it; one over a
  // tracked buffer goes through the blended store and keeps clusters whole.
  ASSERT_TRUE(buffer_draw_text(*b, "Q\xE4\xB8\xAD", 0, 2, kColorOpaqueWhite, kColorOpaqueBlack, kAttrBold).has_value());
  buffer_fill_rect(*b, 0, 2, 5, 1, color_rgba(255, 0, 0, 128));
  // Half-transparent red blends the white foreground to (255, 127, 127) and the black background
  // to (128, 0, 0), while the character and its bold attribute stay. The wide cluster at columns 1
  // and 2 is replaced by spaces instead.
  EXPECT_EQ(*buffer_get_cell(*b, 0, 2), (Cell{'Q', kAttrBold, color_rgba(255, 127, 127), color_rgba(128, 0, 0)}));
  EXPECT_EQ(buffer_row_text(*b, 2), "Q    ");
  EXPECT_TRUE(b->grapheme_tracker.is_empty());  // the covered cluster was given back
}

// Each case calls box_title_position directly with the box's left column x, its last column and
// its width. The 40-column buffer is only there to measure the title.
TEST_F(DrawTest, TitlePositions) {
  auto b = make(40, 3);
  struct Case {
    std::optional<std::string_view> title;
    bool side, edge;
    uint32_t x, last, width;
    TitleAlignment align;
    std::optional<TitlePlace> place;
  };
  // An alignment value outside the enum, which must be placed like left.
  const auto other = static_cast<TitleAlignment>(7);
  // With width 9 and last column 8, the five-column Hello fits only at columns 2 to 6, so all
  // three alignments agree. At width 8 it would end at 6, next to last column 7, so it gets no
  // place. In the 20-wide box at x=3, centre gives 3 + (20 - 5) / 2 = 10, right ends at 20 (two
  // before 22), and value 7 goes to x+2. At x=36 the title stays at 38 to 42, past column 39,
  // because moving it back would break the two-column rule.
  const Case cases[] = {
      {"Hello", true, true, 0, 8, 9, TitleAlignment::left, TitlePlace{2, 6}},
      {"Hello", true, true, 0, 8, 9, TitleAlignment::center, TitlePlace{2, 6}},
      {"Hello", true, true, 0, 8, 9, TitleAlignment::right, TitlePlace{2, 6}},
      {"Hello", true, true, 0, 7, 8, TitleAlignment::left, std::nullopt},
      {"Hello", true, true, 3, 22, 20, TitleAlignment::center, TitlePlace{10, 14}},
      {"Hello", true, true, 3, 22, 20, TitleAlignment::right, TitlePlace{16, 20}},
      {"Hello", true, true, 3, 22, 20, other, TitlePlace{5, 9}},
      // A box cut by the buffer edge pulls the title back before the last column.
      {"Hello", true, true, 30, 39, 20, TitleAlignment::right, TitlePlace{34, 38}},
      {"Hello", true, true, 36, 39, 20, TitleAlignment::left, TitlePlace{38, 42}},
      {"\xE4\xB8\xAD\xE6\x96\x87", true, true, 0, 9, 10, TitleAlignment::right, TitlePlace{4, 7}},
      {"", true, true, 0, 19, 20, TitleAlignment::left, std::nullopt},
      {std::nullopt, true, true, 0, 19, 20, TitleAlignment::left, std::nullopt},
      {"Hello", false, true, 0, 19, 20, TitleAlignment::left, std::nullopt},
      {"Hello", true, false, 0, 19, 20, TitleAlignment::left, std::nullopt},
  };
  // On failure, the message shows the case's title, x, width and alignment.
  for (const Case& c : cases) {
    EXPECT_EQ(box_title_position(*b, c.title, c.side, c.edge, c.x, c.last, c.width, c.align), c.place)
        << c.title.value_or("(none)") << " x=" << c.x << " w=" << c.width << " align=" << int(c.align);
  }
}

TEST_F(DrawTest, BoxShapes) {
  struct Case {
    const char* what;
    uint32_t x, y, w, h;
    std::string_view text;
  };
  // Each box is drawn on a 4 by 4 buffer of dots. A one-column box has only its left side and
  // corners. A box past the right edge keeps its top and bottom lines up to the buffer's edge,
  // fills its interior with spaces and has no right side. Past the bottom edge, the bottom line is
  // left off. A box at x=4 or of width 0 draws nothing.
  const Case cases[] = {
      {"one column", 1, 0, 1, 4, ".\xE2\x94\x8C..\n.\xE2\x94\x82..\n.\xE2\x94\x82..\n.\xE2\x94\x94..\n"},
      {"past the right edge", 1, 0, 9, 3,
       ".\xE2\x94\x8C\xE2\x94\x80\xE2\x94\x80\n.\xE2\x94\x82  \n.\xE2\x94\x94\xE2\x94\x80\xE2\x94\x80\n....\n"},
      {"past the bottom edge", 0, 2, 4, 5,
       "....\n....\n\xE2\x94\x8C\xE2\x94\x80\xE2\x94\x80\xE2\x94\x90\n\xE2\x94\x82  \xE2\x94\x82\n"},
      {"outside the buffer", 4, 0, 3, 3, "....\n....\n....\n....\n"},
      {"zero size", 0, 0, 0, 3, "....\n....\n....\n....\n"},
  };
  for (const Case& c : cases) {
    auto b = make(4, 4);
    buffer_clear(*b, kColorOpaqueBlack, '.');
    ASSERT_TRUE(buffer_draw_box(*b, c.x, c.y, c.w, c.h, kGreen, kBlue, kRed, std::nullopt,
                                std::nullopt, TitleAlignment::left, 1.0f).has_value());
    EXPECT_EQ(buffer_text(*b), c.text) << c.what;
  }
}

TEST_F(DrawTest, BoxClipsToTheScissorAndKeepsTitleGaps) {
  auto b = make(12, 4);
  buffer_clear(*b, kColorOpaqueBlack, '.');
  ASSERT_TRUE(buffer_push_scissor_rect(*b, 0, 0, 6, 4).has_value());
  // Invisible titles (both colours transparent) still leave their gap.
  ASSERT_TRUE(buffer_draw_box(*b, 0, 0, 12, 4, kGreen, kColorTransparent, kColorTransparent, "Hi",
                              "Yo", TitleAlignment::left, 1.0f).has_value());
  // The scissor ends at column 5, so columns 6 onward keep their dots. Both titles start at column
  // 2, so columns 2 and 3 of the top and bottom lines keep their dots. The interior keeps its dots
  // because the fill colour is transparent.
  EXPECT_EQ(buffer_text(*b),
            "\xE2\x94\x8C\xE2\x94\x80..\xE2\x94\x80\xE2\x94\x80......\n"
            "\xE2\x94\x82...........\n"
            "\xE2\x94\x82...........\n"
            "\xE2\x94\x94\xE2\x94\x80..\xE2\x94\x80\xE2\x94\x80......\n");
  buffer_pop_scissor_rect(*b);
  // Without the scissor, the centred two-column bottom title in the 12-wide box starts at column
  // (12 - 2) / 2 = 5, with four lines on each side. The top title still starts at column 2.
  ASSERT_TRUE(buffer_draw_box(*b, 0, 0, 12, 4, kGreen, kBlue, kRed, "Hi", "Yo", TitleAlignment::center, 1.0f).has_value());
  EXPECT_EQ(buffer_row_text(*b, 3), "\xE2\x94\x94\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80" "Yo"
                                    "\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x98");
  // The top title takes the title colour on the box's fill, and the interior cells are spaces with
  // a white foreground on the fill.
  EXPECT_EQ(*buffer_get_cell(*b, 2, 0), (Cell{'H', 0, kRed, kBlue}));
  EXPECT_EQ(*buffer_get_cell(*b, 5, 1), (Cell{' ', 0, kColorOpaqueWhite, kBlue}));
}

TEST_F(DrawTest, SampleScenes) {
  for (const SampleScene& scene : sample_scenes()) {
    // Scenes are measured with WidthMethod::wcwidth, and each must reproduce its expected text
    // exactly.
    auto b = make(scene.width, scene.height, WidthMethod::wcwidth);
    ASSERT_TRUE(scene.draw(*b).has_value()) << scene.name;
    EXPECT_EQ(buffer_text(*b), scene.expected_text) << scene.name;
  }
}

}  // namespace
}  // namespace zox
