#include "tui/render/cell_buffer.h"

#include <algorithm>
#include <new>

#include "base/fatal.h"
#include "base/secret.h"

namespace zox {

namespace {

// Gives back the link reference of the cell at index i, if it carries one.
void release_link(CellBuffer& b, uint32_t i) {
  if (attributes_have_link(b.attributes[i]))
    link_tracker_remove_cell_ref(b.link_tracker, attributes_link_id(b.attributes[i]));
}

void take_link(CellBuffer& b, TextAttributes attributes) {
  if (attributes_have_link(attributes)) b.link_tracker.addCellRef(attributes_link_id(attributes));
}

// Link accounting for one cell whose attributes change from old to new: a
// cell that keeps its link changes no count.
void account_link_change(CellBuffer& b, TextAttributes old_attributes,
                         TextAttributes new_attributes) {
  uint32_t old_id = attributes_link_id(old_attributes);
  uint32_t new_id = attributes_link_id(new_attributes);
  if (old_id == new_id) return;
  if (old_id != 0) link_tracker_remove_cell_ref(b.link_tracker, old_id);
  if (new_id != 0) b.link_tracker.addCellRef(new_id);
}

void put(CellBuffer& b, uint32_t i, const Cell& cell) {
  b.chars[i] = cell.ch;
  b.fg[i] = cell.fg;
  b.bg[i] = cell.bg;
  b.attributes[i] = cell.attributes;
}

// A cell of a cleared cluster: a space without attributes; colours stay.
void blank_cell(CellBuffer& b, uint32_t i) {
  release_link(b, i);
  b.chars[i] = kCellCharSpace;
  b.attributes[i] = 0;
}

enum class GiveBack : uint8_t { no, yes };

// Erases the cluster that the grapheme cell at column x of the row starting
// at `row` belongs to: every cell of its extent that still holds its gid
// becomes a blank. With GiveBack::yes the cluster's tracker count goes too,
// when its first cell is still there to have been counted.
void erase_cluster(CellBuffer& b, uint32_t row, uint32_t x, GiveBack give_back) {
  CellChar c = b.chars[row + x];
  Gid gid = cell_char_gid(c);
  uint32_t first = x - std::min(cell_char_left(c), x);
  uint32_t last = x + std::min(cell_char_right(c), b.width - 1 - x);
  bool counted = cell_char_is_grapheme_start(b.chars[row + first]) &&
                 cell_char_gid(b.chars[row + first]) == gid;
  for (uint32_t col = first; col <= last; ++col) {
    CellChar here = b.chars[row + col];
    if (cell_char_is_grapheme(here) && cell_char_gid(here) == gid) blank_cell(b, row + col);
  }
  if (give_back == GiveBack::yes && counted) grapheme_tracker_replace(b.grapheme_tracker, gid, std::nullopt);
}

enum class Examine : uint8_t { no, yes };

// Writes the `right` continuation cells of a cluster whose first cell is at
// (x, y). With Examine::yes a cell that belongs to another cluster first has
// that whole cluster erased, so no continuation cell is left without its
// first cell (the renderer writes nothing for continuation cells, so an
// orphan would leave a stale glyph on the terminal).
void write_continuations(CellBuffer& b, uint32_t x, uint32_t y, const Cell& cell, Examine examine) {
  uint32_t row = b.width * y;
  Gid gid = cell_char_gid(cell.ch);
  uint32_t right = cell_char_right(cell.ch);
  for (uint32_t k = 1; k <= right; ++k) {
    uint32_t i = row + x + k;
    CellChar here = b.chars[i];
    bool ours = cell_char_is_continuation(here) && cell_char_gid(here) == gid &&
                cell_char_left(here) == k;
    if (examine == Examine::yes && cell_char_is_grapheme(here) && !ours)
      erase_cluster(b, row, x + k, GiveBack::yes);
    release_link(b, i);
    b.fg[i] = cell.fg;
    b.bg[i] = cell.bg;
    b.attributes[i] = cell.attributes;
    b.chars[i] = cell_char_grapheme_continuation(gid, k, right - k);
    take_link(b, cell.attributes);
  }
}

// The cluster does not fit into the rest of the row: spaces in the cell's
// style from x to the end of the row, and the gid is stored nowhere.
void write_spaces_to_row_end(CellBuffer& b, uint32_t x, uint32_t y, const Cell& cell,
                             Examine examine) {
  uint32_t row = b.width * y;
  for (uint32_t col = x; col < b.width; ++col) {
    uint32_t i = row + col;
    if (examine == Examine::yes && col > x && cell_char_is_grapheme(b.chars[i]))
      erase_cluster(b, row, col, GiveBack::yes);
    release_link(b, i);
    put(b, i, Cell{kCellCharSpace, cell.attributes, cell.fg, cell.bg});
    take_link(b, cell.attributes);
  }
}

bool cluster_fits(const CellBuffer& b, uint32_t x, CellChar ch) {
  return uint64_t{x} + cell_char_right(ch) + 1 <= b.width;
}

// Where a write or copy lands: the cell's index, what it holds, and whether
// the new character is a first cell whose cluster fits the rest of the row.
struct Target {
  uint32_t index;
  CellChar old;
  bool fits;
};

std::optional<Target> locate(const CellBuffer& b, uint32_t x, uint32_t y, const Cell& cell) {
  auto index = buffer_cell_index(b, x, y);
  if (!index) return std::nullopt;
  return Target{*index, b.chars[*index],
                cell_char_is_grapheme_start(cell.ch) && cluster_fits(b, x, cell.ch)};
}

// The store shared by buffer_write_cell and buffer_copy_cell once the
// grapheme tracker has been told: a first cell brings its continuation cells
// along, or spaces to the row's end when the cluster does not fit.
void store_char(CellBuffer& b, uint32_t i, uint32_t x, uint32_t y, const Cell& cell,
                Examine examine) {
  if (!cell_char_is_grapheme_start(cell.ch)) {
    buffer_store_at_index(b, i, cell);
    return;
  }
  if (!cluster_fits(b, x, cell.ch)) {
    write_spaces_to_row_end(b, x, y, cell, examine);
    return;
  }
  TextAttributes old_attributes = b.attributes[i];
  put(b, i, cell);
  account_link_change(b, old_attributes, cell.attributes);
  write_continuations(b, x, y, cell, examine);
}

template <typename T>
void fill_all(std::vector<T>& v, T value) {
  std::fill(v.begin(), v.end(), value);
}

// Cells about to be freed are zero-filled first: a frame may have shown a
// password.
template <typename... Arrays>
void wipe(Arrays&... arrays) {
  (secure_zero(arrays.data(), arrays.size() * sizeof(arrays[0])), ...);
}

}  // namespace

Result<CellBufferPtr> buffer_init(uint32_t width, uint32_t height, const BufferOptions& options) {
  if (width == 0 || height == 0) return fail(Error::InvalidDimensions);
  ZOX_ASSERT(options.grapheme_pool != nullptr);
  LinkPool& links = options.link_pool ? *options.link_pool : default_link_pool();
  CellBufferPtr buffer(new (std::nothrow) CellBuffer(*options.grapheme_pool, links));
  if (!buffer) return fail(Error::OutOfMemory);
  size_t cells = size_t{width} * height;
  try {
    buffer->name.assign(options.name);
    buffer->chars.assign(cells, 0);
    buffer->fg.assign(cells, kColorTransparent);
    buffer->bg.assign(cells, kColorTransparent);
    buffer->attributes.assign(cells, 0);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  buffer->width = width;
  buffer->height = height;
  buffer->backdrop_color = options.backdrop_color;
  buffer->width_method = options.width_method;
  return buffer;
}

CellBuffer::~CellBuffer() { wipe(chars, fg, bg, attributes); }

Result<void> buffer_resize(CellBuffer& buffer, uint32_t width, uint32_t height) {
  if (width == buffer.width && height == buffer.height) return {};
  if (width == 0 || height == 0) return fail(Error::InvalidDimensions);
  // All four arrays are made before any is replaced, so a failure leaves the
  // buffer whole at its old size instead of half-resized.
  size_t cells = size_t{width} * height;
  std::vector<CellChar> chars;
  std::vector<Color> fg, bg;
  std::vector<TextAttributes> attributes;
  try {
    chars.resize(cells);
    fg.resize(cells);
    bg.resize(cells);
    attributes.resize(cells);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  buffer.chars.swap(chars);
  buffer.fg.swap(fg);
  buffer.bg.swap(bg);
  buffer.attributes.swap(attributes);
  wipe(chars, fg, bg, attributes);
  buffer.width = width;
  buffer.height = height;
  buffer_clear(buffer, kColorOpaqueBlack);
  return {};
}

void buffer_clear(CellBuffer& buffer, Color bg, std::optional<CellChar> fill) {
  link_tracker_release_all(buffer.link_tracker);
  buffer.grapheme_tracker.decRefAll();
  fill_all(buffer.chars, fill.value_or(kCellCharSpace));
  fill_all(buffer.attributes, TextAttributes{0});
  fill_all(buffer.fg, kColorOpaqueWhite);
  fill_all(buffer.bg, bg);
}

std::optional<Cell> buffer_get_cell(const CellBuffer& buffer, uint32_t x, uint32_t y) {
  if (x >= buffer.width || y >= buffer.height) return std::nullopt;
  uint32_t i = buffer.width * y + x;
  return Cell{buffer.chars[i], buffer.attributes[i], buffer.fg[i], buffer.bg[i]};
}

std::optional<uint32_t> buffer_cell_index(const CellBuffer& buffer, uint32_t x, uint32_t y) {
  if (x >= buffer.width || y >= buffer.height) return std::nullopt;
  if (!buffer_in_scissor(buffer, static_cast<int32_t>(x), static_cast<int32_t>(y))) return std::nullopt;
  return buffer.width * y + x;
}

float buffer_current_opacity(const CellBuffer& buffer) {
  return buffer.opacity_stack.empty() ? 1.0f : buffer.opacity_stack.back();
}

Result<void> buffer_push_scissor_rect(CellBuffer& buffer, int32_t x, int32_t y, uint32_t width,
                                      uint32_t height) {
  return buffer.scissor_stack.push(x, y, width, height);
}

void buffer_pop_scissor_rect(CellBuffer& buffer) { buffer.scissor_stack.pop(); }

std::optional<ScissorRect> scissor_intersect(const CellBuffer& buffer, int32_t x, int32_t y,
                                             uint32_t width, uint32_t height) {
  return buffer.scissor_stack.intersect(x, y, width, height);
}

bool buffer_in_scissor(const CellBuffer& buffer, int32_t x, int32_t y) {
  return buffer.scissor_stack.contains(x, y);
}

bool buffer_rect_in_scissor(const CellBuffer& buffer, int32_t x, int32_t y, uint32_t width,
                            uint32_t height) {
  return buffer.scissor_stack.overlaps(x, y, width, height);
}

void buffer_store_at_index(CellBuffer& buffer, uint32_t index, const Cell& cell) {
  TextAttributes old_attributes = buffer.attributes[index];
  put(buffer, index, cell);
  account_link_change(buffer, old_attributes, cell.attributes);
}

void buffer_store_cell(CellBuffer& buffer, uint32_t x, uint32_t y, const Cell& cell) {
  if (auto i = buffer_cell_index(buffer, x, y)) buffer_store_at_index(buffer, *i, cell);
}

void buffer_write_cell(CellBuffer& buffer, uint32_t x, uint32_t y, const Cell& cell) {
  auto target = locate(buffer, x, y, cell);
  if (!target) return;
  auto [i, old, fits] = *target;

  bool erased = false;
  if (cell_char_is_grapheme(old) && old != cell.ch) {
    std::optional<Gid> new_gid;
    if (fits) new_gid = cell_char_gid(cell.ch);
    grapheme_tracker_replace(buffer.grapheme_tracker, cell_char_gid(old), new_gid);
    erase_cluster(buffer, buffer.width * y, x, GiveBack::no);
    erased = true;
  }

  // A cell that already held exactly this first cell is counted already.
  if (fits && !erased && (old != cell.ch || !cell_char_is_grapheme_start(old)))
    buffer.grapheme_tracker.add(cell_char_gid(cell.ch));
  store_char(buffer, i, x, y, cell, Examine::yes);
}

void buffer_copy_cell(CellBuffer& buffer, uint32_t x, uint32_t y, const Cell& cell) {
  auto target = locate(buffer, x, y, cell);
  if (!target) return;
  auto [i, old, fits] = *target;

  std::optional<Gid> a, b;
  if (cell_char_is_grapheme_start(old)) a = cell_char_gid(old);
  if (fits) b = cell_char_gid(cell.ch);
  if (a || b) grapheme_tracker_replace(buffer.grapheme_tracker, a, b);

  store_char(buffer, i, x, y, cell, Examine::no);
}

void buffer_set_cell_opacity(CellBuffer& buffer, uint32_t x, uint32_t y, const Cell& cell) {
  float opacity = buffer_current_opacity(buffer);
  if (opacity == 0.0f) return;
  if (color_alpha(cell.fg) == 0 && color_alpha(cell.bg) == 0) return;
  if (!buffer_in_scissor(buffer, static_cast<int32_t>(x), static_cast<int32_t>(y))) return;
  if (opacity == 1.0f && color_alpha(cell.fg) == 255 && color_alpha(cell.bg) == 255) {
    buffer_write_cell(buffer, x, y, cell);
    return;
  }
  uint8_t k = opacity_to_u8(opacity);
  Cell scaled = cell;
  scaled.fg = color_scale_alpha(cell.fg, k);
  scaled.bg = color_scale_alpha(cell.bg, k);
  auto below = buffer_get_cell(buffer, x, y);
  if (!below) return;
  Cell result = blend_cell(buffer, scaled, *below);
  if (buffer.grapheme_tracker.is_empty() && buffer.link_tracker.is_empty() &&
      !cell_char_is_grapheme(result.ch)) {
    buffer_store_cell(buffer, x, y, result);
  } else {
    buffer_write_cell(buffer, x, y, result);
  }
}

Color blend_color(const CellBuffer& buffer, Color source, Color destination) {
  return blend_color_over(buffer.backdrop_color, source, destination);
}

Cell blend_cell(const CellBuffer& buffer, const Cell& top, const Cell& below) {
  if (color_alpha(top.fg) == 255 && color_alpha(top.bg) == 255) return top;
  Color bg = color_alpha(top.bg) == 255 ? top.bg : blend_color(buffer, top.bg, below.bg);
  if (top.ch == kCellCharSpace && cell_char_width(below.ch) == 1 && below.ch != 0 &&
      below.ch != kCellCharSpace) {
    // A translucent space over a one-column character lets it show through,
    // tinted toward the new background, with its own style and the new link.
    return Cell{below.ch, (top.attributes & ~kAttrStyleMask) | (below.attributes & kAttrStyleMask),
                blend_color(buffer, top.bg, below.fg), bg};
  }
  Color fg = color_alpha(top.fg) == 255 ? top.fg : blend_color(buffer, top.fg, bg);
  return Cell{top.ch, top.attributes, fg, bg};
}

}  // namespace zox
