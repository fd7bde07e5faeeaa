/*
 * Tests the cell buffer itself: creation, resizing and clearing, indexing under the scissor stack,
 * and how writes keep wide clusters whole. They also cover buffer_copy_cell, which never erases
 * other cells, link counting per cell, and translucent blending. The fixture owns the grapheme and
 * link pools; cluster() and link() intern values in them so tests can read reference counts and
 * pool contents after each write.
 */
#include "tui/render/cell_buffer.h"

#include <gtest/gtest.h>

#include "tui/render/cell_buffer_dump.h"

namespace zox {
namespace {

class CellBufferTest : public ::testing::Test {
 protected:
  CellBufferPtr make(uint32_t width, uint32_t height) {
    BufferOptions options;
    options.grapheme_pool = &graphemes;
    options.name = "test buffer";
    options.link_pool = &links;
    auto buffer = buffer_init(width, height, options);
    EXPECT_TRUE(buffer.has_value());
    buffer_clear(**buffer, kColorOpaqueBlack);
    return std::move(*buffer);
  }
  Gid cluster(std::string_view bytes) { return *grapheme_pool_alloc(graphemes, bytes); }
  LinkId link(std::string_view url) { return *link_pool_alloc(links, url); }

  GraphemePool graphemes;
  LinkPool links;
};

const Color kRed = color_rgba(255, 0, 0);
const Color kBlue = color_rgba(0, 0, 255);

TEST_F(CellBufferTest, InitRejectsZeroSizeAndStartsZeroed) {
  BufferOptions options;
  options.grapheme_pool = &graphemes;
  // A zero width or height is rejected with InvalidDimensions.
  EXPECT_EQ(buffer_init(0, 5, options).error(), Error::InvalidDimensions);
  EXPECT_EQ(buffer_init(5, 0, options).error(), Error::InvalidDimensions);
  auto buffer = buffer_init(3, 2, options);
  ASSERT_TRUE(buffer.has_value());
  CellBuffer& b = **buffer;
  EXPECT_EQ(b.chars.size(), 6u);
  // With no link pool in the options, the buffer uses default_link_pool(). Before any clear, every
  // cell equals Cell{}.
  EXPECT_EQ(b.link_pool, &default_link_pool());
  for (uint32_t y = 0; y < 2; ++y)
    for (uint32_t x = 0; x < 3; ++x) EXPECT_EQ(*buffer_get_cell(b, x, y), Cell{}) << x << "," << y;
}

TEST_F(CellBufferTest, ResizeClearsOnlyOnANewSize) {
  auto b = make(4, 2);
  b->backdrop_color = kBlue;
  ASSERT_TRUE(buffer_push_scissor_rect(*b, 0, 0, 2, 2).has_value());
  buffer_write_cell(*b, 1, 1, Cell{'x', kAttrBold, kRed, kRed});
  // Resizing to the current size keeps the contents.
  ASSERT_TRUE(buffer_resize(*b, 4, 2).has_value());
  EXPECT_EQ(buffer_get_cell(*b, 1, 1)->ch, 'x');
  // A rejected resize leaves the width and the contents as they were.
  EXPECT_EQ(buffer_resize(*b, 0, 2).error(), Error::InvalidDimensions);
  EXPECT_EQ(b->width, 4u);
  EXPECT_EQ(buffer_get_cell(*b, 1, 1)->ch, 'x');

  // A new size clears the buffer to white-on-black spaces but keeps the pushed scissor rectangle
  // and the backdrop colour.
  ASSERT_TRUE(buffer_resize(*b, 6, 3).has_value());
  EXPECT_EQ(b->chars.size(), 18u);
  EXPECT_EQ(*buffer_get_cell(*b, 5, 2), (Cell{' ', 0, kColorOpaqueWhite, kColorOpaqueBlack}));
  EXPECT_EQ(b->scissor_stack.depth(), 1u);
  EXPECT_EQ(b->backdrop_color, kBlue);
}

TEST_F(CellBufferTest, ClearFillsAndGivesReferencesBack) {
  auto b = make(4, 1);
  Gid g = cluster("\xE4\xB8\xAD");
  LinkId l = link("https://example.org");
  buffer_write_cell(*b, 0, 0, Cell{cell_char_grapheme_start(g, 2), attributes_with_link(0, l), kRed, kRed});
  // The write holds one reference on the cluster and one on the link.
  EXPECT_EQ(*grapheme_pool_refcount(graphemes, g), 1u);
  EXPECT_EQ(*link_pool_refcount(links, l), 1u);
  buffer_clear(*b, kBlue, 0x2591);
  EXPECT_TRUE(b->grapheme_tracker.is_empty());
  EXPECT_TRUE(b->link_tracker.is_empty());
  EXPECT_FALSE(grapheme_pool_get_bytes(graphemes, g).has_value());
  for (uint32_t x = 0; x < 4; ++x)
    EXPECT_EQ(*buffer_get_cell(*b, x, 0), (Cell{0x2591, 0, kColorOpaqueWhite, kBlue}));
  buffer_clear(*b, kBlue);
  EXPECT_EQ(buffer_get_cell(*b, 2, 0)->ch, ' ');
}

TEST_F(CellBufferTest, IndexHonoursBufferAndScissorButReadingDoesNot) {
  auto b = make(4, 3);
  // Index is y * width + x, so (3, 2) in a 4-wide buffer is 2 * 4 + 3 = 11.
  EXPECT_EQ(buffer_cell_index(*b, 3, 2), 11u);
  EXPECT_FALSE(buffer_cell_index(*b, static_cast<uint32_t>(-1), 0).has_value());
  // With no scissor pushed, buffer_in_scissor accepts x = -1. The scissor check alone does not
  // test the buffer's bounds, which buffer_cell_index does.
  EXPECT_TRUE(buffer_in_scissor(*b, -1, 0));
  EXPECT_FALSE(buffer_cell_index(*b, 4, 0).has_value());
  ASSERT_TRUE(buffer_push_scissor_rect(*b, 1, 1, 2, 1).has_value());
  EXPECT_FALSE(buffer_cell_index(*b, 0, 1).has_value());
  EXPECT_EQ(buffer_cell_index(*b, 2, 1), 6u);
  buffer_write_cell(*b, 0, 0, Cell{'x', 0, kRed, kRed});
  buffer_write_cell(*b, 1, 1, Cell{'y', 0, kRed, kRed});
  // The write at (0, 0) was outside the scissor and dropped. Reading with buffer_get_cell ignores
  // the scissor and returns the blank cell.
  EXPECT_EQ(buffer_get_cell(*b, 0, 0)->ch, ' ');
  EXPECT_EQ(buffer_get_cell(*b, 1, 1)->ch, 'y');
  // Rectangles stack by intersection, so a rectangle disjoint from the first leaves no writable
  // cell.
  ASSERT_TRUE(buffer_push_scissor_rect(*b, 3, 0, 1, 1).has_value());  // disjoint: blocks all
  buffer_write_cell(*b, 2, 1, Cell{'z', 0, kRed, kRed});
  buffer_write_cell(*b, 3, 0, Cell{'z', 0, kRed, kRed});
  EXPECT_EQ(buffer_text(*b), "    \n y  \n    \n");
  buffer_pop_scissor_rect(*b);
  buffer_write_cell(*b, 2, 1, Cell{'z', 0, kRed, kRed});
  // After the pop, only the first rectangle applies and (2, 1) is writable again.
  EXPECT_EQ(buffer_row_text(*b, 1), " yz ");
}

TEST_F(CellBufferTest, WideClusterCellsCarryTheirOffsets) {
  auto b = make(6, 1);
  Gid g = cluster("\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9");
  buffer_write_cell(*b, 1, 0, Cell{cell_char_grapheme_start(g, 4), kAttrItalic, kRed, kBlue});
  EXPECT_EQ(b->chars[1], cell_char_grapheme_start(g, 4));
  // Continuation k of a four-column cluster has k cells to its left and 3 - k to its right: k=1
  // gives (1, 2), and k=3 gives (3, 0).
  for (uint32_t k = 1; k <= 3; ++k) {
    Cell c = *buffer_get_cell(*b, 1 + k, 0);
    EXPECT_EQ(c, (Cell{cell_char_grapheme_continuation(g, k, 3 - k), kAttrItalic, kRed, kBlue})) << k;
  }
  // The tracker counts the cluster once, not once per cell.
  EXPECT_EQ(b->grapheme_tracker.count(g), 1u);
}

TEST_F(CellBufferTest, ClusterThatDoesNotFitBecomesSpacesToTheRowEnd) {
  auto b = make(5, 1);
  Gid g = cluster("\xE4\xB8\xAD");
  // A two-column cluster at column 4 of a 5-wide row cannot fit, so it is stored as a space
  // keeping its attributes and colours, and its reference is given back.
  buffer_write_cell(*b, 4, 0, Cell{cell_char_grapheme_start(g, 2), kAttrBold, kRed, kBlue});
  EXPECT_EQ(*buffer_get_cell(*b, 4, 0), (Cell{' ', kAttrBold, kRed, kBlue}));
  EXPECT_TRUE(b->grapheme_tracker.is_empty());
  Gid wide = cluster("\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9");
  // A four-column cluster at column 2 would need columns 2 to 5, so columns 2 to 4 all become
  // spaces.
  buffer_write_cell(*b, 2, 0, Cell{cell_char_grapheme_start(wide, 4), 0, kBlue, kRed});
  for (uint32_t x = 2; x < 5; ++x) EXPECT_EQ(*buffer_get_cell(*b, x, 0), (Cell{' ', 0, kBlue, kRed}));
}

TEST_F(CellBufferTest, OverwritingAnyCellOfAClusterErasesAllOfIt) {
  auto b = make(6, 1);
  Gid g = cluster("\xE4\xB8\xAD");
  const Cell wide{cell_char_grapheme_start(g, 2), kAttrUnderline, kRed, kBlue};
  buffer_write_cell(*b, 1, 0, wide);
  buffer_write_cell(*b, 1, 0, wide);  // the same first cell again counts once
  EXPECT_EQ(b->grapheme_tracker.count(g), 1u);

  // Writing over the continuation cell at column 2 erases the whole cluster: column 1 becomes a
  // space in the cluster's colours, and the last reference leaves the pool.
  buffer_write_cell(*b, 2, 0, Cell{'a', 0, kBlue, kBlue});
  EXPECT_EQ(*buffer_get_cell(*b, 1, 0), (Cell{' ', 0, kRed, kBlue}));
  EXPECT_EQ(buffer_get_cell(*b, 2, 0)->ch, 'a');
  EXPECT_EQ(b->grapheme_tracker.count(g), 0u);
  EXPECT_FALSE(grapheme_pool_get_bytes(graphemes, g).has_value());
}

TEST_F(CellBufferTest, ContinuationCellsNeverLeaveAnOrphanBehind) {
  // A new cluster's continuation cell covers the first cell of another
  // cluster: that cluster goes entirely and its reference is given back.
  auto b = make(6, 1);
  Gid a = cluster("\xE4\xB8\xAD");
  Gid c = cluster("\xE6\x96\x87");
  // c takes columns 2 and 3, then a takes 1 and 2, covering c's start. c's continuation at column
  // 3 becomes a space in c's colours.
  buffer_write_cell(*b, 2, 0, Cell{cell_char_grapheme_start(c, 2), 0, kRed, kRed});
  buffer_write_cell(*b, 1, 0, Cell{cell_char_grapheme_start(a, 2), 0, kBlue, kBlue});
  EXPECT_EQ(buffer_row_text(*b, 0), " \xE4\xB8\xAD   ");
  EXPECT_EQ(*buffer_get_cell(*b, 3, 0), (Cell{' ', 0, kRed, kRed}));
  EXPECT_EQ(b->grapheme_tracker.count(c), 0u);
  EXPECT_EQ(b->grapheme_tracker.count(a), 1u);

  // The same through a cluster that does not fit: the spaces to the row's
  // end take the other cluster with them.
  c = cluster("\xE6\x96\x87");  // the old gid went back to the pool
  buffer_write_cell(*b, 4, 0, Cell{cell_char_grapheme_start(c, 2), 0, kRed, kRed});
  EXPECT_EQ(b->grapheme_tracker.count(c), 1u);
  // The four-column a at column 3 cannot fit in the 6-wide row, so columns 3 to 5 become spaces,
  // and c, at 4 and 5, goes with them. a's earlier copy at columns 1 and 2 is untouched.
  buffer_write_cell(*b, 3, 0, Cell{cell_char_grapheme_start(a, 4), 0, kBlue, kBlue});
  EXPECT_EQ(b->grapheme_tracker.count(c), 0u);
  EXPECT_EQ(buffer_row_text(*b, 0), " \xE4\xB8\xAD   ");
}

TEST_F(CellBufferTest, CopyCellNeverErasesOtherCells) {
  auto b = make(4, 1);
  Gid g = cluster("\xE4\xB8\xAD");
  // buffer_copy_cell writes the continuation cell as well as the start cell.
  buffer_copy_cell(*b, 0, 0, Cell{cell_char_grapheme_start(g, 2), 0, kRed, kRed});
  EXPECT_EQ(b->chars[1], cell_char_grapheme_continuation(g, 1, 0));
  // Copying over a continuation cell leaves the start cell at column 0 as it is, and the count
  // stays 1.
  buffer_copy_cell(*b, 1, 0, Cell{'x', 0, kRed, kRed});
  EXPECT_EQ(b->chars[0], cell_char_grapheme_start(g, 2));  // left as it was
  EXPECT_EQ(b->grapheme_tracker.count(g), 1u);
  // Only replacing the start cell itself gives the cluster back.
  buffer_copy_cell(*b, 0, 0, Cell{'y', 0, kRed, kRed});
  EXPECT_EQ(b->grapheme_tracker.count(g), 0u);
  EXPECT_EQ(buffer_row_text(*b, 0), "yx  ");

  // A copied cluster whose continuation cell lands on another cluster's
  // first cell leaves that cluster's continuation cell alone as well.
  Gid c = cluster("\xE6\x96\x87");
  g = cluster("\xE4\xB8\xAD");
  buffer_copy_cell(*b, 2, 0, Cell{cell_char_grapheme_start(c, 2), 0, kRed, kRed});
  buffer_copy_cell(*b, 1, 0, Cell{cell_char_grapheme_start(g, 2), 0, kRed, kRed});
  // g's continuation now sits on column 2, where c started, and c's continuation at column 3 is
  // left in place.
  EXPECT_EQ(b->chars[2], cell_char_grapheme_continuation(g, 1, 0));
  EXPECT_EQ(b->chars[3], cell_char_grapheme_continuation(c, 1, 0));
}

TEST_F(CellBufferTest, LinkCountsFollowEveryCell) {
  auto b = make(4, 1);
  LinkId l1 = link("https://one.example");
  LinkId l2 = link("https://two.example");
  const TextAttributes a1 = attributes_with_link(kAttrBold, l1);
  buffer_store_cell(*b, 0, 0, Cell{'a', a1, kRed, kRed});
  // Storing the same link over the cell that already carries it keeps the count at 1.
  buffer_store_cell(*b, 0, 0, Cell{'b', attributes_with_link(0, l1), kRed, kRed});
  EXPECT_EQ(b->link_tracker.count(l1), 1u);
  // Replacing the link moves the count: l1 falls to 0, and its pool reference is given back too.
  buffer_store_cell(*b, 0, 0, Cell{'c', attributes_with_link(0, l2), kRed, kRed});
  EXPECT_EQ(b->link_tracker.count(l1), 0u);
  EXPECT_EQ(b->link_tracker.count(l2), 1u);
  EXPECT_EQ(*link_pool_refcount(links, l1), 0u);

  Gid g = cluster("\xE4\xB8\xAD");
  buffer_write_cell(*b, 1, 0, Cell{cell_char_grapheme_start(g, 2), a1, kRed, kRed});
  // A wide cluster carries its link in each of its two cells, so l1 counts 2.
  EXPECT_EQ(b->link_tracker.count(l1), 2u);
  buffer_write_cell(*b, 2, 0, Cell{'x', 0, kRed, kRed});  // erases both cluster cells
  EXPECT_EQ(b->link_tracker.count(l1), 0u);
  EXPECT_EQ(b->link_tracker.count(l2), 1u);
}

TEST_F(CellBufferTest, SetCellOpacity) {
  auto b = make(3, 1);
  buffer_write_cell(*b, 0, 0, Cell{'A', kAttrBold | kAttrItalic, kColorOpaqueWhite, kColorOpaqueBlack});
  // A fully transparent cell leaves the cell below unchanged, keeping 'A'.
  buffer_set_cell_opacity(*b, 0, 0, Cell{'z', 0, kColorTransparent, kColorTransparent});
  EXPECT_EQ(buffer_get_cell(*b, 0, 0)->ch, 'A');
  const Cell opaque{'q', kAttrDim, kRed, kBlue};
  buffer_set_cell_opacity(*b, 1, 0, opaque);
  EXPECT_EQ(*buffer_get_cell(*b, 1, 0), opaque);

  // A translucent space over "A" lets it show through.
  LinkId l = link("https://example.org");
  Color half_red = color_rgba(255, 0, 0, 128);
  buffer_set_cell_opacity(*b, 0, 0, Cell{' ', attributes_with_link(kAttrUnderline, l), kColorOpaqueWhite, half_red});
  // The translucent space keeps the 'A' and its bold and italic, and adds the new link. The old
  // white foreground and black background each blend with half red, giving (255, 127, 127) and
  // (128, 0, 0).
  Cell got = *buffer_get_cell(*b, 0, 0);
  EXPECT_EQ(got.ch, 'A');
  EXPECT_EQ(got.attributes, attributes_with_link(kAttrBold | kAttrItalic, l));
  EXPECT_EQ(got.fg, color_rgba(255, 127, 127));
  EXPECT_EQ(got.bg, color_rgba(128, 0, 0));
  EXPECT_EQ(b->link_tracker.count(l), 1u);

  // With an opacity below 1 even opaque colours blend.
  b->opacity_stack.push_back(0.5f);
  // At opacity 0.5, the opaque red is blended at half strength over black, giving (128, 0, 0), and
  // the character 'k' replaces the space.
  buffer_set_cell_opacity(*b, 2, 0, Cell{'k', 0, kColorOpaqueWhite, kRed});
  got = *buffer_get_cell(*b, 2, 0);
  EXPECT_EQ(got.ch, 'k');
  EXPECT_EQ(got.bg, color_rgba(128, 0, 0));
  // At opacity 0, the write changes nothing, so 'k' remains.
  b->opacity_stack.back() = 0.0f;
  buffer_set_cell_opacity(*b, 2, 0, Cell{'m', 0, kColorOpaqueWhite, kRed});
  EXPECT_EQ(buffer_get_cell(*b, 2, 0)->ch, 'k');
}

TEST_F(CellBufferTest, BlendCellTable) {
  auto b = make(1, 1);
  const Color half_white = color_rgba(255, 255, 255, 128);
  struct Case {
    const char* what;
    Cell top, below, expected;
  };
  Gid g = cluster("\xC3\xA9");
  // In the tinting cases, half white over black gives a background of (128, 128, 128), and a blue
  // foreground blended with it gives (128, 128, 255). Over code point 0, the result is a space
  // whose half-white foreground lands on that grey as (192, 192, 192). Over a space, the top's
  // foreground is kept. A character keeps its own background and blends its foreground over it:
  // half white over red gives (255, 128, 128).
  const Case cases[] = {
      {"opaque replaces", {'x', 1, kRed, kBlue}, {'y', 2, kBlue, kRed}, {'x', 1, kRed, kBlue}},
      {"space over character tints it", {' ', 0, kRed, half_white}, {'y', kAttrBold, kBlue, kColorOpaqueBlack},
       {'y', kAttrBold, color_rgba(128, 128, 255), color_rgba(128, 128, 128)}},
      {"space over one-column cluster shows it", {' ', 0, kRed, half_white},
       {cell_char_grapheme_start(g, 1), 0, kBlue, kColorOpaqueBlack},
       {cell_char_grapheme_start(g, 1), 0, color_rgba(128, 128, 255), color_rgba(128, 128, 128)}},
      {"space over a space stays a space", {' ', 0, kRed, half_white}, {' ', 0, kBlue, kColorOpaqueBlack},
       {' ', 0, kRed, color_rgba(128, 128, 128)}},
      {"space over code point 0", {' ', 0, half_white, half_white}, {0, 0, kBlue, kColorOpaqueBlack},
       {' ', 0, color_rgba(192, 192, 192), color_rgba(128, 128, 128)}},
      {"character blends its foreground over the new background", {'n', 3, half_white, kRed},
       {'o', 0, kBlue, kBlue}, {'n', 3, color_rgba(255, 128, 128), kRed}},
  };
  for (const Case& c : cases) EXPECT_EQ(blend_cell(*b, c.top, c.below), c.expected) << c.what;
}

}  // namespace
}  // namespace zox
