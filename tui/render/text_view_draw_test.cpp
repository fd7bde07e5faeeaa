#include "tui/render/text_view_draw.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/oracle/vterm_oracle.h"
#include "tui/render/cell_buffer_dump.h"
#include "tui/render/renderer.h"
#include "tests/fakes/recording_sink.h"

namespace zox {
namespace {

const Color kRed = color_rgba(255, 0, 0);
const Color kBlue = color_rgba(0, 0, 255);

class TextViewDrawTest : public ::testing::Test {
 protected:
  CellBufferPtr make(uint32_t width, uint32_t height) {
    BufferOptions options;
    options.grapheme_pool = &graphemes;
    options.link_pool = &links;
    CellBufferPtr b = std::move(*buffer_init(width, height, options));
    buffer_clear(*b, kBlue, '.');
    return b;
  }

  // A buffer holding `text` and a view of it with the given wrapping; a
  // viewport of width 0 means none.
  void show(std::string_view text, WrapMode mode = WrapMode::none, TextViewport viewport = {}) {
    view.reset();
    buffer.reset(*text_buffer_create(std::pmr::new_delete_resource(), graphemes, links,
                                     WidthMethod::unicode));
    held = text;
    ASSERT_TRUE(text_buffer_set_text(*buffer, held).has_value());
    view.reset(*text_view_create(std::pmr::new_delete_resource(), *buffer));
    text_view_set_wrap_mode(*view, mode);
    if (viewport.width > 0) text_view_set_viewport(*view, viewport);
  }

