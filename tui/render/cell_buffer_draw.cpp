/*
 * Draws text, filled rectangles and bordered boxes with optional titles into a cell buffer,
 * clipped to the buffer and the scissor. Text takes a fast path for opaque printable ASCII;
 * otherwise it walks grapheme spans, interning multi-byte clusters in the grapheme pool and
 * storing each cell through buffer_write_cell when its background is opaque or blending it through
 * buffer_set_cell_opacity when not. Rectangles fill whole rows directly when nothing is tracked
 * and is translucent, else store cell by cell. Boxes fill their interior with buffer_fill_rect,
 * draw border characters around it, then draw titles with buffer_draw_text at columns chosen by
 * box_title_position.
 */
#include "tui/render/cell_buffer_draw.h"

#include <algorithm>
#include <vector>

#include "tui/text/utf8.h"

namespace zox {

namespace {

constexpr CellChar kBoxTopLeft = 0x250C;
constexpr CellChar kBoxTopRight = 0x2510;
constexpr CellChar kBoxBottomLeft = 0x2514;
constexpr CellChar kBoxBottomRight = 0x2518;
constexpr CellChar kBoxHorizontal = 0x2500;
constexpr CellChar kBoxVertical = 0x2502;

// Printable ASCII only: tab, the other C0 controls and DEL all fail.
bool is_printable_byte(unsigned char byte) { return byte >= 0x20 && byte <= 0x7E; }

// How a text cell is stored: an opaque background replaces the cell as it
// is (the foreground keeps its own alpha); a translucent one blends.
void store_text_cell(CellBuffer& buffer, uint32_t x, uint32_t y, const Cell& cell) {
  if (color_alpha(cell.bg) == 255) {
    buffer_write_cell(buffer, x, y, cell);
  } else {
    buffer_set_cell_opacity(buffer, x, y, cell);
  }
}

// Inclusive on both ends; a wide cluster is drawn only if every column it covers passes.
bool columns_in_scissor(const CellBuffer& buffer, uint32_t first, uint32_t last, uint32_t y) {
  for (uint32_t c = first; c <= last; ++c)
    if (!buffer_in_scissor(buffer, static_cast<int32_t>(c), static_cast<int32_t>(y))) return false;
  return true;
}

}  // namespace

// Accepts printable ASCII and well-formed multi-byte sequences, so bytes interned as a cluster
// carry no control character: a lead byte outside C2–F4 fails, and the two-byte C1 control C2 85
// decodes to 0x85 and fails.
bool is_clean_cluster(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    unsigned char lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      if (!is_printable_byte(lead)) return false;
      ++i;
      continue;
    }
    size_t extra;
    uint32_t cp;
    if (lead >= 0xC2 && lead <= 0xDF) {
      extra = 1;
      cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      extra = 2;
      cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      extra = 3;
      cp = lead & 0x07;
    } else {
      return false;
    }
    // The lead needs extra more bytes after it: C3 alone (size 1, extra 1) fails, C3 A9 passes.
    if (bytes.size() - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      unsigned char next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      cp = cp << 6 | (next & 0x3F);
    }
    if (cp >= 0x80 && cp <= 0x9F) return false;
    i += extra + 1;
  }
  return true;
}

