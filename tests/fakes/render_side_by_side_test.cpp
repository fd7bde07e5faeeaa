#include "tests/fakes/render_side_by_side.h"

#include <gtest/gtest.h>

#include "tui/render/cell_buffer_draw.h"
#include "tui/render/sample_scenes.h"

namespace zox::testing {
namespace {

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

DrawFrame scene_frame(const SampleScene& scene) {
  return [&scene](CellBuffer& cells, CursorRequest&) {
    buffer_clear(cells, kColorOpaqueBlack);
    return scene.draw(cells).has_value();
  };
}

class SideBySideTest : public ::testing::TestWithParam<PeerColors> {
 protected:
  std::unique_ptr<SideBySide> make(uint32_t width, uint32_t height) {
    auto pair = SideBySide::create(width, height, GetParam(), graphemes, links);
    EXPECT_TRUE(pair.has_value());
    return pair ? std::move(*pair) : nullptr;
  }
  GraphemePool graphemes;
  LinkPool links;
};

// The three shared scenes (boxes with titles, CJK, combining marks) show the
// same cells through both renderers, in full and as a change between them;
// and our screen is what was drawn, so ncurses's is too.
TEST_P(SideBySideTest, SampleScenesGiveTheSameCells) {
  auto scenes = sample_scenes();
  ASSERT_EQ(scenes.size(), 3u);
  for (const SampleScene& scene : scenes) {
    auto pair = make(scene.width, scene.height);
    ASSERT_TRUE(pair);
    SideBySideFrame first = pair->frame(scene_frame(scene), /* full= */ true);
    EXPECT_TRUE(first.differences.empty()) << scene.name << "\n" << joined(first.differences);
    EXPECT_FALSE(first.zox.empty());
    EXPECT_FALSE(first.ncurses.empty());
    VtermScreen ours(static_cast<int>(scene.height), static_cast<int>(scene.width));
    ours.feed(first.zox);
    ColorCaps caps{pair->renderer().caps.rgb, pair->renderer().caps.ansi256};
    EXPECT_TRUE(compare_screen(*pair->renderer().current, graphemes, ours, caps).empty()) << scene.name;
  }
}

// Going from one scene to another without a full redraw keeps the screens
// equal; and the comparison itself notices a cell that differs.
TEST_P(SideBySideTest, ChangesKeepTheScreensEqualAndADifferenceIsSeen) {
  auto scenes = sample_scenes();
  auto pair = make(26, 8);
  ASSERT_TRUE(pair);
  EXPECT_TRUE(pair->frame(scene_frame(scenes[0]), true).differences.empty());
  SideBySideFrame change = pair->frame(scene_frame(scenes[1]), false);
  EXPECT_TRUE(change.differences.empty()) << joined(change.differences);
  SideBySideFrame back = pair->frame(scene_frame(scenes[0]), false);
  EXPECT_TRUE(back.differences.empty()) << joined(back.differences);

  // ncurses gets a cell that ours does not: a frame drawn differently for
  // each (the draw function is called for ours first).
  int calls = 0;
  DrawFrame uneven = [&](CellBuffer& cells, CursorRequest&) {
    buffer_clear(cells, kColorOpaqueBlack);
    if (!scenes[0].draw(cells)) return false;
    if (++calls == 2) return buffer_draw_text(cells, "X", 10, 6, kColorOpaqueWhite, std::nullopt, 0).has_value();
    return true;
  };
  SideBySideFrame differing = pair->frame(uneven, false);
  ASSERT_FALSE(differing.differences.empty());
  EXPECT_EQ(differing.differences[0], "(10,6) text or width");
}

INSTANTIATE_TEST_SUITE_P(Colors, SideBySideTest, ::testing::Values(PeerColors::direct, PeerColors::palette_256),
                         [](const ::testing::TestParamInfo<PeerColors>& info) {
                           return std::string(info.param == PeerColors::direct ? "direct" : "palette_256");
                         });

}  // namespace
}  // namespace zox::testing
