/*
 * Looks keymap rows up in the fixed table by a linear scan of one column, returning the first
 * exact match or null.
 */
#include "installer/console/keymap_table.h"

namespace zox {

std::span<const KeymapRow> keymap_table() noexcept { return kKeymapTable; }

const KeymapRow* keymap_find(std::string_view layout) noexcept {
  for (const KeymapRow& row : kKeymapTable) {
    if (row.layout == layout) return &row;
  }
  return nullptr;
}

const KeymapRow* keymap_find_console(std::string_view console_keymap) noexcept {
  for (const KeymapRow& row : kKeymapTable) {
    if (row.console_keymap == console_keymap) return &row;
  }
  return nullptr;
}

}  // namespace zox
