#include "tui/text/width.h"

#include <algorithm>
#include <bit>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "tui/text/ascii_chunks.h"
#include "tui/text/grapheme_break.h"
#include "tui/text/unicode_props.h"
#include "tui/text/utf8.h"

namespace zox {
namespace {

constexpr uint32_t kZeroWidthJoiner = 0x200D;
constexpr uint32_t kEmojiPresentationSelector = 0xFE0F;
constexpr uint32_t kDevanagariRa = 0x0930;

struct CodePointRange {
  uint32_t first;
  uint32_t last;
};

// Pictographs that terminals draw two cells wide although East_Asian_Width
// does not say so (many are W as well; the list is kept whole so that it
// reads as one set).
constexpr CodePointRange kWidePictographs[] = {
    {0x203C, 0x203C}, {0x2049, 0x2049}, {0x231A, 0x231B}, {0x2329, 0x232A}, {0x23E9, 0x23EC},
    {0x23F0, 0x23F0}, {0x23F3, 0x23F3}, {0x25FD, 0x25FE}, {0x2614, 0x2615}, {0x2622, 0x2623},
    {0x2630, 0x2637}, {0x2648, 0x2653}, {0x267F, 0x267F}, {0x2693, 0x2693}, {0x269B, 0x269B},
    {0x26AA, 0x26AB}, {0x26BD, 0x26BE}, {0x26C4, 0x26C5}, {0x26CE, 0x26CE}, {0x26D1, 0x26D1},
    {0x26D4, 0x26D4}, {0x26EA, 0x26EA}, {0x26F2, 0x26F3}, {0x26F5, 0x26F5}, {0x26FA, 0x26FA},
    {0x26FD, 0x26FD}, {0x2705, 0x2705}, {0x270A, 0x270B}, {0x2728, 0x2728}, {0x274C, 0x274C},
    {0x274E, 0x274E}, {0x2753, 0x2755}, {0x2757, 0x2757}, {0x2760, 0x2767}, {0x2795, 0x2797},
    {0x27B0, 0x27B0}, {0x27BF, 0x27BF}, {0x2B1B, 0x2B1C}, {0x2B50, 0x2B50}, {0x2B55, 0x2B55},
    {0x1F000, 0x1F02B}, {0x1F030, 0x1F093}, {0x1F0A0, 0x1F0AE}, {0x1F0B1, 0x1F0BF},
    {0x1F0C1, 0x1F0CF}, {0x1F0D1, 0x1F0F5}, {0x1F300, 0x1F320}, {0x1F32D, 0x1F335},
    {0x1F337, 0x1F37C}, {0x1F37E, 0x1F393}, {0x1F3A0, 0x1F3CA}, {0x1F3CF, 0x1F3D3},
    {0x1F3E0, 0x1F3F0}, {0x1F3F4, 0x1F3F4}, {0x1F3F8, 0x1F43E}, {0x1F440, 0x1F440},
    {0x1F442, 0x1F4FC}, {0x1F4FF, 0x1F6C5}, {0x1F6CC, 0x1F6CC}, {0x1F6D0, 0x1F6D2},
    {0x1F6D5, 0x1F6D7}, {0x1F6DC, 0x1F6DF}, {0x1F6EB, 0x1F6EC}, {0x1F6F4, 0x1F6FC},
    {0x1F700, 0x1F773}, {0x1F780, 0x1F7D8}, {0x1F7E0, 0x1F7EB}, {0x1F800, 0x1F80B},
    {0x1F810, 0x1F847}, {0x1F850, 0x1F859}, {0x1F860, 0x1F887}, {0x1F890, 0x1F8AD},
    {0x1F8B0, 0x1F8B1}, {0x1F90C, 0x1F93A}, {0x1F93C, 0x1F945}, {0x1F947, 0x1FA53},
    {0x1FA60, 0x1FA6D}, {0x1FA70, 0x1FA74}, {0x1FA78, 0x1FA7C}, {0x1FA80, 0x1FA86},
    {0x1FA90, 0x1FAAC}, {0x1FAB0, 0x1FABA}, {0x1FAC0, 0x1FAC5}, {0x1FAD0, 0x1FAD9},
    {0x1FAE0, 0x1FAE7}, {0x1FAF0, 0x1FAF8},
};

bool is_wide_pictograph(uint32_t cp) {
  if (cp < kWidePictographs[0].first || cp > std::end(kWidePictographs)[-1].last) return false;
  if (cp > 0x2B55 && cp < 0x1F000) return false;
  const CodePointRange* it =
      std::upper_bound(std::begin(kWidePictographs), std::end(kWidePictographs), cp,
                       [](uint32_t value, const CodePointRange& range) { return value < range.first; });
  return it != std::begin(kWidePictographs) && cp <= it[-1].last;
}

inline uint32_t ascii_width(uint32_t byte, uint8_t tab_width) {
  if (byte == '\t') return tab_width;
  return byte >= 0x20 && byte < 0x7F ? 1 : 0;
}

inline bool is_printable_byte(unsigned char byte) { return byte >= 0x20 && byte < 0x7F; }

inline bool is_mark(GeneralCategory category) {
  return category == GeneralCategory::Mn || category == GeneralCategory::Mc ||
         category == GeneralCategory::Me;
}

// Width of a code point of U+0080..U+10FFFF whose properties are at hand.
uint32_t non_ascii_width(uint32_t cp, UnicodeProps props) {
  if (cp <= 0x9F) return 0;
  if (is_mark(props.general_category)) return 0;
  if ((cp >= 0x200B && cp <= 0x200D) || cp == 0x034F || cp == 0x2060 || cp == 0xFEFF) return 0;
  if ((cp >= 0xFE00 && cp <= 0xFE0F) || (cp >= 0xE0100 && cp <= 0xE01EF) ||
      (cp >= 0x180B && cp <= 0x180D)) {
    return 0;
  }
  if (props.east_asian_width == EastAsianWidth::F || props.east_asian_width == EastAsianWidth::W) {
    return 2;
  }
  return is_wide_pictograph(cp) ? 2 : 1;
}

inline bool is_devanagari_consonant(uint32_t cp) {
  return (cp >= 0x0915 && cp <= 0x0939) || (cp >= 0x0958 && cp <= 0x095F);
}

// The width of a cluster under the unicode methods, fed one code point at a
// time: the first code point with a width sets it, and a few followers adjust
// it (emoji presentation, regional indicator pairs, spacing marks, Devanagari
// conjuncts).
struct ClusterWidth {
  uint32_t width;
  bool has_width;
  bool first_is_ri;
  bool saw_mark;

