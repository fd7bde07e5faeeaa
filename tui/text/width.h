#pragma once
// Display width of text in terminal columns. Terminals disagree on how wide a
// grapheme cluster is, so every measurement takes the WidthMethod that the
// terminal capability detection chose. All scanners cut text into clusters with
// the lenient UTF-8 decoding and the cluster rule of grapheme_break.h, count a
// TAB as tab_width columns (not up to a tab stop), and take 16 ASCII bytes at
// a time without decoding.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "tui/text/cell_char.h"

namespace zox {

enum class WidthMethod : uint8_t {
  wcwidth = 0,         // a cluster is as wide as the sum of its code points
  unicode = 1,         // the width of the first code point that has one, adjusted
  unicode_no_zwj = 2,  // as unicode, but a cluster ends after every ZWJ
  explicit_width = 3,  // as unicode; every further visible code point makes it 2 wide
};

// The longest prefix that a measurement took.
struct MeasureResult {
  uint32_t bytes = 0;
  uint32_t graphemes = 0;
  uint32_t columns = 0;
  bool operator==(const MeasureResult&) const = default;
};

// A cluster that drawing cannot write as one plain byte.
struct GraphemeSpan {
  uint32_t byte_offset = 0;
  uint32_t byte_len = 0;
  uint32_t width = 0;
  uint32_t column = 0;  // sum of the widths of all clusters before it
  bool operator==(const GraphemeSpan&) const = default;
};

// Whether text_measure_limit takes a cluster that begins before the limit but
// ends beyond it.
enum class Crossing : uint8_t { exclude, include };

// Width of one code point under the wcwidth-like rule that the cluster widths
// build on; the cell buffer's own text drawing applies the same rule.
uint32_t code_point_width(uint32_t code_point, uint8_t tab_width);

// printable_ascii is the caller's promise that every byte is 0x20..0x7E
// (normally is_printable_ascii of the text, stored with it); it turns the
// measurement into arithmetic on the length.
uint32_t text_width(std::string_view text, uint8_t tab_width, bool printable_ascii,
                    WidthMethod method);

// Width of the cluster that begins at byte_offset (the scan starts there);
// 0 at or past the end.
uint32_t grapheme_width_at(std::string_view text, uint32_t byte_offset, uint8_t tab_width,
                           WidthMethod method);

// Longest prefix of whole clusters no wider than limit. A zero-width cluster
// that ends the text is included in bytes but not counted as a grapheme.
MeasureResult text_measure(std::string_view text, uint32_t limit, uint8_t tab_width,
                           bool printable_ascii, WidthMethod method);

// As text_measure, for wrapping and fitting: with Crossing::include a cluster
// that begins before the limit is taken even if it ends beyond it; a limit of
// 0 takes nothing.
MeasureResult text_measure_limit(std::string_view text, uint32_t limit, uint8_t tab_width,
                                 bool printable_ascii, Crossing crossing, WidthMethod method);

// Appends, in text order, a span for every cluster that is not a single
// one-column printable ASCII byte (TABs, controls, CR LF, multi-byte and
// zero-width clusters, undecodable bytes). What spans held before stays, and
// so do the spans appended before an OutOfMemory.
[[nodiscard]] Result<void> scan_grapheme_spans(std::string_view text, uint8_t tab_width,
                                               bool printable_ascii, WidthMethod method,
                                               std::vector<GraphemeSpan>& spans);

// Number of cells of the cluster that a cell character belongs to: 1 for a
// plain character, right count + 1 for the first cell of a cluster, left +
// right count + 1 for a continuation cell.
inline uint32_t cell_char_width(CellChar c) {
  switch (cell_char_kind(c)) {
    case CellCharKind::grapheme_start: return cell_char_right(c) + 1;
    case CellCharKind::grapheme_continuation: return cell_char_left(c) + cell_char_right(c) + 1;
    default: return 1;
  }
}

// True when the text is not empty and every byte is 0x20..0x7E.
bool is_printable_ascii(std::string_view text);

// One cluster as the walk below yields it.
struct GraphemeCluster {
  uint32_t byte_offset = 0;
  uint32_t byte_len = 0;
  uint32_t width = 0;
  uint32_t first_code_point = 0;  // as decoded; U+FFFD for an undecodable byte
};

namespace detail {
// The code point that ended the previous cluster, already decoded and looked
// up, so that the next cluster does not decode it again.
struct DecodedAhead {
  size_t at = SIZE_MAX;  // byte offset it was decoded at; SIZE_MAX for none
  uint32_t code_point = 0;
  uint32_t length = 0;
  uint32_t props = 0;  // its UnicodeProps record, as stored
};
}  // namespace detail

// Walks the clusters of a text one at a time, for callers that need each one
// (wrapping, drawing); the same cutting and widths as the scanners above.
class GraphemeWalker {
 public:
  GraphemeWalker(std::string_view text, uint8_t tab_width, WidthMethod method)
      : text_(text), tab_width_(tab_width), method_(method) {}

  // Fills cluster with the next one; false at the end of the text.
  bool next(GraphemeCluster& cluster);

  // Byte offset of the next cluster.
  uint32_t position() const { return position_; }

 private:
  std::string_view text_;
  uint8_t tab_width_;
  WidthMethod method_;
  uint32_t position_ = 0;
  detail::DecodedAhead ahead_;
};

}  // namespace zox
