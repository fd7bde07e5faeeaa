/*
 * Draws the centre's screen into a cell buffer and records each card's rectangle in the view, so
 * hit_test_rows can map a click to a notification and an action. A frame clears the buffer, puts
 * the optional status line on row 0, then stacks cards with one blank row between them from the
 * scroll offset on.
 */
#include "notifications/centre/notification_list_view.h"

#include <algorithm>
#include <memory_resource>

#include "tui/render/cell_buffer_draw.h"
#include "tui/render/text_view_draw.h"
#include "tui/text/text_buffer.h"
#include "tui/text/text_buffer_view.h"

namespace zox {
namespace {

constexpr Color kCardBackground = color_rgba(24, 28, 34);
constexpr Color kAccent = color_rgba(176, 219, 134);
constexpr Color kTitleText = color_rgba(241, 238, 229);
constexpr Color kBodyText = color_rgba(170, 181, 188);
// Width of the dismiss zone at the right end of a card's top row, where the x mark sits.
constexpr uint32_t kDismissColumns = 3;

// Subtraction that stops at zero, so a buffer narrower than a margin gives an empty width rather
// than a wrap-around.
uint32_t less_or_zero(uint32_t value, uint32_t minus) { return value < minus ? 0 : value - minus; }

// The text layer's drawing never reports a failure of its own; a one-row
// scissor keeps a line of text inside its place on the card.
Result<void> draw_clipped_line(CellBuffer& buffer, std::string_view text, uint32_t x, uint32_t y,
                               uint32_t width, TextAttributes attributes) {
  TRY(buffer_push_scissor_rect(buffer, static_cast<int32_t>(x), static_cast<int32_t>(y), width, 1));
  auto drawn = buffer_draw_text(buffer, text, x, y, kTitleText, kCardBackground, attributes);
  // The scissor is popped before the draw result is returned, so a failed draw still leaves the
  // scissor stack balanced.
  buffer_pop_scissor_rect(buffer);
  return drawn;
}

Result<void> draw_card(CellBuffer& buffer, TextBuffer& text, TextBufferView& body_view,
                       const SnapshotRow& row, uint32_t y, uint32_t h) {
  const uint32_t w = buffer.width;
  buffer_fill_rect(buffer, 0, y, w, h, kCardBackground);
  buffer_fill_rect(buffer, 0, y, 1, h, kAccent);
  TRY(buffer_draw_text(buffer, "x", w < 2 ? 0 : w - 2, y, kBodyText, kCardBackground, 0));
  std::string_view title = row.summary.empty() ? std::string_view("Notification") : row.summary;
  // The title spans w - 5 columns from column 2: at width 20 that is columns 2 to 16, leaving
  // column 17 blank before the mark at 18.
  TRY(draw_clipped_line(buffer, title, 2, y, less_or_zero(w, 5), kAttrBold));

  TRY(text_buffer_set_text(text, row.body));
  const uint32_t body_width = less_or_zero(w, 4);
  // The body wraps within w - 4 columns over h - 2 rows, starting one row under the title; a full
  // card of 5 rows gets 3 body rows and an empty last row.
  const uint32_t body_height = less_or_zero(h, 2);
  text_view_set_viewport(body_view, TextViewport{.x = 0,
                                                 .y = 0,
                                                 .width = body_width,
                                                 .height = body_height,
                                                 .sets_wrap_width = true});
  // A card cut to two rows or less has no room for its body.
  if (body_width > 0 && body_height > 0) text_view_draw(buffer, body_view, 2, y + 1);
  return {};
}

}  // namespace

void reset_list_view(NotificationListView& view) noexcept {
  view.rect_count = 0;
  view.status_message = {};
  view.pressed = RowHit{};
}

Result<void> draw_notification_list(CellBuffer& buffer, GraphemePool& graphemes, LinkPool& links,
                                    std::span<const SnapshotRow> rows, uint32_t scroll,
                                    NotificationListView& view) {
  buffer_clear(buffer, color_terminal_default());
  // Cleared before the early return so a zero-sized buffer leaves no stale rectangles for hit
  // testing.
  view.rect_count = 0;
  const uint32_t w = buffer.width;
  const uint32_t h_total = buffer.height;
  if (w == 0 || h_total == 0) return {};

  // One text buffer and one view serve every card of the frame.
  auto* resource = std::pmr::new_delete_resource();
  TextBufferPtr text(TRY(text_buffer_create(resource, graphemes, links, WidthMethod::unicode)));
  text->tab_width = 2;
  text->default_fg = kBodyText.bits;
  text->default_bg = kCardBackground.bits;
  TextBufferViewPtr body_view(TRY(text_view_create(resource, *text)));
  text_view_set_wrap_mode(*body_view, WrapMode::word);

  uint32_t y = 0;
  if (!view.status_message.empty()) {
    TRY(draw_clipped_line(buffer, view.status_message, 0, 0, w, 0));
    y = 1;
  }
  for (size_t i = std::min<size_t>(scroll, rows.size()); i < rows.size(); ++i) {
    if (y >= h_total || view.rect_count >= kMaxListedCards) break;
    // The last card is cut to the rows left: at height 13 cards start at 0, 6 and 12, and the
    // third gets one row.
    const uint32_t h = std::min(kCardHeight, h_total - y);
    TRY(draw_card(buffer, *text, *body_view, rows[i], y, h));
    view.rects[view.rect_count++] = RowRect{rows[i].id, y, h, w, rows[i].jumpable};
    if (y + h == h_total) break;
    y += h + 1;
  }
  return {};
}

RowHit hit_test_rows(const NotificationListView& view, uint32_t x, uint32_t y) noexcept {
  for (uint32_t i = 0; i < view.rect_count; ++i) {
    const RowRect& rect = view.rects[i];
    if (x >= rect.width || y < rect.top || y - rect.top >= rect.height) continue;
    // Only the top row's last three columns dismiss; a card narrower than three columns dismisses
    // across its whole top row.
    const bool dismiss_zone = y == rect.top && x >= less_or_zero(rect.width, kDismissColumns);
    const RowAction action =
        rect.jumpable && !dismiss_zone ? RowAction::jump : RowAction::dismiss;
    return RowHit{rect.id, action, /* valid= */ true};
  }
  return RowHit{};
}

}  // namespace zox
