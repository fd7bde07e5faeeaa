/*
 * Draws the list pieces of the installer's screens into a CellBuffer with the fixed palette. Both
 * selectable row kinds paint their marker through draw_row_marker, which returns the background
 * the row's text must use. Text-drawing errors go straight up through TRY, while rectangle fills
 * return nothing. list_window is pure arithmetic that picks the slice of a long list that is
 * visible, and draw_day_bar paints a quartered bar with a marker at the local time.
 */
#include "installer/ui/list_rows.h"

#include <algorithm>

#include "installer/ui/screen_palette.h"
#include "tui/render/cell_buffer_draw.h"
#include "tui/render/text_attributes.h"

namespace zox {
namespace {

// The bar and marker both row kinds share; returns the text background.
Result<Color> draw_row_marker(CellBuffer& buffer, uint32_t x, uint32_t y, uint32_t w, bool selected) {
  // The full-width bar is painted first, then column x is overwritten with the highlight colour.
  if (selected) {
    buffer_fill_rect(buffer, x, y, w, 1, kPalette.selection_bg);
    buffer_fill_rect(buffer, x, y, 1, 1, kPalette.highlight_fg);
    TRY(buffer_draw_text(buffer, ">", x + 1, y, kPalette.text_fg, kPalette.selection_bg, kAttrBold));
    return kPalette.selection_bg;
  }
  // An unselected row fills no bar: only the marker column is blanked, on the panel background.
  TRY(buffer_draw_text(buffer, " ", x + 1, y, kPalette.muted_fg, kPalette.panel_bg, kAttrBold));
  return kPalette.panel_bg;
}

}  // namespace

Result<void> draw_list_row(CellBuffer& buffer, uint32_t x, uint32_t y, uint32_t w, std::string_view text,
                           bool selected) {
  Color bg = TRY(draw_row_marker(buffer, x, y, w, selected));
  // The text starts at x + 3, leaving columns x to x + 2 for the bar, the marker and a gap.
  return buffer_draw_text(buffer, text, x + 3, y, kPalette.text_fg, bg, selected ? kAttrBold : 0);
}

Result<void> draw_timezone_row(CellBuffer& buffer, uint32_t x, uint32_t y, uint32_t w,
                               const TimezoneEntry& entry, bool selected) {
  Color bg = TRY(draw_row_marker(buffer, x, y, w, selected));
  // For w = 40, the label may use 28 columns (up to x + 30), and the offset starts at x + 33, two
  // columns later. Rows narrower than 12 columns get no label at all.
  uint32_t label_width = w >= 12 ? w - 12 : 0;
  TRY(buffer_push_scissor_rect(buffer, static_cast<int32_t>(x + 3), static_cast<int32_t>(y), label_width, 1));
  Result<void> label = buffer_draw_text(buffer, entry.label, x + 3, y, kPalette.text_fg, bg,
                                        selected ? kAttrBold : 0);
  // The scissor is popped before the label's result is checked, so the scissor stack stays
  // balanced even when drawing fails.
  buffer_pop_scissor_rect(buffer);
  TRY(label);
  // The offset starts 7 columns before the row's right end, or at x when the row is narrower than
  // 7.
  uint32_t offset_x = w >= 7 ? x + (w - 7) : x;
  return buffer_draw_text(buffer, entry.utc_offset, offset_x, y,
                          selected ? kPalette.text_fg : kPalette.muted_fg, bg, 0);
}

Result<void> draw_more_markers(CellBuffer& buffer, uint32_t x, uint32_t y, uint64_t first_shown,
                               uint64_t end_shown, uint64_t total) {
  bool up = first_shown > 0;
  bool down = end_shown < total;
  // For example, first_shown 0, end_shown 10 and total 30 give only "DOWN more".
  std::string_view text = up && down ? "UP more - DOWN more" : up ? "UP more" : down ? "DOWN more" : "";
  if (text.empty()) return {};
  return buffer_draw_text(buffer, text, x, y, kPalette.muted_fg, kPalette.panel_bg, 0);
}

Result<void> draw_bracket_mark(CellBuffer& buffer, uint32_t x, uint32_t y, uint32_t w, std::string_view text) {
  buffer_fill_rect(buffer, x, y, w, 1, kPalette.selection_bg);
  buffer_fill_rect(buffer, x, y, 1, 1, kPalette.highlight_fg);
  auto piece = [&](std::string_view s, uint32_t at) {
    return buffer_draw_text(buffer, s, at, y, kPalette.text_fg, kPalette.selection_bg, kAttrBold);
  };
  TRY(piece("[", x + 2));
  TRY(piece(text, x + 4));
  // The brackets sit two columns apart from the text on each side of it. For "OK", "[" goes at x +
  // 2, the text at x + 4, and "]" at x + 7. The position uses the byte length of the text.
  return piece("]", x + 5 + static_cast<uint32_t>(text.size()));
}

ListWindow list_window(uint64_t n, uint64_t v, uint64_t cursor) noexcept {
  uint64_t first = 0;
  if (n > v) {
    // For n = 30 and v = 10, cursor 15 gives rows 10 to 19, while cursor 28 gives 23, which the
    // next line clamps to 20 so the window ends at row 29. A list that fits stays at 0.
    first = cursor > v / 2 ? cursor - v / 2 : 0;
    first = std::min(first, n - v);
  }
  return {first, std::min(first + v, n)};
}

void draw_day_bar(CellBuffer& buffer, uint32_t x, uint32_t y, uint32_t w, uint16_t local_minutes) {
  if (w == 0) return;
  // For w = 10, q = 2: columns 2 and 3 take the frame colour, 4 and 5 the selection colour, and
  // the rest keep the field colour. The minimum of 1 keeps bars narrower than 4 columns from
  // having empty quarters.
  uint32_t q = std::max<uint32_t>(w / 4, 1);
  buffer_fill_rect(buffer, x, y, w, 1, kPalette.field_bg);
  // The minimum keeps a one-column bar, where w - q is 0, from drawing past w.
  buffer_fill_rect(buffer, x + q, y, std::min(q, w - q), 1, kPalette.frame_fg);
  if (w > 2 * q) buffer_fill_rect(buffer, x + 2 * q, y, std::min(q, w - 2 * q), 1, kPalette.selection_bg);
  // The product is taken in 64 bits, and the result is clamped to the last column. For w = 48, 720
  // minutes lands on column 24, and 1440 or more lands on 47.
  uint64_t marker = std::min<uint64_t>(w - 1, uint64_t{local_minutes} * w / 1440);
  buffer_fill_rect(buffer, x + static_cast<uint32_t>(marker), y, 1, 1, kPalette.highlight_fg);
}

}  // namespace zox
