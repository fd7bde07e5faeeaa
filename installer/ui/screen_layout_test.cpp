#include "installer/ui/screen_layout.h"

#include <gtest/gtest.h>

#include "installer/ui/draw_test_support.h"

namespace zox {
namespace {

class ScreenLayoutTest : public ::testing::Test {
 protected:
  testing::OwnedLayoutTree owned;
  LayoutTree& tree = owned.tree;
  UiModel model;
};

TEST_F(ScreenLayoutTest, GeometryTable) {
  struct Case {
    uint32_t width, height;
    Screen screen;
    CellRect panel, body;
  };
  const Case cases[] = {
      // No side padding below 81 columns: the panel takes the whole width.
      {80, 24, Screen::welcome, {0, 2, 80, 21}, {2, 6, 76, 13}},
      {84, 24, Screen::welcome, {4, 2, 76, 21}, {6, 6, 72, 13}},
      // The logo (rows 4 to 15) with one empty row above the panel.
      {120, 40, Screen::welcome, {22, 17, 76, 20}, {24, 21, 72, 13}},
      // No logo; the centred panel starts half a row down and rounds.
      {120, 30, Screen::welcome, {22, 6, 76, 20}, {24, 10, 72, 13}},
      // Panel of 17 rows on an 18-row terminal, from the top.
      {60, 18, Screen::welcome, {0, 2, 60, 17}, {2, 4, 56, 13}},
      // List screens fill the panel; the time zones get a wider one.
      {120, 40, Screen::timezone, {4, 11, 112, 20}, {6, 13, 108, 16}},
      {120, 30, Screen::summary, {22, 2, 76, 27}, {24, 4, 72, 23}},
      // A text-field screen has no body.
      {80, 24, Screen::hostname, {0, 2, 80, 21}, {2, 4, 0, 0}},
  };
  for (const Case& c : cases) {
    model.screen = c.screen;
    ScreenGeometry g = compute_screen_layout(tree, model, c.width, c.height);
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " " << screen_name(c.screen));
    EXPECT_EQ(g.width, c.width);
    EXPECT_EQ(g.height, c.height);
    EXPECT_EQ(g.panel, c.panel);
    EXPECT_EQ(g.body.width, c.body.width);
    EXPECT_EQ(g.body.height, c.body.height);
    if (c.body.width != 0) {
      EXPECT_EQ(g.body.x, c.body.x);
      EXPECT_EQ(g.body.y, c.body.y);
    }
  }
}

TEST_F(ScreenLayoutTest, LogoOnlyOnTheWelcomeScreenWithRoomToSpare) {
  struct Case {
    uint32_t width, height;
    Screen screen;
    bool logo;
  };
  const Case cases[] = {
      {120, 40, Screen::welcome, true},
      {120, 35, Screen::welcome, false},  // 35 < 20 + 16
      {120, 36, Screen::welcome, true},
      {45, 40, Screen::welcome, false},   // the picture needs 46 columns
      {46, 40, Screen::welcome, true},
      {84, 40, Screen::welcome, true},
      {120, 40, Screen::network, false},
  };
  for (const Case& c : cases) {
    model.screen = c.screen;
    compute_screen_layout(tree, model, c.width, c.height);
    CellRect logo = yoga_absolute_position(*tree.logo);
    EXPECT_EQ(logo.width != 0, c.logo) << c.width << "x" << c.height;
    if (c.logo) {
      EXPECT_EQ(logo.height, 12u);
    }
  }
}

TEST(PanelHeight, Rules) {
  struct Case {
    uint64_t desired;
    uint32_t rows;
    uint32_t height;
  };
  const Case cases[] = {
      {20, 24, 21},   // short terminals: all but three rows
      {40, 24, 21},
      {20, 18, 17},   // never below 17
      {20, 2, 17},
      {30, 30, 27},
      {30, 60, 30},
      {12, 60, 20},   // raised to 20
      {21, 60, 21},
      {100, 25, 22},
  };
  for (const Case& c : cases) EXPECT_EQ(panel_height(c.desired, c.rows), c.height) << c.desired << " " << c.rows;
}

TEST_F(ScreenLayoutTest, BodyNeverReachesTheFooterRow) {
  model.screen = Screen::summary;
  for (uint32_t rows = 1; rows < 40; ++rows) {
    ScreenGeometry g = compute_screen_layout(tree, model, 50, rows);
    if (g.body.height != 0) {
      EXPECT_LT(g.body.y + g.body.height, rows) << rows;
    }
    EXPECT_LE(g.body.x + g.body.width, 50u);
  }
}

}  // namespace
}  // namespace zox
