#pragma once
// The row helpers every list of the installer's screens is drawn with: a row
// with a selection bar, a time-zone row with its UTC offset, the scroll
// markers, a bracketed button, the window rule that decides which rows of a
// long list are shown, and the 24-hour bar of the time panel. All draw with
// the screen palette and leave clipping to the caller's scissor unless they
// say otherwise.

#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "installer/model/timezone_catalogue.h"
#include "tui/render/cell_buffer.h"

namespace zox {

// A selected row: selection background across w, a one-column highlight bar
// at x, ">" at x + 1; the text at x + 3, bold on the selection. Unselected:
// plain text on the panel.
[[nodiscard]] Result<void> draw_list_row(CellBuffer& buffer, uint32_t x, uint32_t y, uint32_t w,
                                         std::string_view text, bool selected);

// As a list row, with the zone's label clipped to leave room for its UTC
// offset at the row's right end.
[[nodiscard]] Result<void> draw_timezone_row(CellBuffer& buffer, uint32_t x, uint32_t y, uint32_t w,
                                             const TimezoneEntry& entry, bool selected);

// "UP more", "DOWN more", both joined by " - ", or nothing, by whether rows
// lie above `first_shown` or from `end_shown` on.
[[nodiscard]] Result<void> draw_more_markers(CellBuffer& buffer, uint32_t x, uint32_t y,
                                             uint64_t first_shown, uint64_t end_shown, uint64_t total);

// A button: "[ text ]" on a w-column selection bar with a highlight edge.
[[nodiscard]] Result<void> draw_bracket_mark(CellBuffer& buffer, uint32_t x, uint32_t y, uint32_t w,
                                             std::string_view text);

// Rows first .. end - 1 of a list are shown, row first + i on line i.
struct ListWindow {
  uint64_t first = 0;
  uint64_t end = 0;
  friend constexpr bool operator==(const ListWindow&, const ListWindow&) = default;
};

// With n rows, v visible lines and the cursor on row c: a list longer than
// the window keeps the cursor in its middle where it can, never scrolling
// past the last row.
ListWindow list_window(uint64_t n, uint64_t v, uint64_t cursor) noexcept;

// A w-column bar of the day in four quarters (00-06, 06-12, 12-18, 18-24)
// with a marker at the local time.
void draw_day_bar(CellBuffer& buffer, uint32_t x, uint32_t y, uint32_t w, uint16_t local_minutes);

}  // namespace zox
