#pragma once
// Unicode 17.0 properties of single code points, read from constant two-stage
// tables generated from the Unicode Character Database (tables/generate.mjs
// writes unicode_tables.cpp). Every lookup is two array reads without bound
// checks: callers pass values U+0000..U+10FFFF only.

#include <cstdint>

namespace zox {

// The cluster break class of a code point: the Grapheme_Cluster_Break values,
// with Other and Extend split further by the emoji and Indic conjunct
// properties that the cluster rules need. A code point that fits several
// classes has the most specific one.
enum class GraphemeBreakClass : uint8_t {
  Other = 0,
  Control = 1,
  Prepend = 2,
  CR = 3,
  LF = 4,
  Regional_Indicator = 5,
  SpacingMark = 6,
  L = 7,
  V = 8,
  T = 9,
  LV = 10,
  LVT = 11,
  ZWJ = 12,
  ZWNJ = 13,
  Extended_Pictographic = 14,  // emoji pictographs and unassigned pictographic code points
  Emoji_Modifier_Base = 15,
  Emoji_Modifier = 16,         // U+1F3FB..U+1F3FF
  Extend = 17,
  InCB_Linker = 18,
  InCB_Consonant = 19,
};
inline constexpr unsigned kGraphemeBreakClassCount = 20;

enum class EastAsianWidth : uint8_t { N = 0, F = 1, H = 2, W = 3, Na = 4, A = 5 };

enum class GeneralCategory : uint8_t {
  Lu, Ll, Lt, Lm, Lo, Mn, Mc, Me, Nd, Nl, No, Pc, Pd, Ps, Pe,
  Pi, Pf, Po, Sm, Sc, Sk, So, Zs, Zl, Zp, Cc, Cf, Cs, Co, Cn,
};

// The property record of one code point, 4 bytes.
struct UnicodeProps {
  GraphemeBreakClass grapheme_break_class;
  EastAsianWidth east_asian_width;
  GeneralCategory general_category;
  uint8_t emoji_presentation;  // 0 or 1; kept for completeness, no rule reads it
};
static_assert(sizeof(UnicodeProps) == 4);

namespace unicode_tables {
inline constexpr unsigned kStage1Entries = 0x110000 >> 8;
// Offsets of each 256-code-point block in props_stage2 (multiples of 256).
extern const uint16_t props_stage1[kStage1Entries];
extern const UnicodeProps props_stage2[];
// Offsets (low 15 bits) of each block in zero_width_stage2.
extern const uint16_t zero_width_stage1[kStage1Entries];
extern const uint8_t zero_width_stage2[];
// Number of distinct blocks in each stage 2, for the table statistics.
extern const unsigned props_block_count;
extern const unsigned zero_width_block_count;
}  // namespace unicode_tables

inline UnicodeProps unicode_props(uint32_t code_point) {
  return unicode_tables::props_stage2[unicode_tables::props_stage1[code_point >> 8] +
                                      (code_point & 0xFF)];
}

inline GraphemeBreakClass unicode_grapheme_break_class(uint32_t code_point) {
  return unicode_props(code_point).grapheme_break_class;
}

inline EastAsianWidth unicode_east_asian_width(uint32_t code_point) {
  return unicode_props(code_point).east_asian_width;
}

inline GeneralCategory unicode_general_category(uint32_t code_point) {
  return unicode_props(code_point).general_category;
}

// 1 for a code point that takes no room of its own (marks, controls, format
// characters and the like, with a few exceptions), else 0.
inline uint8_t unicode_zero_width_flag(uint32_t code_point) {
  return unicode_tables::zero_width_stage2[(unicode_tables::zero_width_stage1[code_point >> 8] &
                                            0x7FFF) +
                                           (code_point & 0xFF)];
}

}  // namespace zox
