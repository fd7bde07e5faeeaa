#pragma once
// Text attributes of a cell: eight style bits and, above them, the id of the
// cell's hyperlink in the buffer's link pool (0 for none).

#include <cstdint>

namespace zox {

using TextAttributes = uint32_t;

inline constexpr TextAttributes kAttrBold = 1u << 0;
inline constexpr TextAttributes kAttrDim = 1u << 1;
inline constexpr TextAttributes kAttrItalic = 1u << 2;
inline constexpr TextAttributes kAttrUnderline = 1u << 3;
inline constexpr TextAttributes kAttrBlink = 1u << 4;
inline constexpr TextAttributes kAttrInverse = 1u << 5;
inline constexpr TextAttributes kAttrHidden = 1u << 6;
inline constexpr TextAttributes kAttrStrikethrough = 1u << 7;
inline constexpr TextAttributes kAttrStyleMask = 0xFF;

constexpr uint32_t attributes_link_id(TextAttributes attributes) { return attributes >> 8; }
constexpr bool attributes_have_link(TextAttributes attributes) { return attributes > kAttrStyleMask; }
constexpr TextAttributes attributes_with_link(TextAttributes attributes, uint32_t link_id) {
  return (attributes & kAttrStyleMask) | link_id << 8;
}

}  // namespace zox
