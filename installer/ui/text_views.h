#pragma once
// Text drawn through temporary text buffers: word-wrapped paragraphs, and
// the single line of a text field that scrolls sideways to keep its cursor
// in view. The buffers live only for the call, in memory that is zero-filled
// as it is freed, since a field may show a password in the clear.

#include <cstdint>
#include <memory_resource>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "installer/ui/layout_tree.h"
#include "tui/render/cell_buffer.h"
#include "tui/render/color.h"

namespace zox {

// Word-wrapped into the rectangle in `fg` on the panel; nothing when it has
// no width or height. Answers the rows the text took, at most the
// rectangle's height.
// `upstream` is where the zero-filling allocator takes its memory from.
[[nodiscard]] Result<uint32_t> draw_wrapped_text(CellBuffer& buffer, const CellRect& rect, std::string_view text,
                                             Color fg,
                                             std::pmr::memory_resource* upstream = std::pmr::new_delete_resource());

struct TextViewCursor {
  uint32_t x = 0;
  uint32_t y = 0;
  friend constexpr bool operator==(const TextViewCursor&, const TextViewCursor&) = default;
};

// One line of a text field in the rectangle's first row, in text_fg on
// field_bg, scrolled so that the cursor (at `insertion`, a byte offset, or
// after the text when none) stays inside with the last column kept for it.
// The scroll never starts inside a wide cluster. Returns the cursor's cell.
[[nodiscard]] Result<TextViewCursor> draw_text_view(
    CellBuffer& buffer, const CellRect& rect, std::string_view text, std::optional<uint8_t> insertion,
    std::pmr::memory_resource* upstream = std::pmr::new_delete_resource());

}  // namespace zox
