/*
 * Reads a cell buffer back as UTF-8 text for tests, one row at a time.
 */
#include "tui/render/cell_buffer_dump.h"

#include "tui/text/utf8.h"

namespace zox {

std::string buffer_row_text(const CellBuffer& buffer, uint32_t y) {
  std::string out;
  // A row past the bottom reads as an empty string.
  if (y >= buffer.height) return out;
  for (uint32_t x = 0; x < buffer.width; ++x) {
    CellChar c = buffer.chars[buffer.width * y + x];
    if (cell_char_is_continuation(c)) continue;
    if (cell_char_is_grapheme_start(c)) {
      auto bytes = grapheme_pool_get_bytes(*buffer.grapheme_pool, cell_char_gid(c));
      if (bytes) {
        out += *bytes;
        continue;
      }
      // A cluster no longer in the pool falls through here and is encoded as U+FFFD.
      c = kReplacementCharacter;
    }
    char encoded[4];
    out.append(encoded, utf8_encode(c == 0 ? kCellCharSpace : c, encoded));
  }
  return out;
}

std::string buffer_text(const CellBuffer& buffer) {
  std::string out;
  for (uint32_t y = 0; y < buffer.height; ++y) {
    out += buffer_row_text(buffer, y);
    out += '\n';
  }
  return out;
}

}  // namespace zox
