/*
 * Draws lists into real cell buffers and checks text, colours and recorded rectangles cell by
 * cell, checks hit zones on hand-made rectangles, and feeds one rendered frame to a terminal
 * emulator to compare what it shows.
 */
#include "notifications/centre/notification_list_view.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/oracle/vterm_oracle.h"
#include "tui/render/renderer.h"
#include "tests/fakes/recording_sink.h"

namespace zox {
namespace {

// The same colour values the view draws with, repeated here so a change to the card palette shows
// up in these tests.
constexpr Color kCard = color_rgba(24, 28, 34);
constexpr Color kAccent = color_rgba(176, 219, 134);
constexpr Color kTitle = color_rgba(241, 238, 229);
constexpr Color kBody = color_rgba(170, 181, 188);

SnapshotRow row(uint32_t id, std::string summary, std::string body, bool jumpable = false) {
  return SnapshotRow{id, std::move(summary), std::move(body), jumpable};
}

class ListViewTest : public ::testing::Test {
 protected:
  void draw(uint32_t width, uint32_t height, const std::vector<SnapshotRow>& rows,
            uint32_t scroll = 0) {
    BufferOptions options;
    options.grapheme_pool = &graphemes;
    options.link_pool = &links;
    buffer = std::move(buffer_init(width, height, options).value());
    ASSERT_TRUE(draw_notification_list(*buffer, graphemes, links, rows, scroll, view));
  }

