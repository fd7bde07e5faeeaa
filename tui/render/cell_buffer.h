#pragma once
// The in-memory picture of a terminal screen that both full-screen programs
// draw into: width x height cells in four parallel arrays (characters,
// foreground, background, attributes), row-major, so the renderer can compare
// whole rows of two buffers as memory and clears run as plain fills.
//
// Cluster bytes and link URLs live in shared pools; each buffer counts its
// references through its own trackers, and buffer_clear gives them all back
// at once. Every write is clipped to the buffer and to the top rectangle of
// the scissor stack and is dropped silently outside it; translucent colours
// are blended over what the cell held. One thread (the one that draws and
// renders) uses a buffer; nothing locks.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "tui/render/cell.h"
#include "tui/render/color.h"
#include "tui/render/scissor.h"
#include "tui/render/text_attributes.h"
#include "tui/text/grapheme_pool.h"
#include "tui/text/grapheme_tracker.h"
#include "tui/text/link_pool.h"
#include "tui/text/link_tracker.h"
#include "tui/text/width.h"

namespace zox {

struct BufferOptions {
  GraphemePool* grapheme_pool = nullptr;  // required
  std::string_view name;
  LinkPool* link_pool = nullptr;  // none: the process-wide default pool
  std::optional<Color> backdrop_color;
  WidthMethod width_method = WidthMethod::unicode;
};

// Destroying a buffer gives back its grapheme and link references (the
// pools must outlive it) and zero-fills its cells, which may have shown a
// secret.
struct CellBuffer {
  CellBuffer(GraphemePool& graphemes, LinkPool& links)
      : grapheme_pool(&graphemes), link_pool(&links), grapheme_tracker(graphemes),
        link_tracker(links) {}
  ~CellBuffer();
  CellBuffer(const CellBuffer&) = delete;
  CellBuffer& operator=(const CellBuffer&) = delete;

  std::vector<CellChar> chars;
  std::vector<Color> fg;
  std::vector<Color> bg;
  std::vector<TextAttributes> attributes;
  uint32_t width = 0;
  uint32_t height = 0;
  std::string name;
  GraphemePool* grapheme_pool;  // shared, not owned
  LinkPool* link_pool;          // shared, not owned
  GraphemeTracker grapheme_tracker;
  LinkTracker link_tracker;
  ScissorStack scissor_stack;
  // Nothing in the programs pushes an opacity; the stack stays empty and the
  // current opacity 1.0, but every blended store honours it.
  std::vector<float> opacity_stack;
  // What a fully transparent cell stands for when a colour is blended over it.
  std::optional<Color> backdrop_color;
  WidthMethod width_method = WidthMethod::unicode;
  // A cell buffer holds no images; the text layer's direct writes ask.
  static constexpr uint32_t image_count = 0;
};

using CellBufferPtr = std::unique_ptr<CellBuffer>;

// A new buffer holds code point 0 with transparent black colours in every
// cell; creators clear it before drawing.
[[nodiscard]] Result<CellBufferPtr> buffer_init(uint32_t width, uint32_t height,
                                                const BufferOptions& options);
// A new size clears the buffer to spaces on opaque black. On OutOfMemory the
// buffer keeps its old size and contents.
[[nodiscard]] Result<void> buffer_resize(CellBuffer& buffer, uint32_t width, uint32_t height);
// Gives back every grapheme and link reference and fills every cell with
// `fill` (a space by default), attributes 0, opaque white on `bg`.
void buffer_clear(CellBuffer& buffer, Color bg, std::optional<CellChar> fill = std::nullopt);

// Reading ignores the scissor stack.
std::optional<Cell> buffer_get_cell(const CellBuffer& buffer, uint32_t x, uint32_t y);
// The array index of (x, y) when it lies in the buffer and in the scissor.
std::optional<uint32_t> buffer_cell_index(const CellBuffer& buffer, uint32_t x, uint32_t y);

float buffer_current_opacity(const CellBuffer& buffer);

// Scissor stack.
[[nodiscard]] Result<void> buffer_push_scissor_rect(CellBuffer& buffer, int32_t x, int32_t y,
                                                    uint32_t width, uint32_t height);
void buffer_pop_scissor_rect(CellBuffer& buffer);
std::optional<ScissorRect> scissor_intersect(const CellBuffer& buffer, int32_t x, int32_t y,
                                             uint32_t width, uint32_t height);
bool buffer_in_scissor(const CellBuffer& buffer, int32_t x, int32_t y);
bool buffer_rect_in_scissor(const CellBuffer& buffer, int32_t x, int32_t y, uint32_t width,
                            uint32_t height);

// Setting cells; a cell outside the buffer or the scissor is never written.
//
// Plain store with hyperlink accounting; the index must be valid. The
// grapheme tracker is not told, so callers store cluster cells only through
// the operations below.
void buffer_store_at_index(CellBuffer& buffer, uint32_t index, const Cell& cell);
void buffer_store_cell(CellBuffer& buffer, uint32_t x, uint32_t y, const Cell& cell);
// Stores the cell unchanged and keeps grapheme clusters whole: a cluster it
// overwrites any part of is erased, a new cluster's continuation cells are
// written with it, a cluster that does not fit the rest of the row becomes
// spaces, and every reference stays counted.
void buffer_write_cell(CellBuffer& buffer, uint32_t x, uint32_t y, const Cell& cell);
// The renderer's store into the buffer that mirrors the terminal: it copies
// cells one by one, continuation cells included, and never erases others.
void buffer_copy_cell(CellBuffer& buffer, uint32_t x, uint32_t y, const Cell& cell);
// Store through the current opacity with alpha blending over the cell below.
void buffer_set_cell_opacity(CellBuffer& buffer, uint32_t x, uint32_t y, const Cell& cell);

// Colour operations; the buffer only supplies the backdrop colour.
Color blend_color(const CellBuffer& buffer, Color source, Color destination);
Cell blend_cell(const CellBuffer& buffer, const Cell& top, const Cell& below);

}  // namespace zox