Result<void> buffer_draw_text(CellBuffer& buffer, std::string_view text, uint32_t x, uint32_t y,
                              Color fg, std::optional<Color> bg, TextAttributes attributes) {
  // A start past the right or bottom edge writes nothing; text running off the right edge is cut
  // by the loops below.
  if (x >= buffer.width || y >= buffer.height || text.empty()) return {};
  // Only an explicit background with both colours fully opaque lets each byte be stored unblended.
  bool opaque = bg && color_alpha(fg) == 255 && color_alpha(*bg) == 255;
  bool ascii = is_printable_ascii(text);
  if (opaque && ascii) {
    // The 64-bit sum keeps x + i from wrapping; buffer_write_cell itself drops cells outside the
    // scissor.
    for (uint32_t i = 0; i < text.size() && uint64_t{x} + i < buffer.width; ++i) {
      buffer_write_cell(buffer, x + i, y,
                        Cell{static_cast<unsigned char>(text[i]), attributes, fg, *bg});
    }
    return {};
  }

  std::vector<GraphemeSpan> spans;
  TRY(scan_grapheme_spans(text, kBufferTabWidth, ascii, buffer.width_method, spans));

  // pos walks the bytes, col is where the next cluster goes (relative to x).
  // Every cluster that is not a single one-column printable byte has a span,
  // so a byte without one is drawn directly.
  uint32_t pos = 0;
  uint32_t col = 0;
  size_t next_span = 0;
  // Stops at the end of the text or at the right edge, whichever comes first.
  while (pos < text.size() && uint64_t{x} + col < buffer.width) {
    uint32_t offset = pos;
    uint32_t length = 1;
    uint32_t w = 1;
    if (next_span < spans.size() && spans[next_span].byte_offset == pos) {
      length = spans[next_span].byte_len;
      w = spans[next_span].width;
      ++next_span;
    }
    // pos moves on before any skip below, so every branch advances to the next cluster.
    pos = offset + length;
    std::string_view cluster = text.substr(offset, length);
    uint32_t cx = x + col;
    bool tab = cluster == "\t";
    // A cluster outside the scissor still advances col, so later text keeps its columns; a tab is
    // checked column by column instead.
    if (!tab && !buffer_in_scissor(buffer, static_cast<int32_t>(cx), static_cast<int32_t>(y))) {
      col += w;
      continue;
    }
    // With no background given, the text keeps the background already at the cluster's first
    // column.
    Color b = bg ? *bg : buffer.bg[buffer.width * y + cx];
    // pos has moved on but col has not, so the next cluster lands in the same column.
    if (w == 0) continue;  // zero-width clusters take no cell
    if (tab) {
      for (uint32_t j = 0; j < w && uint64_t{cx} + j < buffer.width; ++j) {
        if (buffer_in_scissor(buffer, static_cast<int32_t>(cx + j), static_cast<int32_t>(y)))
          store_text_cell(buffer, cx + j, y, Cell{kCellCharSpace, attributes, fg, b});
      }
      col += w;
      continue;
    }
    // A wide cluster is drawn whole or not at all.
    if (w >= 2 && (uint64_t{cx} + w > buffer.width || !columns_in_scissor(buffer, cx + 1, cx + w - 1, y))) {
      col += w;
      continue;
    }
    // A store that would write nothing must not intern the cluster either:
    // a slot the pool hands out but no buffer ever counts is never freed, so
    // invisible text drawn every frame would slowly fill the pool.
    if (color_alpha(b) != 255 && (buffer_current_opacity(buffer) == 0.0f ||
                                  (color_alpha(fg) == 0 && color_alpha(b) == 0))) {
      col += w;
      continue;
    }
    Cell cell{0, attributes, fg, b};
    if (length == 1) {
      unsigned char byte = static_cast<unsigned char>(cluster[0]);
      // A single byte that is not printable ASCII shows as U+FFFD.
      cell.ch = is_printable_byte(byte) ? byte : kReplacementCharacter;
    } else if (!is_clean_cluster(cluster)) {
      cell.ch = kReplacementCharacter;
    } else {
      auto gid = grapheme_pool_alloc(*buffer.grapheme_pool, cluster);
      if (gid) {
        cell.ch = cell_char_grapheme_start(*gid, w);
      } else if (gid.error() == Error::GraphemeTooLong) {
        // Text from outside (a peer's summary, a device name) may hold one
        // cluster longer than any slot; it shows as U+FFFD instead of
        // making the whole frame fail.
        cell.ch = kReplacementCharacter;
      } else {
        // Any other pool failure stops the draw; cells stored before it stay written.
        return fail(Error::OutOfMemory);
      }
    }
    store_text_cell(buffer, cx, y, cell);
    // A replaced cluster keeps its columns, as spaces.
    if (!cell_char_is_grapheme(cell.ch)) {
      // E.g. an unclean two-column cluster becomes U+FFFD at cx and a space at cx+1, so the text
      // after it stays aligned.
      for (uint32_t j = 1; j < w; ++j)
        store_text_cell(buffer, cx + j, y, Cell{kCellCharSpace, attributes, fg, b});
    }
    col += w;
  }
  return {};
}

// An opaque cell at opacity 1 replaces what is there, a cell with both colours fully transparent
// leaves it, and anything else has both alphas scaled by the opacity and is blended over the cell
// below. The store is buffer_store_cell, which does not tell the grapheme tracker, so
// buffer_fill_rect calls this only while nothing is tracked.
void buffer_fill_cell(CellBuffer& buffer, uint32_t x, uint32_t y, const Cell& cell) {
  float opacity = buffer_current_opacity(buffer);
  if (!buffer_in_scissor(buffer, static_cast<int32_t>(x), static_cast<int32_t>(y)) || opacity == 0.0f)
    return;
  if (opacity == 1.0f && color_alpha(cell.fg) == 255 && color_alpha(cell.bg) == 255) {
    buffer_store_cell(buffer, x, y, cell);
    return;
  }
  if (color_alpha(cell.fg) == 0 && color_alpha(cell.bg) == 0) return;
  // k is the opacity on a 0–255 scale, applied to both colours' alphas before blending.
  uint8_t k = opacity_to_u8(opacity);
  Cell scaled = cell;
  scaled.fg = color_scale_alpha(cell.fg, k);
  scaled.bg = color_scale_alpha(cell.bg, k);
  // buffer_get_cell ignores the scissor, which was already checked above.
  auto below = buffer_get_cell(buffer, x, y);
  buffer_store_cell(buffer, x, y, below ? blend_cell(buffer, scaled, *below) : scaled);
}