  // Non-ASCII cells read as '?' and trailing blanks are dropped, so expected rows omit the spaces
  // after their last mark.
  std::string text(uint32_t y) const {
    std::string out;
    for (uint32_t x = 0; x < buffer->width; ++x) {
      CellChar ch = buffer_get_cell(*buffer, x, y)->ch;
      out += ch < 0x80 ? static_cast<char>(ch) : '?';
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
  }
  Cell cell(uint32_t x, uint32_t y) const { return *buffer_get_cell(*buffer, x, y); }

  GraphemePool graphemes;
  LinkPool links;
  CellBufferPtr buffer;
  NotificationListView view;
};

TEST_F(ListViewTest, CardsAreLaidOutWithGapsAndCutAtTheBottom) {
  // Height 13 holds two full cards at rows 0 to 4 and 6 to 10, then one row of a third at row 12.
  draw(40, 13, {row(7, "Build done", "All 12 targets passed"), row(9, "", "second"),
                row(11, "third", "cut")});
  ASSERT_EQ(view.rect_count, 3u);
  EXPECT_EQ((std::vector<uint32_t>{view.rects[0].id, view.rects[0].top, view.rects[0].height}),
            (std::vector<uint32_t>{7, 0, 5}));
  EXPECT_EQ((std::vector<uint32_t>{view.rects[1].id, view.rects[1].top, view.rects[1].height}),
            (std::vector<uint32_t>{9, 6, 5}));
  // The last card has two rows left: its title and no body.
  EXPECT_EQ((std::vector<uint32_t>{view.rects[2].id, view.rects[2].top, view.rects[2].height}),
            (std::vector<uint32_t>{11, 12, 1}));
  EXPECT_EQ(view.rects[0].width, 40u);

  // The mark sits at column 38, two from the right edge of 40.
  EXPECT_EQ(text(0), "  Build done                          x");
  EXPECT_EQ(text(1), "  All 12 targets passed");
  // An empty summary shows as Notification.
  EXPECT_EQ(text(6), "  Notification                        x");
  EXPECT_EQ(cell(0, 0).bg, kAccent);
  EXPECT_EQ(cell(1, 0).bg, kCard);
  EXPECT_EQ(cell(2, 0).fg, kTitle);
  EXPECT_NE(cell(2, 0).attributes & kAttrBold, 0u);
  EXPECT_EQ(cell(38, 0).fg, kBody);
  EXPECT_EQ(cell(2, 1).fg, kBody);
  EXPECT_EQ(cell(2, 1).bg, kCard);
  EXPECT_EQ(cell(39, 4).bg, kCard);
  // The gap row keeps the terminal's default colour and belongs to no card.
  EXPECT_EQ(cell(0, 5).bg, color_terminal_default());
  EXPECT_EQ(cell(20, 5).bg, color_terminal_default());
  // Row 5 is the gap between the first two cards, so a click there misses.
  EXPECT_FALSE(hit_test_rows(view, 3, 5).valid);
}

TEST_F(ListViewTest, TitleIsClippedBeforeTheMarkAndBodyShowsThreeLines) {
  // Width 20 gives the body 16 columns, so it wraps at word breaks into three lines of at most 16.
  draw(20, 6, {row(1, "A title much wider than the card", "one two three four five six seven "
                                                          "eight nine ten eleven twelve thirteen")});
  // Title columns 2..16, the mark at column 18.
  EXPECT_EQ(text(0), "  A title much wi x");
  EXPECT_EQ(text(1), "  one two three");
  EXPECT_EQ(text(2), "  four five six");
  // Sixteen characters, exactly the body width.
  EXPECT_EQ(text(3), "  seven eight nine");
  EXPECT_EQ(text(4), "");  // the last row of a card stays empty
  EXPECT_EQ(text(5), "");
}

TEST_F(ListViewTest, ClusterTooLongForThePoolShowsAsReplacement) {
  std::string cluster = "e";
  for (int i = 0; i < 64; ++i) cluster += "\xCC\x81";  // 129 bytes, one cluster
  draw(20, 6, {row(4, cluster + " done", cluster + " body")});
  // The over-long cluster in the title takes one cell as the replacement character, which text()
  // shows as '?'.
  EXPECT_EQ(buffer_get_cell(*buffer, 2, 0)->ch, kReplacementCharacter);
  EXPECT_EQ(text(0), "  ? done          x");
  EXPECT_EQ(text(1), "    body");  // the text view leaves it out, its column blank
  ASSERT_EQ(view.rect_count, 1u);
  EXPECT_EQ(view.rects[0].id, 4u);
}

TEST_F(ListViewTest, StatusLineMovesTheCardsDown) {
  view.status_message = "Source input is busy; try again when ready";
  draw(30, 8, {row(3, "t", "b")});
  // The status line is clipped to the 30 columns of the buffer.
  EXPECT_EQ(text(0), "Source input is busy; try agai");
  // It takes the title colour on the card background, like a card title.
  EXPECT_EQ(cell(0, 0).fg, kTitle);
  EXPECT_EQ(cell(0, 0).bg, kCard);
  ASSERT_EQ(view.rect_count, 1u);
  EXPECT_EQ(view.rects[0].top, 1u);
}

TEST_F(ListViewTest, NoRowsLeavesTheDefaultScreenAndEveryClickMisses) {
  // A stale count from an earlier frame must be cleared even when there are no rows.
  view.rect_count = 5;
  draw(10, 4, {});
  EXPECT_EQ(view.rect_count, 0u);
  EXPECT_EQ(cell(4, 2).bg, color_terminal_default());
  EXPECT_FALSE(hit_test_rows(view, 0, 0).valid);
}

TEST_F(ListViewTest, AtMostThirtyTwoCardsAreLaidOut) {
  std::vector<SnapshotRow> rows;
  for (uint32_t id = 1; id <= 33; ++id) rows.push_back(row(id, "n" + std::to_string(id), ""));
  // 256 rows would hold all 33 cards in 197 rows, so only the 32-card limit stops the list.
  draw(20, 256, rows);
  EXPECT_EQ(view.rect_count, 32u);
  EXPECT_EQ(view.rects[31].id, 32u);
  // Row 192 is where a 33rd card would start, after 32 cards of six rows each.
  EXPECT_EQ(text(32 * 6), "");  // room was left, but the 33rd is not drawn
}

TEST_F(ListViewTest, ScrollStartsAtTheOffsetAndIsClamped) {
  std::vector<SnapshotRow> rows{row(1, "one", ""), row(2, "two", "")};
  draw(20, 10, rows, 1);
  ASSERT_EQ(view.rect_count, 1u);
  EXPECT_EQ(view.rects[0].id, 2u);
  // A scroll past the end is clamped, leaving no cards at all.
  draw(20, 10, rows, 9);
  EXPECT_EQ(view.rect_count, 0u);
}

// Card 4 is 80 wide, so columns 77 to 79 of its top row dismiss; card 5 cannot jump, so all of it
// dismisses; card 6 is only 2 wide and 2 tall.
TEST(ListViewHitTest, ZonesOfJumpableAndPlainCards) {
  NotificationListView view;
  view.rects[0] = RowRect{4, 0, 5, 80, /* jumpable= */ true};
  view.rects[1] = RowRect{5, 6, 5, 80, /* jumpable= */ false};
  view.rects[2] = RowRect{6, 12, 2, 2, /* jumpable= */ true};
  view.rect_count = 3;
  struct Case {
    uint32_t x, y;
    RowHit want;
  };
  const Case cases[] = {
      {77, 0, {4, RowAction::dismiss, true}}, {78, 0, {4, RowAction::dismiss, true}},
      {79, 0, {4, RowAction::dismiss, true}}, {76, 0, {4, RowAction::jump, true}},
      {79, 1, {4, RowAction::jump, true}},    {0, 4, {4, RowAction::jump, true}},
      {80, 1, {}},                            {10, 5, {}},
      {10, 6, {5, RowAction::dismiss, true}}, {10, 8, {5, RowAction::dismiss, true}},
      {0, 12, {6, RowAction::dismiss, true}},  // narrower than the zone: all of it
      {0, 13, {6, RowAction::jump, true}},    {2, 13, {}},
      {0, 14, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hit_test_rows(view, c.x, c.y), c.want) << c.x << "," << c.y;
  }
}

// The drawn cards reach a real terminal emulator as drawn, through the
// renderer with every cell written.
TEST_F(ListViewTest, TerminalShowsTheCards) {
  fakes::RecordingSink recorder;
  TerminalCaps caps;
  caps.rgb = true;
  // The RGB capability lets the renderer send the card colours as true colour, matching the
  // rgb-only comparison below.
  auto renderer = renderer_create_with_caps(30, 12, graphemes, &links, caps,
                                            OutputSink{&recorder, fakes::RecordingSink::write_result});
  ASSERT_TRUE(renderer.has_value());
  Renderer& r = **renderer;
  view.status_message = "No notification source is available";
  std::vector<SnapshotRow> rows{row(1, "Grüße 世界", "a body that wraps over lines", true),
                                row(2, "", "second")};
  ASSERT_TRUE(draw_notification_list(*r.next, graphemes, links, rows, 0, view));
  r.cursor.visible = false;
  // Forcing writes every cell, so the emulator sees the whole frame and not only changes.
  ASSERT_EQ(render_frame(r, /* force= */ true), FrameResult::written);
  testing::VtermScreen screen(12, 30);
  screen.feed(recorder.text());
  // No cell may differ between the buffer and the emulator's screen. In the first title the two
  // wide characters take two columns each, so 2 + 10 + 16 columns bring the mark to 28.
  EXPECT_EQ(testing::compare_screen(*r.current, graphemes, screen, ColorCaps{.rgb = true, .ansi256 = false}),
            std::vector<std::string>{});
  // The mark stands at column 28 of 30.
  EXPECT_EQ(screen.row_text(1), "  Grüße 世界" + std::string(16, ' ') + "x ");
  // The second card starts at row 7, after the status row, one five-row card and a gap.
  EXPECT_EQ(screen.row_text(7), "  Notification" + std::string(14, ' ') + "x ");
}

}  // namespace
}  // namespace zox
