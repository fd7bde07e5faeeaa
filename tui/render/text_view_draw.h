#pragma once
// Drawing a text view's visible virtual lines into a cell buffer: one cell
// per column in the text buffer's default colours and attributes, clusters
// interned in the cell buffer's grapheme pool, TABs as spaces, clipped to
// the view's viewport (scrolling it horizontally and vertically), to the cell
// buffer's edges and to its top scissor rectangle. A cluster is drawn whole
// or not at all.

#include <cstdint>

#include "tui/render/cell_buffer.h"
#include "tui/text/text_buffer_view.h"

namespace zox {

// Rebuilds the view's lines when needed, then draws its first visible line
// at row y, every line from column x. Nothing is reported: a chunk whose
// spans cannot be measured and a cluster the pool refuses are left out.
void text_view_draw(CellBuffer& buffer, TextBufferView& view, uint32_t x, uint32_t y);

}  // namespace zox
