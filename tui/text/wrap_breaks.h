#pragma once
// Where word wrapping may break a chunk of text: after spaces and
// punctuation, and between a word character and a wide (CJK) character.
// The same list comes out whether a chunk is scanned byte by byte (printable
// ASCII) or cluster by cluster.

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "tui/text/width.h"

namespace zox {

enum class WrapBreakKind : uint8_t {
  space = 1,          // a lone space or TAB
  joined_space = 2,   // a space that a mark or joiner holds in one cluster
  punctuation = 3,    // the break comes after the cluster
  script_change = 4,  // between a word character and a wide one
};

// One break opportunity: the cluster that makes it.
struct WrapBreak {
  uint32_t byte_offset = 0;
  uint32_t column = 0;
  uint32_t byte_len = 0;
  uint32_t width = 0;
  WrapBreakKind kind = WrapBreakKind::space;
  bool operator==(const WrapBreak&) const = default;
};

// Which side of a script change a character is on.
enum class BreakClass : uint8_t { word = 0, wide = 1, other = 2 };

BreakClass break_class(uint32_t code_point);

// A change between word and wide characters, either way; a change to or
// from any other character is none.
constexpr bool is_script_change(BreakClass a, BreakClass b) {
  return (a == BreakClass::word && b == BreakClass::wide) ||
         (a == BreakClass::wide && b == BreakClass::word);
}

struct ChunkBreaks {
  BreakClass first_class = BreakClass::other;
  BreakClass last_class = BreakClass::other;
};

// Appends the chunk's breaks to `breaks` (which the caller clears) and
// returns the classes of its first and last character. printable_ascii is
// the chunk's stored flag. OutOfMemory leaves `breaks` partly filled.
[[nodiscard]] Result<ChunkBreaks> compute_wrap_breaks(std::string_view bytes, bool printable_ascii,
                                                      uint8_t tab_width, WidthMethod method,
                                                      std::vector<WrapBreak>& breaks);

}  // namespace zox
