/*
 * Tests for the list-row helpers and the list window arithmetic. Each drawing test builds a fresh
 * buffer with the fixture's make, draws with fixed positions, and reads text back with row and
 * colours with cell. The tests check the characters and also the palette role of chosen cells: the
 * one-column bar, bold selected text, and where each fill stops. The table tests for the more
 * markers, list windows and the day bar run every case through the same function and print the
 * inputs when a case fails.
 */
#include "installer/ui/list_rows.h"

#include "installer/ui/draw_test_support.h"
#include "tui/render/text_attributes.h"

namespace zox {
namespace {

using RowTest = testing::DrawFixture;

TEST_F(RowTest, SelectedRowHasBarMarkerAndBoldText) {
  // Twelve columns for rows of width 10 at x 1 leave column 11 outside both rows, so the test can
  // see where each row's paint stops.
  make(12, 2);
  ASSERT_TRUE(draw_list_row(*buffer, 1, 0, 10, "Wi-Fi", /* selected= */ true).has_value());
  ASSERT_TRUE(draw_list_row(*buffer, 1, 1, 10, "Offline", /* selected= */ false).has_value());
  // The label starts at x + 3 in both rows, so both labels line up. Only the selected row puts its
  // '>' at x + 1, right after the bar column.
  EXPECT_EQ(row(0), "  > Wi-Fi   ");
  EXPECT_EQ(row(1), "    Offline ");
  // The cell at x itself carries the highlight background, which is what the bar is.
  EXPECT_EQ(cell(1, 0).bg, kPalette.highlight_fg);  // the one-column bar
  EXPECT_EQ(cell(2, 0).fg, kPalette.text_fg);
  EXPECT_EQ(cell(2, 0).attributes, kAttrBold);
  EXPECT_EQ(cell(4, 0).bg, kPalette.selection_bg);
  EXPECT_EQ(cell(4, 0).attributes, kAttrBold);
  // Column 10 is x + w - 1, the last column of the selection fill. Column 11, checked next, is
  // already outside the row.
  EXPECT_EQ(cell(10, 0).bg, kPalette.selection_bg);  // the fill spans w
  EXPECT_EQ(cell(11, 0).bg, kPalette.backdrop);
  // Unselected: plain text on the panel; the fill is the caller's.
  EXPECT_EQ(cell(4, 1).bg, kPalette.panel_bg);
  // The unselected row gets no bold. Like the selected row, it leaves column 11 on the backdrop.
  EXPECT_EQ(cell(4, 1).attributes, 0u);
  EXPECT_EQ(cell(11, 1).bg, kPalette.backdrop);
}

// A label longer than its clip is cut to eight columns from column 3, so only "America/" shows.
// The six-character offset is placed at 20 - 7 = 13, which leaves column 19 blank.
TEST_F(RowTest, TimezoneRowClipsTheLabelBeforeTheOffset) {
  make(20, 2);
  TimezoneEntry zone{.label = "America/Argentina/Buenos_Aires", .utc_offset = "-03:00"};
  ASSERT_TRUE(draw_timezone_row(*buffer, 0, 0, 20, zone, /* selected= */ false).has_value());
  ASSERT_TRUE(draw_timezone_row(*buffer, 0, 1, 20, zone, /* selected= */ true).has_value());
  // Label scissor (3, y, 8, 1); offset at w - 7.
  EXPECT_EQ(row(0), "   America/  -03:00 ");
  // An unselected row shows the offset muted. Selecting the row switches the offset to the text
  // colour but keeps it plain; only the label turns bold.
  EXPECT_EQ(cell(13, 0).fg, kPalette.muted_fg);
  EXPECT_EQ(cell(13, 1).fg, kPalette.text_fg);
  EXPECT_EQ(cell(13, 1).attributes, 0u);
  EXPECT_EQ(cell(3, 1).attributes, kAttrBold);
  // Each row pops its label scissor before returning, so two rows in a row leave the stack empty.
  EXPECT_TRUE(buffer->scissor_stack.empty());
}

// Each case is a window [first, end) out of total rows. A marker shows for each side that has
// hidden rows, so the cases are: none hidden, hidden below, hidden above, and both.
TEST_F(RowTest, MoreMarkers) {
  struct Case {
    uint64_t first, end, total;
    std::string_view text;
  };
  const Case cases[] = {
      {0, 5, 5, ""},
      {0, 5, 9, "DOWN more"},
      {4, 9, 9, "UP more"},
      {2, 7, 9, "UP more - DOWN more"},
  };
  for (const Case& c : cases) {
    make(24, 1);
    // Drawn at x 2, so the expected row is two blanks, the marker text, then blanks up to the
    // buffer's 24 columns.
    ASSERT_TRUE(draw_more_markers(*buffer, 2, 0, c.first, c.end, c.total).has_value());
    std::string expected = "  " + std::string(c.text);
    expected.resize(24, ' ');
    EXPECT_EQ(row(0), expected) << c.first << " " << c.end << " " << c.total;
    // A case with no hidden rows draws no text, so the muted colour is checked only when a marker
    // shows.
    if (!c.text.empty()) {
      EXPECT_EQ(cell(2, 0).fg, kPalette.muted_fg);
    }
  }
}

// The fill covers columns 0..5: the bar at 0, then the selection background. The bracketed label
// is wider and runs on to column 12 over the plain backdrop.
TEST_F(RowTest, BracketMarkFillsItsWidthEvenWhenTheTextIsLonger) {
  make(16, 1);
  ASSERT_TRUE(draw_bracket_mark(*buffer, 0, 0, 6, "INSTALL").has_value());
  EXPECT_EQ(row(0), "  [ INSTALL ]   ");
  EXPECT_EQ(cell(0, 0).bg, kPalette.highlight_fg);
  EXPECT_EQ(cell(5, 0).bg, kPalette.selection_bg);
  EXPECT_EQ(cell(11, 0).bg, kPalette.backdrop);  // between the text and "]"
  // Column 12 holds the closing bracket, which is drawn bold like the label.
  EXPECT_EQ(cell(12, 0).attributes, kAttrBold);
}

// Each case is (n rows, v visible, cursor) and the half-open window expected.
TEST(ListWindow, KeepsTheCursorInTheMiddleAndNeverScrollsPastTheEnd) {
  struct Case {
    uint64_t n, v, cursor;
    ListWindow window;
  };
  // Worked cases: 40 rows, 8 visible, cursor 20 gives 20 - 8/2 = 16 .. 24. Cursor 3 would start at
  // -1, so it clamps to 0 .. 8. Cursor 39 would end at 43, so the window is shifted back to 32 ..
  // 40. Nine rows with cursor 8 end the same way at 1 .. 9. With v 0 the window is empty and
  // placed at the cursor.
  const Case cases[] = {
      {3, 8, 2, {0, 3}},     // all rows fit
      {40, 8, 20, {16, 24}}, // a long list: cursor in the middle
      {40, 8, 3, {0, 8}},
      {40, 8, 39, {32, 40}}, // at the end
      {9, 8, 8, {1, 9}},
      {5, 0, 2, {2, 2}},     // no room at all: an empty window
  };
  for (const Case& c : cases) {
    EXPECT_EQ(list_window(c.n, c.v, c.cursor), c.window) << c.n << " " << c.v << " " << c.cursor;
  }
}

// The expected strings show the bar's columns in quarters: field, frame, selection, field. The
// marker column is chosen from minutes * w / 1440 and stays inside the bar.
TEST_F(RowTest, DayBarQuartersAndMarker) {
  struct Case {
    uint32_t w;
    uint16_t minutes;
    // f field, r frame, s selection, h marker
    std::string_view cells;
  };
  const Case cases[] = {
      {3, 0, "hrs"},
      {3, 719, "fhs"},     // 719 * 3 / 1440 = 1
      {3, 1439, "frh"},    // the marker never passes the last column
      {8, 720, "ffrrhsff"},
      {8, 1080, "ffrrsshf"},
      {1, 600, "h"},
  };
  for (const Case& c : cases) {
    // The extra column past w lets the last check confirm that the bar paints nothing beyond its
    // width.
    make(c.w + 1, 1);
    draw_day_bar(*buffer, 0, 0, c.w, c.minutes);
    std::string seen;
    for (uint32_t x = 0; x < c.w; ++x) {
      // Each background is mapped to one letter; '?' stands for any colour outside the four roles,
      // so an unexpected colour fails the string compare.
      Color bg = cell(x, 0).bg;
      seen += bg == kPalette.field_bg ? 'f' : bg == kPalette.frame_fg ? 'r' : bg == kPalette.selection_bg ? 's'
              : bg == kPalette.highlight_fg ? 'h' : '?';
    }
    EXPECT_EQ(seen, c.cells) << c.w << " " << c.minutes;
    EXPECT_EQ(cell(c.w, 0).bg, kPalette.backdrop);
  }
}

}  // namespace
}  // namespace zox
