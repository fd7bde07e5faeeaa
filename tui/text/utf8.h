#pragma once
// The lenient UTF-8 decoding that every text scanner uses. It never fails:
// the lead byte alone decides the length, continuation bytes are not checked,
// and a sequence cut short by the end of the text is one U+FFFD of length 1.

#include <cstddef>
#include <cstdint>

namespace zox {

inline constexpr uint32_t kReplacementCharacter = 0xFFFD;

struct Utf8Decoded {
  uint32_t code_point;  // may exceed U+10FFFF for a malformed four-byte sequence
  uint32_t length;      // 1..4 bytes
};

// Decodes the code point at bytes[0]; remaining is at least 1.
inline Utf8Decoded utf8_decode(const char* bytes, size_t remaining) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes);
  uint32_t lead = p[0];
  if (lead < 0x80) return {lead, 1};
  if ((lead & 0xE0) == 0xC0) {
    if (remaining < 2) return {kReplacementCharacter, 1};
    return {((lead & 0x1F) << 6) | (p[1] & 0x3Fu), 2};
  }
  if ((lead & 0xF0) == 0xE0) {
    if (remaining < 3) return {kReplacementCharacter, 1};
    return {((lead & 0x0F) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu), 3};
  }
  // Continuation bytes and F0..FF all claim four bytes.
  if (remaining < 4) return {kReplacementCharacter, 1};
  return {((lead & 0x07) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu),
          4};
}

// A value that no table is consulted for: beyond Unicode, or U+FFFD, which
// stands for bytes that could not be decoded. Clusters always end around it.
inline bool is_invalid_code_point(uint32_t code_point) {
  return code_point > 0x10FFFF || code_point == kReplacementCharacter;
}

// Writes the UTF-8 form of a code point (U+0000..U+10FFFF) and returns its
// length; values beyond Unicode are written as U+FFFD.
size_t utf8_encode(uint32_t code_point, char out[4]);

}  // namespace zox
