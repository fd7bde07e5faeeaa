#pragma once
// The extended grapheme cluster boundary rule between two neighbouring code
// points, as one constant state table indexed by the pending multi-code-point
// rule and the break classes of both code points.

#include <cstdint>

#include "tui/text/unicode_props.h"

namespace zox {

// Carried from pair to pair along a whole text. It starts at none and every
// boundary sets it back to none, so it never needs a reset between clusters.
enum class GraphemeBreakState : uint8_t {
  none = 0,
  ri_pair = 1,             // the last two code points were a regional indicator pair
  emoji_sequence = 2,      // a pictograph followed by zero or more extenders
  conjunct_consonant = 3,  // an Indic consonant followed by Extend/ZWJ, no linker yet
  conjunct_linked = 4,     // as above with at least one linker after the consonant
};
inline constexpr unsigned kGraphemeBreakStateCount = 5;

namespace unicode_tables {
// Each entry is (next state << 1) | boundary.
extern const uint8_t grapheme_break_table[kGraphemeBreakStateCount][kGraphemeBreakClassCount]
                                         [kGraphemeBreakClassCount];
}  // namespace unicode_tables

// The same decision on classes already looked up.
inline bool grapheme_break_step_classes(GraphemeBreakClass first, GraphemeBreakClass second,
                                        GraphemeBreakState& state) {
  uint8_t entry = unicode_tables::grapheme_break_table[static_cast<uint8_t>(state)]
                                                      [static_cast<uint8_t>(first)]
                                                      [static_cast<uint8_t>(second)];
  state = static_cast<GraphemeBreakState>(entry >> 1);
  return (entry & 1) != 0;
}

// True when a cluster boundary lies between the two code points; updates the
// caller's state for the next pair.
inline bool grapheme_break_step(uint32_t first, uint32_t second, GraphemeBreakState& state) {
  return grapheme_break_step_classes(unicode_grapheme_break_class(first),
                                     unicode_grapheme_break_class(second), state);
}

}  // namespace zox
