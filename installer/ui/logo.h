#pragma once
// The product's mark above the welcome panel on large terminals: a picture
// of block characters in the terminal's own cyan and teal.

#include <cstdint>

#include "installer/ui/layout_tree.h"
#include "tui/render/cell_buffer.h"

namespace zox {

inline constexpr uint32_t kLogoColumns = 46;
inline constexpr uint32_t kLogoRows = 12;

// Draws the picture from the rectangle's top-left corner; cells the picture
// leaves open keep what lies below.
void draw_logo(CellBuffer& buffer, const CellRect& at);

}  // namespace zox
