#pragma once
// One cell of a cell buffer as a value: character, attributes and both
// colours. The character is a CellChar (tui/text/cell_char.h): a code point,
// or a cell of a grapheme cluster whose bytes live in the grapheme pool.

#include <cstdint>

#include "tui/render/color.h"
#include "tui/render/text_attributes.h"
#include "tui/text/cell_char.h"

namespace zox {

inline constexpr CellChar kCellCharSpace = 32;

constexpr bool cell_char_is_grapheme_start(CellChar c) {
  return cell_char_kind(c) == CellCharKind::grapheme_start;
}
constexpr bool cell_char_is_continuation(CellChar c) {
  return cell_char_kind(c) == CellCharKind::grapheme_continuation;
}

struct Cell {
  CellChar ch = 0;
  TextAttributes attributes = 0;
  Color fg;
  Color bg;
  friend constexpr bool operator==(const Cell&, const Cell&) = default;
};

}  // namespace zox