void buffer_fill_rect(CellBuffer& buffer, uint32_t x, uint32_t y, uint32_t width, uint32_t height,
                      Color bg) {
  if (width == 0 || height == 0 || x >= buffer.width || y >= buffer.height) return;
  // A quick rejection; the intersection below then clips the rectangle to the scissor.
  if (!buffer_rect_in_scissor(buffer, static_cast<int32_t>(x), static_cast<int32_t>(y), width, height))
    return;
  float opacity = buffer_current_opacity(buffer);
  if (opacity == 0.0f || color_alpha(bg) == 0) return;
  // Computed wide so that a rectangle reaching past 2^32 stops at the edge
  // instead of wrapping round.
  uint32_t x1 = static_cast<uint32_t>(std::min<uint64_t>(buffer.width - 1, uint64_t{x} + width - 1));
  uint32_t y1 = static_cast<uint32_t>(std::min<uint64_t>(buffer.height - 1, uint64_t{y} + height - 1));
  // Takes the edge-clipped size: x 5 with width 4294967295 on 80 columns gives x1 79 and width 75.
  auto r = scissor_intersect(buffer, static_cast<int32_t>(x), static_cast<int32_t>(y), x1 - x + 1,
                             y1 - y + 1);
  if (!r) return;
  // c0..c1 and r0..r1 are the inclusive overlap with the scissor rectangle, in 64 bits because its
  // origin is signed.
  int64_t c0 = std::max<int64_t>(x, r->x);
  int64_t c1 = std::min<int64_t>(x1, int64_t{r->x} + r->width - 1);
  int64_t r0 = std::max<int64_t>(y, r->y);
  int64_t r1 = std::min<int64_t>(y1, int64_t{r->y} + r->height - 1);
  if (c1 < c0 || r1 < r0) return;

  const Cell fill{kCellCharSpace, 0, kColorOpaqueWhite, bg};
  // With both trackers empty no cell holds a counted cluster or link, so cells can be overwritten
  // without giving references back.
  bool untracked = buffer.grapheme_tracker.is_empty() && buffer.link_tracker.is_empty();
  bool translucent = opacity < 1.0f || color_alpha(bg) < 255;
  for (int64_t row = r0; row <= r1; ++row) {
    uint32_t yy = static_cast<uint32_t>(row);
    // Whole-row fills of all four arrays, valid only when no reference is held and no blending is
    // needed.
    if (untracked && !translucent) {
      size_t first = size_t{buffer.width} * yy + static_cast<size_t>(c0);
      size_t count = static_cast<size_t>(c1 - c0 + 1);
      std::fill_n(buffer.chars.begin() + first, count, fill.ch);
      std::fill_n(buffer.attributes.begin() + first, count, fill.attributes);
      std::fill_n(buffer.fg.begin() + first, count, fill.fg);
      std::fill_n(buffer.bg.begin() + first, count, fill.bg);
      continue;
    }
    for (int64_t col = c0; col <= c1; ++col) {
      // Cell by cell: buffer_fill_cell while untracked, buffer_set_cell_opacity once any reference
      // is tracked.
      if (untracked) {
        buffer_fill_cell(buffer, static_cast<uint32_t>(col), yy, fill);
      } else {
        buffer_set_cell_opacity(buffer, static_cast<uint32_t>(col), yy, fill);
      }
    }
  }
}

// Gives no place when there is no title, the side or edge is absent, or the box is narrower than
// the title plus four columns. E.g. x 10, box_width 20, title width 6: left starts at 12, centre
// at 17, right at 22, before the two clamps below.
std::optional<TitlePlace> box_title_position(const CellBuffer& buffer,
                                             std::optional<std::string_view> title,
                                             bool side_present, bool edge_visible, uint32_t x,
                                             uint32_t last_column, uint32_t box_width,
                                             TitleAlignment alignment) {
  if (!title || title->empty() || !side_present || !edge_visible) return std::nullopt;
  uint32_t tw = text_width(*title, kBufferTabWidth, is_printable_ascii(*title), buffer.width_method);
  if (uint64_t{box_width} < uint64_t{tw} + 4) return std::nullopt;
  // Signed 32-bit, as the placement rules are written.
  int32_t sx = static_cast<int32_t>(x);
  int32_t pos;
  switch (alignment) {
    case TitleAlignment::center:
      pos = sx + static_cast<int32_t>(std::max<uint32_t>((box_width - tw) / 2, 2));
      break;
    case TitleAlignment::right:
      pos = sx + static_cast<int32_t>(box_width - tw - 2);
      break;
    case TitleAlignment::left:
    default:
      pos = sx + 2;
      break;
  }
  // Keeps the title ending before last_column: with last_column 25, the right-aligned title above
  // moves from 22 to 19 and spans 19..24.
  pos = std::min(pos, static_cast<int32_t>(last_column - tw));
  // Applied last, so the left margin wins when the two clamps conflict.
  pos = std::max(pos, sx + 2);
  uint32_t first = static_cast<uint32_t>(pos);
  return TitlePlace{first, first + tw - 1};
}

