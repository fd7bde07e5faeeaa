#pragma once
// The drawing operations the screens build on: a line of UTF-8 text drawn
// cluster by cluster, a filled rectangle, and a framed box with optional
// titles on its top and bottom edges. Each is clipped to the buffer and its
// top scissor rectangle and stores cells with the cell buffer's rules, so
// clusters stay whole, references stay counted and translucent colours blend
// over what was drawn before. Text is measured with the buffer's width method
// and a tab width of 2.

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "tui/render/cell_buffer.h"

namespace zox {

inline constexpr uint8_t kBufferTabWidth = 2;

// Where a box's bottom title goes; any other value places it like left.
enum class TitleAlignment : uint8_t { left = 0, center = 1, right = 2 };

// The columns a title occupies on a box edge.
struct TitlePlace {
  uint32_t first = 0;
  uint32_t last = 0;
  friend constexpr bool operator==(const TitlePlace&, const TitlePlace&) = default;
};

// Draws `text` from (x, y) on one row. Without a background each cell keeps
// the background it had. A TAB is two spaces; a zero-width cluster takes no
// cell; a wide cluster is drawn whole or not at all; no control character is
// ever stored. A cluster longer than the grapheme pool holds is drawn as
// U+FFFD keeping its columns. OutOfMemory when the pool is out of slots: the
// cells drawn before stay.
[[nodiscard]] Result<void> buffer_draw_text(CellBuffer& buffer, std::string_view text, uint32_t x,
                                            uint32_t y, Color fg, std::optional<Color> bg,
                                            TextAttributes attributes);

// The text layer decodes leniently: the lead byte alone sets a sequence's
// length and continuation bytes are not checked, so a broken sequence can
// swallow an ESC or another control byte into a cluster. Such bytes must
// never reach the terminal as cell text, so a cluster is stored as it stands
// only when it is well-formed UTF-8 free of C0, DEL and C1 controls.
bool is_clean_cluster(std::string_view bytes);

// Fills the rectangle with spaces on `bg` (blended when translucent).
void buffer_fill_rect(CellBuffer& buffer, uint32_t x, uint32_t y, uint32_t width, uint32_t height,
                      Color bg);

// The per-cell step of translucent fills: the plain store, without the
// cluster bookkeeping.
void buffer_fill_cell(CellBuffer& buffer, uint32_t x, uint32_t y, const Cell& cell);

// A single-line frame filled with `bg`; the sides that reach past the
// buffer's right or bottom edge are left off. `opacity` is the buffer's
// current opacity as the callers pass it and changes no cell.
[[nodiscard]] Result<void> buffer_draw_box(CellBuffer& buffer, uint32_t x, uint32_t y,
                                           uint32_t width, uint32_t height, Color border, Color bg,
                                           Color title_color, std::optional<std::string_view> title,
                                           std::optional<std::string_view> bottom_title,
                                           TitleAlignment bottom_alignment, float opacity);

// Where a title goes on a box edge, or none when it has no room: it never
// starts within two columns of the left corner and ends before the last
// column unless that would break the first rule.
std::optional<TitlePlace> box_title_position(const CellBuffer& buffer,
                                             std::optional<std::string_view> title,
                                             bool side_present, bool edge_visible, uint32_t x,
                                             uint32_t last_column, uint32_t box_width,
                                             TitleAlignment alignment);

}  // namespace zox
