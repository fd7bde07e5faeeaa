/*
 * Checks each encoder's exact bytes by composing into an OutputWriter whose sink has no write
 * function and reading the pending buffer back. take copies the pending bytes and starts a new
 * frame, so each check sees only its own output. The fixture's palette and cache last for the
 * whole test, which lets the cache test count entries.
 */
#include "tui/render/escape.h"

#include <gtest/gtest.h>

namespace zox {
namespace {

class Escape : public ::testing::Test {
 protected:
  void SetUp() override {
    auto w = OutputWriter::init(OutputSink{});
    ASSERT_TRUE(w.has_value());
    out = std::move(*w);
    out.frame_begin();
  }
  std::string take() {
    std::string s(out.pending());
    out.frame_begin();
    return s;
  }
  std::string colors(ColorCaps caps, Color c, ColorLayer layer) {
    (void)write_colors(out, caps, palette, cache, c, layer);
    return take();
  }
  OutputWriter out;
  Palette palette = xterm_palette();
  NearestColorCache cache;
};

TEST_F(Escape, ColorChoiceTable) {
  const ColorCaps none{false, false}, p256{false, true}, rgb{true, true};
  struct Case {
    ColorCaps caps;
    Color color;
    ColorLayer layer;
    const char* bytes;
  } cases[] = {
      {rgb, color_terminal_default(0), ColorLayer::background, "\x1b[49m"},
      {rgb, color_terminal_default(), ColorLayer::foreground, "\x1b[39m"},
      {rgb, color_rgba(1, 2, 3, 0), ColorLayer::background, "\x1b[49m"},
      {p256, color_rgba(1, 2, 3, 0), ColorLayer::background, "\x1b[49m"},
      {rgb, color_rgba(1, 2, 3, 0), ColorLayer::foreground, "\x1b[38;2;1;2;3m"},
      {p256, color_rgba(255, 0, 0), ColorLayer::foreground, "\x1b[38;5;9m"},
      {p256, color_rgba(128, 128, 128), ColorLayer::background, "\x1b[48;5;8m"},
      {p256, color_palette(0), ColorLayer::foreground, "\x1b[38;5;0m"},
      {rgb, color_palette(200), ColorLayer::foreground, "\x1b[38;5;200m"},
      {none, color_palette(200), ColorLayer::foreground, "\x1b[38;2;0;0;0m"},
      {none, color_rgba(10, 20, 30), ColorLayer::background, "\x1b[48;2;10;20;30m"},
  };
  for (const auto& c : cases) EXPECT_EQ(colors(c.caps, c.color, c.layer), c.bytes);
}

// Four distinct colours make four entries; asking again for (255, 0, 0) returns the cached 9
// without adding one. (0, 0, 0) ties between 0 and 16, and (238, 238, 238) matches grey 255
// exactly.
TEST_F(Escape, NearestIsCachedAndLowestIndexWinsTies) {
  EXPECT_EQ(cache.nearest(palette, 255, 0, 0), 9);
  EXPECT_EQ(cache.nearest(palette, 128, 128, 128), 8);
  EXPECT_EQ(cache.nearest(palette, 0, 0, 0), 0);
  EXPECT_EQ(cache.nearest(palette, 238, 238, 238), 255);
  EXPECT_EQ(cache.size(), 4u);
  EXPECT_EQ(cache.nearest(palette, 255, 0, 0), 9);
  EXPECT_EQ(cache.size(), 4u);
}

TEST_F(Escape, PaletteValues) {
  EXPECT_EQ(palette[7], color_rgba(0xc0, 0xc0, 0xc0));
  EXPECT_EQ(palette[16], color_rgba(0, 0, 0));
  EXPECT_EQ(palette[196], color_rgba(255, 0, 0));
  EXPECT_EQ(palette[231], color_rgba(255, 255, 255));
  EXPECT_EQ(palette[232], color_rgba(8, 8, 8));
}

TEST_F(Escape, FixedEncoders) {
  (void)write_attributes(out, kAttrBold | kAttrStrikethrough);
  EXPECT_EQ(take(), "\x1b[1m\x1b[9m");
  (void)write_attributes(out, 0);
  EXPECT_EQ(take(), "");
  (void)write_attributes(out, 0xFF | (7u << 8));
  EXPECT_EQ(take(), "\x1b[1m\x1b[2m\x1b[3m\x1b[4m\x1b[5m\x1b[7m\x1b[8m\x1b[9m");
  (void)write_cursor_move(out, 1, 1);
  EXPECT_EQ(take(), "\x1b[1;1H");
  (void)write_cursor_move(out, 80, 24);
  EXPECT_EQ(take(), "\x1b[24;80H");
  (void)write_cursor_color(out, 0, 10, 255);
  EXPECT_EQ(take(), "\x1b]12;#000aff\x07");
  (void)write_cursor_color(out, 255, 255, 255);
  EXPECT_EQ(take(), "\x1b]12;#ffffff\x07");
  (void)write_hyperlink(out, 65537, "https://example.org/a");
  EXPECT_EQ(take(), "\x1b]8;id=65537;https://example.org/a\x1b\\");
  (void)write_explicit_width(out, 2, "\xe4\xb8\xad");
  EXPECT_EQ(take(), "\x1b]66;w=2;\xe4\xb8\xad\x1b\\");
  (void)write_pointer_shape(out, PointerShape::not_allowed);
  EXPECT_EQ(take(), "\x1b]22;not-allowed\x07");
  // The default style gives the same sequence whatever blink is.
  EXPECT_EQ(cursor_style_sequence(CursorStyle::default_style, true), "\x1b[0 q");
  EXPECT_EQ(cursor_style_sequence(CursorStyle::default_style, false), "\x1b[0 q");
  EXPECT_EQ(cursor_style_sequence(CursorStyle::block, true), "\x1b[1 q");
  EXPECT_EQ(cursor_style_sequence(CursorStyle::underline, false), "\x1b[4 q");
  EXPECT_EQ(cursor_style_sequence(CursorStyle::bar, false), "\x1b[6 q");
}

}  // namespace
}  // namespace zox
