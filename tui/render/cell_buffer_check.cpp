/*
 * Checks a drawn cell buffer in two passes and returns only the first problem it meets. The first
 * pass walks the cells row by row, validating each character by its kind and tallying how many
 * cells carry each link id. The second compares that tally with the buffer's link tracker and
 * confirms that each tracked cluster id still has bytes in the shared grapheme pool. The buffer is
 * only read.
 */
#include "tui/render/cell_buffer_check.h"

#include <unordered_map>

namespace zox {

namespace {

// Prefixes a problem with the cell it was found at; at(3, 1, "x") gives "cell 3,1: x".
std::string at(uint32_t x, uint32_t y, const char* what) {
  return "cell " + std::to_string(x) + "," + std::to_string(y) + ": " + what;
}

// C0 controls, DEL and the C1 range 0x80–0x9F, compared as code points.
bool is_control(CellChar c) { return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F); }

}  // namespace

std::optional<std::string> buffer_find_inconsistency(const CellBuffer& b) {
  std::unordered_map<LinkId, uint32_t> link_cells;
  for (uint32_t y = 0; y < b.height; ++y) {
    for (uint32_t x = 0; x < b.width; ++x) {
      uint32_t i = b.width * y + x;
      CellChar c = b.chars[i];
      // The tally must be complete before the tracker pass below compares counts against it.
      if (attributes_have_link(b.attributes[i])) ++link_cells[attributes_link_id(b.attributes[i])];
      switch (cell_char_kind(c)) {
        case CellCharKind::plain:
          if (is_control(c)) return at(x, y, "control character as text");
          break;
        case CellCharKind::other:
          return at(x, y, "image cell in a buffer without images");
        case CellCharKind::grapheme_start: {
          Gid gid = cell_char_gid(c);
          if (b.grapheme_tracker.count(gid) == 0) return at(x, y, "cluster not tracked");
          if (!grapheme_pool_get_bytes(*b.grapheme_pool, gid)) return at(x, y, "cluster not in the pool");
          uint32_t right = cell_char_right(c);
          // A cluster covers columns x..x+right, so x+right must stay at most width-1.
          if (x + right >= b.width) return at(x, y, "cluster runs past the row");
          for (uint32_t k = 1; k <= right; ++k) {
            // Each continuation records its distance to both ends: a three-column cluster has
            // right 2 at its first cell, then (left 1, right 1) and (left 2, right 0).
            if (b.chars[i + k] != cell_char_grapheme_continuation(gid, k, right - k))
              return at(x + k, y, "continuation cell does not match its first cell");
          }
          break;
        }
        case CellCharKind::grapheme_continuation: {
          uint32_t left = cell_char_left(c);
          // left 0 would point at the cell itself, and left > x would reach back into the previous
          // row.
          if (left == 0 || left > x) return at(x, y, "continuation cell without room for its first cell");
          CellChar first = b.chars[i - left];
          // The first cell's right must equal this cell's left plus its own right, e.g. 1 + 1 = 2
          // for the middle of a three-column cluster.
          if (!cell_char_is_grapheme_start(first) || cell_char_gid(first) != cell_char_gid(c) ||
              cell_char_right(first) != left + cell_char_right(c))
            return at(x, y, "orphan continuation cell");
          break;
        }
      }
    }
  }
  std::optional<std::string> problem;
  size_t tracked_links = 0;
  b.link_tracker.map().for_each([&](uint32_t id, uint32_t count) {
    ++tracked_links;
    auto it = link_cells.find(id);
    uint32_t cells = it == link_cells.end() ? 0 : it->second;
    // Later ids are still visited but only the first mismatch is kept.
    if (!problem && count != cells)
      problem = "link " + std::to_string(id) + " counted " + std::to_string(count) + " times, carried by " +
                std::to_string(cells) + " cells";
  });
  if (problem) return problem;
  // Every tracked id already matched its cell tally, so differing numbers of ids mean cells carry
  // a link the tracker does not count.
  if (tracked_links != link_cells.size()) return "a link carried by cells is not counted";
  // Cluster counts are not compared with cells here; each tracked id need only still have bytes in
  // the pool.
  b.grapheme_tracker.map().for_each([&](uint32_t gid, uint32_t) {
    if (!problem && !grapheme_pool_get_bytes(*b.grapheme_pool, gid))
      problem = "tracked gid " + std::to_string(gid) + " is not alive in the pool";
  });
  return problem;
}

}  // namespace zox
