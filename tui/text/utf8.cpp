/*
 * Encodes one code point as UTF-8 into a four-byte buffer, choosing the length from the value's
 * range.
 */
#include "tui/text/utf8.h"

namespace zox {

size_t utf8_encode(uint32_t code_point, char out[4]) {
  // Clamping first keeps the four-byte branch within U+10FFFF, so its lead byte is at most F4.
  if (code_point > 0x10FFFF) code_point = kReplacementCharacter;
  if (code_point < 0x80) {
    out[0] = static_cast<char>(code_point);
    return 1;
  }
  if (code_point < 0x800) {
    out[0] = static_cast<char>(0xC0 | (code_point >> 6));
    out[1] = static_cast<char>(0x80 | (code_point & 0x3F));
    return 2;
  }
  if (code_point < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (code_point >> 12));
    out[1] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (code_point & 0x3F));
    return 3;
  }
  // For example, U+1F600 is written as F0 9F 98 80.
  out[0] = static_cast<char>(0xF0 | (code_point >> 18));
  out[1] = static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (code_point & 0x3F));
  return 4;
}

}  // namespace zox
