#pragma once
// Shared by the installer screens' drawing tests: a cell buffer with its own
// pools, cleared to the backdrop, and ways to read rows and cells back.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "installer/ui/layout_tree.h"
#include "installer/ui/screen_palette.h"
#include "tui/render/cell_buffer.h"
#include "tui/render/cell_buffer_dump.h"

namespace zox::testing {

class DrawFixture : public ::testing::Test {
 protected:
  void make(uint32_t width, uint32_t height) {
    BufferOptions options;
    options.grapheme_pool = &graphemes;
    options.link_pool = &links;
    auto made = buffer_init(width, height, options);
    ASSERT_TRUE(made.has_value());
    buffer = std::move(*made);
    buffer_clear(*buffer, kPalette.backdrop);
  }
  std::string row(uint32_t y) const { return buffer_row_text(*buffer, y); }
  // `length` columns of a row from column x, for rows of narrow characters
  // (a frame's box lines are several bytes each).
  std::string text_at(uint32_t x, uint32_t y, size_t length) const {
    std::string text = row(y);
    std::string out;
    size_t column = 0;
    for (size_t i = 0; i < text.size();) {
      unsigned char lead = static_cast<unsigned char>(text[i]);
      size_t size = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
      if (column >= x && column < x + length) out.append(text, i, size);
      i += size;
      ++column;
    }
    return out;
  }
  Cell cell(uint32_t x, uint32_t y) const { return *buffer_get_cell(*buffer, x, y); }

  GraphemePool graphemes;
  LinkPool links;
  CellBufferPtr buffer;
};

// The chrome's layout tree for one test.
struct OwnedLayoutTree {
  OwnedLayoutTree() {
    auto made = layout_tree_create();
    EXPECT_TRUE(made.has_value());
    if (made) tree = std::move(*made);
  }

  LayoutTree tree;
};

}  // namespace zox::testing
