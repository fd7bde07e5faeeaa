#pragma once
// Where the chrome and the body go for one frame: the panel's height and
// width rules by screen and terminal size, applied to the layout tree and
// computed into the panel and body rectangles.

#include <cstdint>

#include "installer/ui/layout_tree.h"
#include "installer/ui/ui_model.h"

namespace zox {

struct ScreenGeometry {
  uint32_t width = 0;   // terminal columns W
  uint32_t height = 0;  // terminal rows R
  CellRect panel;
  CellRect body;  // never reaches the footer row or past the right edge
};

// The panel height a screen would like: room for all its rows where it has
// a list, else a fixed height.
uint64_t desired_panel_height(const UiModel& model) noexcept;

// Screens whose body is a list that fills the panel.
bool is_list_screen(const UiModel& model) noexcept;

// The panel height H for a terminal of `rows` rows: the wish when it fits,
// at least 20 on tall terminals, and never below 17 even when the terminal
// is shorter than that.
uint32_t panel_height(uint64_t desired, uint32_t rows) noexcept;

// Sets this frame's styles on the tree, lays it out for W x R and reads the
// rectangles back.
ScreenGeometry compute_screen_layout(LayoutTree& tree, const UiModel& model, uint32_t width,
                                     uint32_t height) noexcept;

}  // namespace zox
