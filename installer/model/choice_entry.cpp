/*
 * Scans the rows front to back; the returned pointer points into the caller's span.
 */
#include "installer/model/choice_entry.h"

namespace zox {

const ChoiceEntry* find_by_id(std::span<const ChoiceEntry> rows, std::string_view id) noexcept {
  for (const ChoiceEntry& row : rows) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

}  // namespace zox