  GraphemePool graphemes;
  LinkPool links;
  TextBufferPtr buffer;
  TextBufferViewPtr view;
  std::string held;
};

TEST_F(TextViewDrawTest, RowsTable) {
  struct Case {
    std::string_view text;
    TextViewport viewport;
    uint32_t x, y;
    std::vector<std::string_view> rows;  // of a 6 x 3 buffer
  };
  // On an opaque background, so that spaces show.
  const Case cases[] = {
      {"abc", {}, 1, 0, {".abc..", "......", "......"}},
      // A zero-width space takes no cell.
      {"a\xE2\x80\x8B" "b", {}, 0, 0, {"ab....", "......", "......"}},
      // Scrolled past half of 漢: the next cluster lands at column x, and
      // な would cross the right limit (1 + 5), so it is left out.
      {"漢字かな", {1, 0, 5, 3, true}, 0, 0, {"字か..", "......", "......"}},
      {"漢字かな", {2, 0, 4, 3, true}, 1, 0, {".字か.", "......", "......"}},
      // A wide cluster at the buffer's edge is not drawn at all.
      {"abcde漢", {}, 0, 0, {"abcde.", "......", "......"}},
      {"a\tb", {}, 0, 0, {"a  b..", "......", "......"}},
      // A TAB that crosses the right limit is cut there.
      {"ab\tc", {0, 0, 3, 3, true}, 0, 0, {"ab ...", "......", "......"}},
      {"1\n2\n3\n4", {0, 1, 6, 2, true}, 0, 0, {"2.....", "3.....", "......"}},
      {"1\n2\n3\n4", {}, 0, 1, {"......", "1.....", "2....."}},
      {"1\n2", {}, 0, 3, {"......", "......", "......"}},
      {"1\n2", {0, 5, 6, 2, true}, 0, 0, {"......", "......", "......"}},
      // Text past the buffer's right edge is clipped; the line continues below.
      {"abcdefgh\nxy", {}, 2, 0, {"..abcd", "..xy..", "......"}},
      // Controls are never cell text: ESC and DEL take no cell, a lone
      // high byte becomes U+FFFD.
      {"a\x1b[1mb\x7f\x80", {}, 0, 0, {"a[1mb\xEF\xBF\xBD", "......", "......"}},
      {"e\xCC\x81" "👍", {}, 0, 0, {"e\xCC\x81👍...", "......", "......"}},
      // A sequence cut short by the end of the text is one U+FFFD a byte.
      {"ab\xE6\xBC", {}, 0, 0, {"ab\xEF\xBF\xBD\xEF\xBF\xBD..", "......", "......"}},
  };
  for (const Case& c : cases) {
    show(c.text, WrapMode::none, c.viewport);
    buffer->default_bg = kColorOpaqueBlack.bits;
    auto b = make(6, 3);
    text_view_draw(*b, *view, c.x, c.y);
    for (uint32_t row = 0; row < 3; ++row)
      EXPECT_EQ(buffer_row_text(*b, row), c.rows[row]) << c.text << " row " << row;
  }
}

TEST_F(TextViewDrawTest, NoControlByteIsStored) {
  std::string text = "x";
  for (int byte = 0; byte < 0x20; ++byte) {
    if (byte != '\n' && byte != '\r') text += static_cast<char>(byte);
  }
  text += "\x7f\xC2\x9B\xC2\x85\x1b]0;t\x07\x9b" "2J\xE0\x1b\xF0\x1b\x1b\x1by";
  show(text);
  auto b = make(40, 1);
  text_view_draw(*b, *view, 0, 0);
  for (uint32_t x = 0; x < b->width; ++x) {
    const CellChar ch = b->chars[x];
    if (cell_char_is_grapheme(ch)) {
      auto bytes = grapheme_pool_get_bytes(graphemes, cell_char_gid(ch));
      ASSERT_TRUE(bytes.has_value());
      for (char byte : *bytes) EXPECT_GE(static_cast<unsigned char>(byte), 0x20) << x;
      continue;
    }
    EXPECT_FALSE(ch < 0x20 || (ch >= 0x7F && ch <= 0x9F)) << "cell " << x << " holds " << ch;
  }
  EXPECT_EQ(b->chars[0], 'x');
}

TEST_F(TextViewDrawTest, DefaultStyleKeepsBackgroundAndCharactersUnderSpaces) {
  show("a b");
  auto b = make(4, 1);
  buffer_write_cell(*b, 1, 0, Cell{'Z', kAttrBold, kRed, kBlue});
  text_view_draw(*b, *view, 0, 0);
  EXPECT_EQ(buffer_row_text(*b, 0), "aZb.");
  const Cell a = *buffer_get_cell(*b, 0, 0);
  EXPECT_EQ(a.fg, kColorOpaqueWhite);
  EXPECT_EQ(a.bg, kBlue);
  EXPECT_EQ(*buffer_get_cell(*b, 1, 0), (Cell{'Z', kAttrBold, kRed, kBlue}));
}

TEST_F(TextViewDrawTest, DefaultColoursAndInverse) {
  show("ab");
  buffer->default_fg = kRed.bits;
  buffer->default_bg = color_rgba(0, 255, 0).bits;
  auto b = make(3, 1);
  text_view_draw(*b, *view, 0, 0);
  EXPECT_EQ(*buffer_get_cell(*b, 0, 0), (Cell{'a', 0, kRed, color_rgba(0, 255, 0)}));
  buffer->default_attributes = kAttrInverse | kAttrBold;
  text_view_draw(*b, *view, 0, 0);
  EXPECT_EQ(*buffer_get_cell(*b, 1, 0),
            (Cell{'b', kAttrInverse | kAttrBold, color_rgba(0, 255, 0), kRed}));
}

TEST_F(TextViewDrawTest, OpacityAndScissor) {
  show("abcd");
  buffer->default_bg = kRed.bits;
  auto b = make(4, 1);
  b->opacity_stack.push_back(0.0f);
  text_view_draw(*b, *view, 0, 0);
  EXPECT_EQ(buffer_row_text(*b, 0), "....");
  b->opacity_stack.back() = 0.5f;
  text_view_draw(*b, *view, 0, 0);
  EXPECT_EQ(buffer_row_text(*b, 0), "abcd");
  const Cell blended = *buffer_get_cell(*b, 0, 0);
  EXPECT_NE(blended.bg, kRed);
  EXPECT_NE(blended.bg, kBlue);

  auto s = make(6, 1);
  show("a漢bc");
  ASSERT_TRUE(buffer_push_scissor_rect(*s, 0, 0, 2, 1).has_value());
  text_view_draw(*s, *view, 0, 0);
  EXPECT_EQ(buffer_row_text(*s, 0), "a.....");  // 漢 would reach out of the scissor
  buffer_pop_scissor_rect(*s);
  ASSERT_TRUE(buffer_push_scissor_rect(*s, 3, 0, 3, 1).has_value());
  text_view_draw(*s, *view, 0, 0);
  EXPECT_EQ(buffer_row_text(*s, 0), "a..bc.");
}

TEST_F(TextViewDrawTest, WrappedParagraphDrawsItsLines) {
  show("hello world foo bar", WrapMode::word, {0, 0, 10, 3, true});
  auto b = make(10, 3);
  text_view_draw(*b, *view, 0, 0);
  // On a transparent background the spaces leave the fill showing.
  EXPECT_EQ(buffer_text(*b), "hello.....\nworld.foo.\nbar.......\n");
}

TEST_F(TextViewDrawTest, InternedClustersAreCountedOnce) {
  show("👍👍\n👍");
  auto b = make(6, 2);
  text_view_draw(*b, *view, 0, 0);
  text_view_draw(*b, *view, 0, 0);
  ASSERT_TRUE(cell_char_is_grapheme_start(b->chars[0]));
  EXPECT_EQ(grapheme_pool_refcount(graphemes, cell_char_gid(b->chars[0])).value(), 1u);
  buffer_clear(*b, kBlue);
  EXPECT_FALSE(grapheme_pool_refcount(graphemes, cell_char_gid(b->chars[0])).has_value() &&
               grapheme_pool_refcount(graphemes, cell_char_gid(b->chars[0])).value() > 0);
}

// What the view draws reaches a real terminal emulator unchanged through the
// renderer.
TEST_F(TextViewDrawTest, TerminalShowsTheDrawnText) {
  fakes::RecordingSink recorder;
  auto renderer = renderer_create_with_caps(20, 4, graphemes, &links, TerminalCaps{},
                                            OutputSink{&recorder, fakes::RecordingSink::write_result});
  ASSERT_TRUE(renderer.has_value());
  Renderer& r = **renderer;
  buffer_clear(*r.next, kColorOpaqueBlack);
  show("Grüße, 世界! e\xCC\x81 👍 a\x1b[2Jb\ttab and a long tail of words", WrapMode::word,
       {0, 0, 20, 4, true});
  buffer->default_fg = color_rgba(170, 181, 188).bits;
  text_view_draw(*r.next, *view, 0, 0);
  ASSERT_EQ(render_frame(r, /* force= */ true), FrameResult::written);
  testing::VtermScreen screen(4, 20);
  screen.feed(recorder.text());
  EXPECT_EQ(testing::compare_screen(*r.current, graphemes, screen, ColorCaps{}),
            std::vector<std::string>{});
  EXPECT_EQ(screen.row_text(0), "Grüße, 世界! e\xCC\x81 👍 a[");
  EXPECT_EQ(screen.row_text(1), "2Jb  tab and a long ");
}

}  // namespace
}  // namespace zox
