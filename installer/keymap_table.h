#pragma once
// The distribution's own console keymaps: which XKB layout each stands for
// and the name the screens show for it. Discovery labels keymap rows from it,
// keyboard detection maps a detected layout to a console keymap through it,
// and the demo lists its rows.

#include <span>
#include <string_view>

namespace zox {

struct KeymapRow {
  std::string_view layout;          // XKB layout, with ":" and the variant when there is one
  std::string_view console_keymap;  // "zox-" + layout [+ "-" + variant]
  std::string_view display_name;
};

// The 41 rows, ordered by console keymap in byte order.
std::span<const KeymapRow> keymap_table() noexcept;

// The first row whose layout equals the text byte for byte, or null.
const KeymapRow* keymap_find(std::string_view layout) noexcept;

// The first row whose console keymap equals the text byte for byte, or null.
const KeymapRow* keymap_find_console(std::string_view console_keymap) noexcept;

}  // namespace zox