  void start(uint32_t w, GraphemeBreakClass cls) {
    width = w;
    has_width = w != 0;
    first_is_ri = cls == GraphemeBreakClass::Regional_Indicator;
    saw_mark = false;
  }

  void add(uint32_t cp, uint32_t w, UnicodeProps props, WidthMethod method) {
    if (cp == kEmojiPresentationSelector) {
      if (has_width && width == 1) width = 2;
    } else if (props.general_category == GeneralCategory::Mn) {
      saw_mark = true;
    } else if (first_is_ri && props.grapheme_break_class == GraphemeBreakClass::Regional_Indicator) {
      width += w;
      has_width = true;
    } else if (!has_width && w > 0) {
      width = w;
      has_width = true;
    } else if (has_width &&
               ((method == WidthMethod::explicit_width && unicode_zero_width_flag(cp) == 0) ||
                (props.grapheme_break_class == GraphemeBreakClass::SpacingMark && w > 0))) {
      if (width < 3) width = 2;
    } else if (has_width && saw_mark && w > 0 && is_devanagari_consonant(cp)) {
      saw_mark = false;
      if (cp != kDevanagariRa) width += w;
    }
  }
};

// The general cut: decodes code points from pos until the cluster rule puts
// a boundary, and returns the cluster's end. The code point that ends the
// cluster is left in ahead for the next cut.
size_t cut_cluster_decoding(const unsigned char* p, size_t n, size_t pos, uint8_t tab_width,
                            WidthMethod method, uint32_t& width, uint32_t* first_code_point,
                            detail::DecodedAhead& ahead) {
  const char* bytes = reinterpret_cast<const char*>(p);
  uint32_t cp;
  size_t end;
  UnicodeProps props;
  if (ahead.at == pos) {
    cp = ahead.code_point;
    end = pos + ahead.length;
    props = std::bit_cast<UnicodeProps>(ahead.props);
  } else {
    Utf8Decoded decoded = utf8_decode(bytes + pos, n - pos);
    cp = decoded.code_point;
    end = pos + decoded.length;
    // Undecodable bytes and values beyond Unicode are never looked up.
    props = is_invalid_code_point(cp) ? UnicodeProps{} : unicode_props(cp);
  }
  if (first_code_point != nullptr) *first_code_point = cp;
  if (is_invalid_code_point(cp)) {
    // They stand alone: a U+FFFD is as wide as one, the rest takes no room.
    width = cp > 0x10FFFF ? 0 : 1;
    return end;
  }
  uint32_t w = cp < 0x80 ? ascii_width(cp, tab_width) : non_ascii_width(cp, props);
  bool sum = method == WidthMethod::wcwidth;
  ClusterWidth cluster;
  cluster.start(w, props.grapheme_break_class);
  GraphemeBreakState state = GraphemeBreakState::none;
  GraphemeBreakClass previous_class = props.grapheme_break_class;
  uint32_t previous = cp;
  while (end < n) {
    if (method == WidthMethod::unicode_no_zwj && previous == kZeroWidthJoiner) break;
    Utf8Decoded next = utf8_decode(bytes + end, n - end);
    uint32_t c = next.code_point;
    UnicodeProps next_props = is_invalid_code_point(c) ? UnicodeProps{} : unicode_props(c);
    if (is_invalid_code_point(c) ||
        grapheme_break_step_classes(previous_class, next_props.grapheme_break_class, state)) {
      ahead = {end, c, next.length, std::bit_cast<uint32_t>(next_props)};
      break;
    }
    uint32_t next_width = c < 0x80 ? ascii_width(c, tab_width) : non_ascii_width(c, next_props);
    if (sum) {
      cluster.width += next_width;
    } else {
      cluster.add(c, next_width, next_props, method);
    }
    end += next.length;
    previous = c;
    previous_class = next_props.grapheme_break_class;
  }
  width = cluster.width;
  return end;
}

// Cuts the cluster that begins at pos (pos < n) and returns its end. An
// ASCII byte followed by another ASCII byte (or by the end) is a cluster of
// its own, CR LF excepted, so it needs no decoding.
inline size_t cut_cluster(const unsigned char* p, size_t n, size_t pos, uint8_t tab_width,
                          WidthMethod method, uint32_t& width, detail::DecodedAhead& ahead,
                          uint32_t* first_code_point = nullptr) {
  unsigned char byte = p[pos];
  if (byte < 0x80 && (pos + 1 == n || p[pos + 1] < 0x80)) {
    if (first_code_point != nullptr) *first_code_point = byte;
    if (byte == '\r' && pos + 1 < n && p[pos + 1] == '\n') {
      width = 0;
      return pos + 2;
    }
    width = ascii_width(byte, tab_width);
    return pos + 1;
  }
  return cut_cluster_decoding(p, n, pos, tab_width, method, width, first_code_point, ahead);
}

// ---- 16-byte blocks. Each mask has bit i set for byte i of the block.

#if defined(__SSE2__)
inline __m128i load16(const unsigned char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline uint32_t high_bit_mask(const unsigned char* p) {
  return static_cast<uint32_t>(_mm_movemask_epi8(load16(p)));
}
// Adding 0x81 maps 0x20..0x7E onto 0xA1..0xFF, so one unsigned comparison
// per byte decides.
inline uint32_t printable_mask(const unsigned char* p) {
  __m128i shifted = _mm_add_epi8(load16(p), _mm_set1_epi8(static_cast<char>(0x81)));
  __m128i at_least = _mm_cmpeq_epi8(_mm_max_epu8(shifted, _mm_set1_epi8(static_cast<char>(0xA1))),
                                    shifted);
  return static_cast<uint32_t>(_mm_movemask_epi8(at_least));
}
inline uint32_t byte_mask(const unsigned char* p, unsigned char value) {
  return static_cast<uint32_t>(
      _mm_movemask_epi8(_mm_cmpeq_epi8(load16(p), _mm_set1_epi8(static_cast<char>(value)))));
}
#else
inline uint32_t high_bit_mask(const unsigned char* p) {
  uint32_t mask = 0;
  for (int i = 0; i < 16; i++) mask |= static_cast<uint32_t>(p[i] >> 7) << i;
  return mask;
}
inline uint32_t printable_mask(const unsigned char* p) {
  uint32_t mask = 0;
  for (int i = 0; i < 16; i++) mask |= static_cast<uint32_t>(is_printable_byte(p[i])) << i;
  return mask;
}
inline uint32_t byte_mask(const unsigned char* p, unsigned char value) {
  uint32_t mask = 0;
  for (int i = 0; i < 16; i++) mask |= static_cast<uint32_t>(p[i] == value) << i;
  return mask;
}
#endif

// Bits set in a 16-bit mask, without relying on a popcount instruction that
// the baseline x86-64 target lacks.
inline uint32_t count_bits16(uint32_t mask) {
  mask = mask - ((mask >> 1) & 0x5555);
  mask = (mask & 0x3333) + ((mask >> 2) & 0x3333);
  mask = (mask + (mask >> 4)) & 0x0F0F;
  return (mask + (mask >> 8)) & 0x1F;
}

inline uint32_t low_bits(unsigned count) { return count >= 32 ? ~0u : (1u << count) - 1; }

// Columns of the first count bytes of a block that holds no byte >= 0x80.
inline uint32_t ascii_block_width(const unsigned char* p, unsigned count, uint8_t tab_width) {
  uint32_t keep = low_bits(count);
  return count_bits16(printable_mask(p) & keep) + count_bits16(byte_mask(p, '\t') & keep) * tab_width;
}

// Skips the whole ASCII chunks at pos (at most max_bytes) unless a chunk
// failed there before, adds their columns and returns the bytes skipped. The
// last byte stays when a byte of 0x80 or more follows, since it may begin a
// cluster with it.
size_t skip_ascii_chunks(const unsigned char* p, size_t n, size_t pos, size_t max_bytes,
                         uint8_t tab_width, ChunkBytes accept, uint64_t& columns,
                         size_t& retry_at) {
  if (max_bytes < 64 || pos < retry_at) return 0;
  size_t taken = take_ascii_chunks(p + pos, max_bytes, tab_width, accept, columns);
  if (taken == 0) {
    retry_at = pos + 64;
    return 0;
  }
  if (pos + taken < n && p[pos + taken] >= 0x80) {
    taken--;
    columns -= ascii_width(p[pos + taken], tab_width);
  }
  return taken;
}

const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// The prefix measurement shared by text_measure and text_measure_limit.
MeasureResult measure(std::string_view text, uint32_t limit, uint8_t tab_width, Crossing crossing,
                      WidthMethod method) {
  const unsigned char* p = bytes_of(text);
  size_t n = text.size();
  MeasureResult result;
  uint64_t columns = 0;
  size_t pos = 0;
  size_t retry_chunks_at = 0;  // a chunk that failed is not tried again
  detail::DecodedAhead ahead;
  while (pos < n) {
    // Printable chunks that stay inside the limit and short of the text's
    // end (whose last cluster counts differently) are taken whole.
    if (n - pos > 64) {
      uint64_t room = limit > columns ? limit - columns : 0;
      if (crossing == Crossing::include && room > 0) room--;
      size_t budget = std::min<uint64_t>(room, n - pos - 1) & ~uint64_t{63};
      size_t skipped = skip_ascii_chunks(p, n, pos, budget, tab_width, ChunkBytes::printable,
                                         columns, retry_chunks_at);
      if (skipped > 0) {
        pos += skipped;
        result.graphemes += static_cast<uint32_t>(skipped);
        result.bytes = static_cast<uint32_t>(pos);
        continue;
      }
    }
    // A whole block of ASCII clusters, when it neither ends the text (whose
    // last cluster counts differently) nor ends in a CR whose LF lies beyond.
    if (n - pos > 16 && high_bit_mask(p + pos) == 0 && p[pos + 16] < 0x80 &&
        !(p[pos + 15] == '\r' && p[pos + 16] == '\n')) {
      uint64_t block = ascii_block_width(p + pos, 16, tab_width);
      if (crossing == Crossing::include ? columns + block < limit : columns + block <= limit) {
        uint32_t crlf = byte_mask(p + pos, '\r') & (byte_mask(p + pos, '\n') >> 1);
        columns += block;
        result.graphemes += 16 - count_bits16(crlf);
        pos += 16;
        result.bytes = static_cast<uint32_t>(pos);
        continue;
      }
    }
    uint32_t w;
    size_t end = cut_cluster(p, n, pos, tab_width, method, w, ahead);
    if (end < n) {
      if (crossing == Crossing::include ? columns >= limit : columns + w > limit) break;
    } else {
      // A trailing zero-width cluster (a final LF) belongs to the prefix but
      // is not counted.
      if (w == 0) {
        result.bytes = static_cast<uint32_t>(n);
        break;
      }
      if (columns >= limit || (crossing == Crossing::exclude && columns + w > limit)) break;
    }
    columns += w;
    result.graphemes++;
    result.bytes = static_cast<uint32_t>(end);
    pos = end;
  }
  result.columns = static_cast<uint32_t>(columns);
  return result;
}

MeasureResult ascii_measure(size_t length, uint32_t limit) {
  uint32_t n = static_cast<uint32_t>(std::min<size_t>(length, limit));
  return {n, n, n};
}

}  // namespace

uint32_t code_point_width(uint32_t code_point, uint8_t tab_width) {
  if (code_point < 0x80) return ascii_width(code_point, tab_width);
  if (code_point > 0x10FFFF) return 0;
  return non_ascii_width(code_point, unicode_props(code_point));
}

uint32_t text_width(std::string_view text, uint8_t tab_width, bool printable_ascii,
                    WidthMethod method) {
  if (text.empty()) return 0;
  if (printable_ascii) return static_cast<uint32_t>(text.size());
  const unsigned char* p = bytes_of(text);
  size_t n = text.size();
  uint64_t total = 0;
  size_t pos = 0;
  size_t retry_chunks_at = 0;  // a chunk that failed is not tried again
  detail::DecodedAhead ahead;
  while (pos < n) {
    size_t skipped = skip_ascii_chunks(p, n, pos, n - pos, tab_width, ChunkBytes::ascii, total,
                                       retry_chunks_at);
    if (skipped > 0) {
      pos += skipped;
      continue;
    }
    if (n - pos >= 16) {
      // ASCII bytes followed by an ASCII byte are clusters of their own (or
      // CR LF, which is 0 wide either way), so their widths simply add up.
      uint32_t high = high_bit_mask(p + pos);
      unsigned ascii = high == 0 ? 16 : static_cast<unsigned>(std::countr_zero(high));
      if (ascii == 16 && pos + 16 < n && p[pos + 16] >= 0x80) ascii = 15;
      else if (high != 0 && ascii > 0) ascii--;
      if (ascii > 0) {
        total += ascii_block_width(p + pos, ascii, tab_width);
        pos += ascii;
        continue;
      }
    }
    uint32_t w;
    pos = cut_cluster(p, n, pos, tab_width, method, w, ahead);
    total += w;
  }
  return static_cast<uint32_t>(total);
}

uint32_t grapheme_width_at(std::string_view text, uint32_t byte_offset, uint8_t tab_width,
                           WidthMethod method) {
  if (byte_offset >= text.size()) return 0;
  uint32_t w;
  detail::DecodedAhead ahead;
  cut_cluster(bytes_of(text), text.size(), byte_offset, tab_width, method, w, ahead);
  return w;
}

MeasureResult text_measure(std::string_view text, uint32_t limit, uint8_t tab_width,
                           bool printable_ascii, WidthMethod method) {
  if (text.empty()) return {};
  if (printable_ascii) return ascii_measure(text.size(), limit);
  return measure(text, limit, tab_width, Crossing::exclude, method);
}

MeasureResult text_measure_limit(std::string_view text, uint32_t limit, uint8_t tab_width,
                                 bool printable_ascii, Crossing crossing, WidthMethod method) {
  if (text.empty() || limit == 0) return {};
  if (printable_ascii) return ascii_measure(text.size(), limit);
  return measure(text, limit, tab_width, crossing, method);
}

Result<void> scan_grapheme_spans(std::string_view text, uint8_t tab_width, bool printable_ascii,
                                 WidthMethod method, std::vector<GraphemeSpan>& spans) {
  if (printable_ascii || text.empty()) return {};
  const unsigned char* p = bytes_of(text);
  size_t n = text.size();
  uint64_t column = 0;
  size_t pos = 0;
  size_t retry_chunks_at = 0;  // a chunk that failed is not tried again
  detail::DecodedAhead ahead;
  try {
    while (pos < n) {
      size_t skipped = skip_ascii_chunks(p, n, pos, n - pos, tab_width, ChunkBytes::printable,
                                         column, retry_chunks_at);
      if (skipped > 0) {
        pos += skipped;
        continue;
      }
      if (n - pos >= 16) {
        // Printable bytes followed by a printable byte need no span.
        uint32_t printable = printable_mask(p + pos);
        unsigned run = static_cast<unsigned>(std::countr_one(printable));
        unsigned char after = run < 16 ? p[pos + run] : pos + 16 < n ? p[pos + 16] : 0;
        if (run > 0 && after >= 0x80) run--;
        if (run > 0) {
          column += run;
          pos += run;
          continue;
        }
      }
      uint32_t w;
      size_t end = cut_cluster(p, n, pos, tab_width, method, w, ahead);
      if (end - pos != 1 || !is_printable_byte(p[pos])) {
        spans.push_back({static_cast<uint32_t>(pos), static_cast<uint32_t>(end - pos), w,
                         static_cast<uint32_t>(column)});
      }
      column += w;
      pos = end;
    }
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  return {};
}

bool is_printable_ascii(std::string_view text) {
  if (text.empty()) return false;
  const unsigned char* p = bytes_of(text);
  size_t n = text.size();
  size_t pos = 0;
  for (; n - pos >= 16; pos += 16) {
    if (printable_mask(p + pos) != 0xFFFF) return false;
  }
  for (; pos < n; pos++) {
    if (!is_printable_byte(p[pos])) return false;
  }
  return true;
}

bool GraphemeWalker::next(GraphemeCluster& cluster) {
  if (position_ >= text_.size()) return false;
  uint32_t w;
  uint32_t first;
  size_t end =
      cut_cluster(bytes_of(text_), text_.size(), position_, tab_width_, method_, w, ahead_, &first);
  cluster = {position_, static_cast<uint32_t>(end - position_), w, first};
  position_ = static_cast<uint32_t>(end);
  return true;
}

}  // namespace zox
