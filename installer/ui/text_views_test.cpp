#include "installer/ui/text_views.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "installer/ui/draw_test_support.h"
#include "tests/oracle/vterm_oracle.h"
#include "tui/render/renderer.h"
#include "tests/fakes/recording_sink.h"

namespace zox {
namespace {

// The field drawn into a renderer's next buffer, rendered, and read back
// from libvterm: what a real terminal would show.
class TextViewOracle : public ::testing::Test {
 protected:
  TextViewCursor show(uint32_t width, CellRect rect, std::string_view text, std::optional<uint8_t> insertion) {
    auto made = renderer_create_with_caps(width, 1, graphemes, &links, TerminalCaps{}, OutputSink{&rec, fakes::RecordingSink::write_result});
    EXPECT_TRUE(made.has_value());
    renderer = std::move(*made);
    buffer_clear(*renderer->next, kPalette.backdrop);
    auto cursor = draw_text_view(*renderer->next, rect, text, insertion);
    EXPECT_TRUE(cursor.has_value());
    EXPECT_EQ(render_frame(*renderer, /* force= */ true), FrameResult::written);
    screen = std::make_unique<testing::VtermScreen>(1, static_cast<int>(width));
    screen->feed(rec.last());
    EXPECT_TRUE(testing::compare_screen(*renderer->current, graphemes, *screen, ColorCaps{}).empty());
    return cursor.value_or(TextViewCursor{});
  }

  GraphemePool graphemes;
  LinkPool links;
  fakes::RecordingSink rec;
  RendererPtr renderer;
  std::unique_ptr<testing::VtermScreen> screen;
};

TEST_F(TextViewOracle, ScrollsToKeepTheCursorInsideWithoutCuttingWideClusters) {
  struct Case {
    std::string_view text;
    std::optional<uint8_t> insertion;
    uint32_t box;  // columns of the field, drawn from column 2 of 14
    std::string_view row;
    uint32_t cursor_x;
  };
  const Case cases[] = {
      // The last nine characters and the cursor on the tenth column.
      {"abcdefghijklmnopqrstuvwxyz0123", std::nullopt, 10, "  vwxyz0123   ", 11},
      {"abcdefghijklmnopqrstuvwxyz0123", 0, 10, "  abcdefghij  ", 2},
      {"abcdefghijklmnopqrstuvwxyz0123", 12, 10, "  defghijklm  ", 11},
      {"short", std::nullopt, 10, "  short       ", 7},
      {"short", 200, 10, "  short       ", 7},  // past the end: at the end
      // Scroll column 4 falls inside the second 中 (columns 3-4): the view
      // starts after it instead of showing half of it.
      {"a中中中", std::nullopt, 4, "  中          ", 4},
      // Insertion after three of four: column 6, scroll 3 moves to 4.
      {"中中中中", 9, 4, "  中中        ", 4},
      {"中中中中", 6, 4, "  中中        ", 4},
      {"", std::nullopt, 4, "              ", 2},
  };
  for (const Case& c : cases) {
    TextViewCursor cursor = show(14, CellRect{2, 0, c.box, 1}, c.text, c.insertion);
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(screen->row_text(0), c.row);
    EXPECT_EQ(cursor, (TextViewCursor{c.cursor_x, 0}));
    // Field colours on the drawn cells.
    Cell first = *buffer_get_cell(*renderer->current, 2, 0);
    if (!c.text.empty()) {
      EXPECT_EQ(first.fg, kPalette.text_fg);
    }
  }
}

TEST_F(TextViewOracle, ZeroWidthBoxDrawsNothing) {
  TextViewCursor cursor = show(8, CellRect{3, 0, 0, 1}, "abc", std::nullopt);
  EXPECT_EQ(cursor, (TextViewCursor{3, 0}));
  EXPECT_EQ(screen->row_text(0), "        ");
}

// Hands out memory and checks, before taking each block back, that the
// zeroing allocator wiped it.
class CheckingResource : public std::pmr::memory_resource {
 public:
  size_t allocations = 0;
  size_t dirty_blocks = 0;
  size_t outstanding = 0;

 private:
  void* do_allocate(size_t bytes, size_t alignment) override {
    ++allocations;
    outstanding += bytes;
    return std::pmr::new_delete_resource()->allocate(bytes, alignment);
  }
  void do_deallocate(void* block, size_t bytes, size_t alignment) override {
    const auto* p = static_cast<const unsigned char*>(block);
    if (std::any_of(p, p + bytes, [](unsigned char b) { return b != 0; })) ++dirty_blocks;
    outstanding -= bytes;
    std::pmr::new_delete_resource()->deallocate(block, bytes, alignment);
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
};

using TextViewMemory = testing::DrawFixture;

TEST_F(TextViewMemory, ShownPasswordLeavesOnlyZeroedMemoryBehind) {
  make(20, 1);
  CheckingResource memory;
  auto cursor = draw_text_view(*buffer, CellRect{0, 0, 10, 1}, "correct horse battery", 7, &memory);
  ASSERT_TRUE(cursor.has_value());
  EXPECT_GT(memory.allocations, 0u);
  EXPECT_EQ(memory.outstanding, 0u);
  EXPECT_EQ(memory.dirty_blocks, 0u);
  ASSERT_TRUE(draw_wrapped_text(*buffer, CellRect{0, 0, 10, 1}, "pass phrase", kPalette.text_fg, &memory).has_value());
  EXPECT_EQ(memory.outstanding, 0u);
  EXPECT_EQ(memory.dirty_blocks, 0u);
}

TEST_F(TextViewMemory, WrappedTextBreaksAtWordsInsideItsRectangle) {
  make(8, 4);
  ASSERT_TRUE(draw_wrapped_text(*buffer, CellRect{1, 0, 6, 3}, "alpha beta gamma delta", kPalette.warning_fg).has_value());
  auto trimmed = [&](uint32_t y) {
    std::string r = row(y);
    r.erase(r.find_last_not_of(' ') + 1);
    return r;
  };
  EXPECT_EQ(trimmed(0), " alpha");
  EXPECT_EQ(trimmed(1), " beta");
  EXPECT_EQ(trimmed(2), " gamma");
  EXPECT_EQ(trimmed(3), "");  // the fourth line has no room
  EXPECT_EQ(cell(1, 0).fg, kPalette.warning_fg);
  EXPECT_EQ(cell(1, 0).bg, kPalette.panel_bg);
  EXPECT_EQ(cell(0, 0).bg, kPalette.backdrop);
  ASSERT_TRUE(draw_wrapped_text(*buffer, CellRect{0, 3, 0, 1}, "nothing", kPalette.text_fg).has_value());
  EXPECT_EQ(trimmed(3), "");
}

}  // namespace
}  // namespace zox
