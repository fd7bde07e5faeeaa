#pragma once
// The 32-bit character of one cell. Bits 30..31 give its kind; a grapheme
// cell carries the cluster's grapheme id in bits 0..25 and how far the
// cluster reaches to the left (bits 26..27) and right (bits 28..29), so a
// cluster spans at most four cells and any of its cells can find the others.

#include <algorithm>
#include <cstdint>

namespace zox {

using CellChar = uint32_t;

enum class CellCharKind : uint8_t {
  plain = 0,                  // the Unicode code point itself
  other = 1,                  // reserved for the cell buffer's own kinds
  grapheme_start = 2,         // first cell of a cluster stored in the pool
  grapheme_continuation = 3,  // a following cell of that cluster
};

inline constexpr uint32_t kCellCharGidMask = (1u << 26) - 1;

constexpr CellCharKind cell_char_kind(CellChar c) { return static_cast<CellCharKind>(c >> 30); }

constexpr bool cell_char_is_grapheme(CellChar c) { return (c >> 31) != 0; }

constexpr uint32_t cell_char_gid(CellChar c) { return c & kCellCharGidMask; }

constexpr uint32_t cell_char_left(CellChar c) { return (c >> 26) & 3u; }

constexpr uint32_t cell_char_right(CellChar c) { return (c >> 28) & 3u; }

// The first cell of a cluster `width` columns wide (width >= 1; a wider
// cluster than four cells is cut to the four the encoding can describe).
constexpr CellChar cell_char_grapheme_start(uint32_t gid, uint32_t width) {
  const uint32_t right = std::min<uint32_t>(width == 0 ? 0 : width - 1, 3);
  return (2u << 30) | (right << 28) | (gid & kCellCharGidMask);
}

// Continuation cell with `left` cells before it and `right` after it.
constexpr CellChar cell_char_grapheme_continuation(uint32_t gid, uint32_t left, uint32_t right) {
  return (3u << 30) | ((right & 3u) << 28) | ((left & 3u) << 26) | (gid & kCellCharGidMask);
}

}  // namespace zox