Result<void> buffer_draw_box(CellBuffer& buffer, uint32_t x, uint32_t y, uint32_t width,
                             uint32_t height, Color border, Color bg, Color title_color,
                             std::optional<std::string_view> title,
                             std::optional<std::string_view> bottom_title,
                             TitleAlignment bottom_alignment, [[maybe_unused]] float opacity) {
  // One past the last visible column and row, clipped to the buffer.
  uint64_t x_end = std::min<uint64_t>(buffer.width, uint64_t{x} + width);
  uint64_t y_end = std::min<uint64_t>(buffer.height, uint64_t{y} + height);
  if (x >= x_end || y >= y_end) return {};
  uint32_t x1 = static_cast<uint32_t>(x_end - 1);
  uint32_t y1 = static_cast<uint32_t>(y_end - 1);
  // A far edge cut off by the buffer gets no corner and, for the bottom, no border row.
  bool right_visible = uint64_t{x} + width <= buffer.width;
  bool bottom_visible = uint64_t{y} + height <= buffer.height;
  // The whole visible box is tested against the scissor before anything is drawn.
  if (!buffer_rect_in_scissor(buffer, static_cast<int32_t>(x), static_cast<int32_t>(y), x1 - x + 1,
                              y1 - y + 1))
    return {};

  // The top title is always left-aligned; the bottom one needs a visible bottom edge.
  auto top_place = box_title_position(buffer, title, true, true, x, x1, width, TitleAlignment::left);
  auto bottom_place = box_title_position(buffer, bottom_title, true, bottom_visible, x, x1, width,
                                         bottom_alignment);

  // The interior stops before a visible right or bottom border, else runs to the last visible
  // column or row; x 10, width 5 fully shown gives x1 14, interior columns 11..13 and width ix1 -
  // x = 3.
  int64_t ix1 = right_visible ? int64_t{x1} - 1 : x1;
  int64_t iy1 = bottom_visible ? int64_t{y1} - 1 : y1;
  if (ix1 >= int64_t{x} + 1 && iy1 >= int64_t{y} + 1) {
    buffer_fill_rect(buffer, x + 1, y + 1, static_cast<uint32_t>(ix1 - x),
                     static_cast<uint32_t>(iy1 - y), bg);
  }

  // Border cells carry the box background and are blended through the current opacity over what
  // lies beneath.
  auto put_border = [&](uint32_t cx, uint32_t cy, CellChar ch) {
    buffer_set_cell_opacity(buffer, cx, cy, Cell{ch, 0, border, bg});
  };
  auto edge_row = [&](uint32_t row, CellChar left, CellChar right,
                      const std::optional<TitlePlace>& place) {
    for (uint32_t c = x; c <= x1; ++c) {
      // Columns the title will occupy get no border character; the title text is written there
      // afterwards.
      if (place && c >= place->first && c <= place->last) continue;
      CellChar ch = kBoxHorizontal;
      if (c == x) {
        ch = left;
      } else if (c == x1 && right_visible) {
        ch = right;
      }
      put_border(c, row, ch);
    }
  };
  edge_row(y, kBoxTopLeft, kBoxTopRight, top_place);
  if (bottom_visible) edge_row(y1, kBoxBottomLeft, kBoxBottomRight, bottom_place);
  int64_t last_side_row = bottom_visible ? int64_t{y1} - 1 : y1;
  // Side rows run between the top and bottom borders, or down to the last visible row when the
  // bottom is cut off.
  for (uint32_t row = y + 1; row <= last_side_row; ++row) {
    put_border(x, row, kBoxVertical);
    // A one-column box has a single side; writing it twice would blend a
    // translucent border over itself.
    if (right_visible && x1 != x) put_border(x1, row, kBoxVertical);
  }

  // Titles that could not show are skipped, so their clusters are never interned.
  bool titles_show = buffer_current_opacity(buffer) != 0.0f &&
                     (color_alpha(title_color) != 0 || color_alpha(bg) != 0);
  // Titles come last, over the gaps left in the border rows, with the box background and no
  // attributes.
  if (top_place && titles_show)
    TRY(buffer_draw_text(buffer, *title, top_place->first, y, title_color, bg, 0));
  if (bottom_place && titles_show)
    TRY(buffer_draw_text(buffer, *bottom_title, bottom_place->first, y1, title_color, bg, 0));
  return {};
}

}  // namespace zox
