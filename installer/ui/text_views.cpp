/*
 * Draws text into a CellBuffer through a text buffer and view built for each call, both allocated
 * from a ZeroingResource placed over the caller's upstream resource. draw_wrapped_text word-wraps
 * into a rectangle. draw_text_view shows one unwrapped row: it measures the cursor column, scrolls
 * so the cursor fits, and adjusts the scroll with scroll_past_cluster.
 */
#include "installer/ui/text_views.h"

#include <algorithm>

#include "installer/ui/screen_palette.h"
#include "installer/ui/zeroing_resource.h"
#include "tui/render/text_view_draw.h"
#include "tui/text/text_buffer.h"
#include "tui/text/text_buffer_view.h"
#include "tui/text/width.h"

namespace zox {
namespace {

// Uses the cell buffer's grapheme and link pools and its width method, so measured widths match
// what is drawn.
Result<TextBufferPtr> make_buffer(ZeroingResource& memory, const CellBuffer& cells, std::string_view text) {
  TextBufferPtr buffer(TRY(text_buffer_create(&memory, *cells.grapheme_pool, *cells.link_pool, cells.width_method)));
  TRY(text_buffer_set_text(*buffer, text));
  return buffer;
}

// The text buffer breaks lines at LF and CR; the field shows the first.
std::string_view first_line(std::string_view text) {
  // find returns npos when a character is absent, so text with no break comes back whole; "ab\ncd"
  // gives "ab".
  return text.substr(0, std::min(text.find('\n'), text.find('\r')));
}

// A scroll column inside a wide cluster moves to that cluster's end, so the
// field never shows half of it at its left edge.
uint32_t scroll_past_cluster(std::string_view line, uint32_t scroll, WidthMethod method) {
  if (scroll == 0) return 0;
  bool ascii = is_printable_ascii(line);
  // The exclude pass stops before a cluster that would cross the scroll column. Example: "a中中中"
  // with scroll 4 reaches only 3, so the include pass runs, reaches 5, and the view starts at
  // column 5.
  MeasureResult before = text_measure_limit(line, scroll, kTextBufferTabWidth, ascii, Crossing::exclude, method);
  if (before.columns >= scroll) return scroll;
  MeasureResult through = text_measure_limit(line, scroll, kTextBufferTabWidth, ascii, Crossing::include, method);
  return std::max(scroll, through.columns);
}

}  // namespace

Result<uint32_t> draw_wrapped_text(CellBuffer& buffer, const CellRect& rect, std::string_view text, Color fg,
                                   std::pmr::memory_resource* upstream) {
  if (rect.width == 0 || rect.height == 0) return 0;
  // Declared before the buffer and view, so this local is destroyed after them and still exists
  // while they free their memory.
  ZeroingResource memory(upstream);
  TextBufferPtr paragraph = TRY(make_buffer(memory, buffer, text));
  paragraph->default_fg = fg.bits;
  paragraph->default_bg = kPalette.panel_bg.bits;
  TextBufferViewPtr view(TRY(text_view_create(&memory, *paragraph)));
  text_view_set_wrap_mode(*view, WrapMode::word);
  text_view_set_viewport(*view, TextViewport{0, 0, rect.width, rect.height, /* sets_wrap_width= */ true});
  text_view_update_lines(*view);
  text_view_draw(buffer, *view, rect.x, rect.y);
  return static_cast<uint32_t>(std::min<size_t>(view->virtual_lines.size(), rect.height));
}

Result<TextViewCursor> draw_text_view(CellBuffer& buffer, const CellRect& rect, std::string_view text,
                                      std::optional<uint8_t> insertion, std::pmr::memory_resource* upstream) {
  // Returning here also keeps rect.width - 1 below from wrapping to a huge unsigned value.
  if (rect.width == 0) return TextViewCursor{rect.x, rect.y};
  ZeroingResource memory(upstream);
  TextBufferPtr field = TRY(make_buffer(memory, buffer, text));
  field->default_fg = kPalette.text_fg.bits;
  field->default_bg = kPalette.field_bg.bits;
  TextBufferViewPtr view(TRY(text_view_create(&memory, *field)));
  text_view_set_wrap_mode(*view, WrapMode::none);

  uint32_t column = 0;
  if (!insertion) {
    column = text_buffer_max_line_width(*field);
  } else {
    // Clamping sends an offset past the end to the end, as in "short" with 200; the width of the
    // text before the offset is the cursor column.
    std::string_view before = text.substr(0, std::min<size_t>(*insertion, text.size()));
    TextBufferPtr measure = TRY(make_buffer(memory, buffer, before));
    column = text_buffer_max_line_width(*measure);
  }
  uint32_t last = rect.width - 1;
  // Example: a 30-column text in a 10-column field gives last 9 and scroll 21, so nine characters
  // show and the cursor takes the tenth column.
  uint32_t scroll = column > last ? column - last : 0;
  scroll = scroll_past_cluster(first_line(text), scroll, buffer.width_method);

  text_view_set_viewport(*view, TextViewport{scroll, 0, rect.width, 1, /* sets_wrap_width= */ true});
  text_view_draw(buffer, *view, rect.x, rect.y);
  return TextViewCursor{rect.x + (column > scroll ? column - scroll : 0), rect.y};
}

}  // namespace zox
