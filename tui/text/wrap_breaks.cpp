/*
 * Finds where a chunk may wrap and appends one WrapBreak per opportunity. Printable ASCII takes a
 * byte scan in which a byte is a column, so a break's column equals its byte offset. Other text is
 * walked by grapheme cluster: spaces and punctuation come from each cluster's text, and a script
 * change between neighbouring clusters is reported on the earlier one. Both paths also return the
 * break classes of the chunk's first and last characters.
 */
#include "tui/text/wrap_breaks.h"

#include <algorithm>
#include <array>
#include <new>

namespace zox {
namespace {

// Characters after which a line may break; they stay with the text before.
constexpr std::string_view kPunctuation = "!(),-./:;?[\\]{}";

// Built at compile time; bytes of 128 and above are kept out by the bound check in
// is_punctuation_byte.
constexpr std::array<bool, 128> kIsPunctuation = [] {
  std::array<bool, 128> table{};
  for (char c : kPunctuation) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

bool is_punctuation_byte(unsigned char byte) { return byte < 128 && kIsPunctuation[byte]; }

bool is_word_byte(unsigned char byte) {
  return (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') ||
         (byte >= 'a' && byte <= 'z') || byte == '_';
}

struct Range {
  uint32_t first;
  uint32_t last;
};

// Hangul, kana, CJK ideographs and halfwidth katakana: scripts written
// without spaces, whose runs are cut like long words.
constexpr Range kWideRanges[] = {
    {0x1100, 0x11FF},   {0x3040, 0x30FF},   {0x3130, 0x318F},   {0x31F0, 0x31FF},
    {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA960, 0xA97F},   {0xAC00, 0xD7FF},
    {0xF900, 0xFAFF},   {0xFF66, 0xFF9D},   {0x20000, 0x2A6DF}, {0x2A700, 0x2EE5D},
    {0x2F800, 0x2FA1F},
};

// has_kind is set false when the cluster gives no break, and the returned kind must then be
// ignored. A cluster holding a space plus a mark or joiner is joined_space, not space.
WrapBreakKind kind_of_cluster(std::string_view cluster, bool& has_kind) {
  has_kind = true;
  if (cluster == " " || cluster == "\t") return WrapBreakKind::space;
  if (cluster.find(' ') != std::string_view::npos) return WrapBreakKind::joined_space;
  for (char c : cluster) {
    if (is_punctuation_byte(static_cast<unsigned char>(c))) return WrapBreakKind::punctuation;
  }
  has_kind = false;
  return WrapBreakKind::space;
}

}  // namespace

BreakClass break_class(uint32_t code_point) {
  if (code_point < 0x80)
    return is_word_byte(static_cast<unsigned char>(code_point)) ? BreakClass::word : BreakClass::other;
  // The ranges ascend, so the scan stops at the first range starting above the code point; 0x3100
  // passes {0x3040, 0x30FF}, stops at {0x3130, …} and is other.
  for (const Range& r : kWideRanges) {
    if (code_point < r.first) break;
    if (code_point <= r.last) return BreakClass::wide;
  }
  return BreakClass::other;
}

Result<ChunkBreaks> compute_wrap_breaks(std::string_view bytes, bool printable_ascii,
                                        uint8_t tab_width, WidthMethod method,
                                        std::vector<WrapBreak>& breaks) {
  ChunkBreaks classes;
  // An empty chunk adds no breaks and reports other at both ends.
  if (bytes.empty()) return classes;
  try {
    if (printable_ascii) {
      // One column per byte and no wide characters, so no script changes.
      for (uint32_t i = 0; i < bytes.size(); ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if (byte == ' ') {
          breaks.push_back({i, i, 1, 1, WrapBreakKind::space});
        } else if (is_punctuation_byte(byte)) {
          breaks.push_back({i, i, 1, 1, WrapBreakKind::punctuation});
        }
      }
      // In this path the first and last bytes are whole characters, so their byte values serve as
      // code points.
      classes.first_class = break_class(static_cast<unsigned char>(bytes.front()));
      classes.last_class = break_class(static_cast<unsigned char>(bytes.back()));
      return classes;
    }

    GraphemeWalker walker(bytes, tab_width, method);
    GraphemeCluster cluster;
    uint32_t column = 0;
    bool first = true;
    // The cluster before, for a script change that it has to report.
    WrapBreak previous;
    bool previous_has_kind = true;
    BreakClass previous_class = BreakClass::other;
    while (walker.next(cluster)) {
      const std::string_view text = bytes.substr(cluster.byte_offset, cluster.byte_len);
      const BreakClass cls = break_class(cluster.first_code_point);
      if (first) {
        classes.first_class = cls;
        first = false;
      } else if (!previous_has_kind && is_script_change(previous_class, cls)) {
        previous.kind = WrapBreakKind::script_change;
        breaks.push_back(previous);
      }
      bool has_kind = false;
      const WrapBreakKind kind = kind_of_cluster(text, has_kind);
      // The kind field holds a dummy value when has_kind is false; it matters only if the cluster
      // is later pushed as a script change.
      const WrapBreak here{cluster.byte_offset, column, cluster.byte_len, cluster.width, kind};
      if (has_kind) breaks.push_back(here);
      previous = here;
      previous_has_kind = has_kind;
      previous_class = cls;
      column += cluster.width;
    }
    classes.last_class = previous_class;
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  return classes;
}

}  // namespace zox
