#pragma once
// One cell of a cell buffer as a value: character, attributes and both
// colours. The character is a CellChar: a code point, or a cell of a grapheme
// cluster whose bytes live in the grapheme pool behind a 26-bit id.
//
// CellChar bits 31..30 give the kind: 00 a code point, 01 an image cell
// (reserved, never produced), 10 the first cell of a cluster, 11 one of its
// continuation cells. Cluster cells carry the gid in bits 0..25, the cells to
// their left in bits 26..27 and the cells to their right in bits 28..29, so a
// cluster covers at most four cells of one row.

#include <cstdint>

#include "tui/render/color.h"
#include "tui/render/text_attributes.h"

namespace zox {

using CellChar = uint32_t;

inline constexpr CellChar kCellCharSpace = 32;
inline constexpr uint32_t kCellCharGidMask = (1u << 26) - 1;

constexpr bool cell_char_is_grapheme(CellChar c) { return (c & 0x80000000u) != 0; }
constexpr bool cell_char_is_grapheme_start(CellChar c) { return (c >> 30) == 0b10; }
constexpr bool cell_char_is_continuation(CellChar c) { return (c >> 30) == 0b11; }
constexpr uint32_t cell_char_gid(CellChar c) { return c & kCellCharGidMask; }
constexpr uint32_t cell_char_left(CellChar c) { return (c >> 26) & 3; }
constexpr uint32_t cell_char_right(CellChar c) { return (c >> 28) & 3; }

// The first cell of a cluster of `width` columns (at least 1).
constexpr CellChar cell_char_grapheme_start(uint32_t gid, uint32_t width) {
  uint32_t right = width > 4 ? 3 : width - 1;
  return 0x80000000u | right << 28 | (gid & kCellCharGidMask);
}

constexpr CellChar cell_char_continuation(uint32_t gid, uint32_t left, uint32_t right) {
  return 0xC0000000u | (right & 3) << 28 | (left & 3) << 26 | (gid & kCellCharGidMask);
}

struct Cell {
  CellChar ch = 0;
  TextAttributes attributes = 0;
  Color fg;
  Color bg;
  friend constexpr bool operator==(const Cell&, const Cell&) = default;
};

}  // namespace zox
