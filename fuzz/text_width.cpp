// deps: zox_text zox_base
// Compares the text scanners, which take 16 ASCII bytes at a time and cut
// ASCII clusters without decoding, with a reference that decodes every code
// point and asks the cluster rule for every pair. The first byte picks the
// method and the tab width, the second a column limit; the rest is the text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "tui/text/ascii_chunks.h"
#include "tui/text/grapheme_break.h"
#include "tui/text/utf8.h"
#include "tui/text/width.h"

namespace {

using namespace zox;

void check(bool condition) {
  if (!condition) std::abort();
}

// One cluster as the walker reports it: byte offset, byte length and columns.
struct Cluster {
  uint32_t offset;
  uint32_t length;
  uint32_t width;
};

// Cluster ends, one code point at a time.
std::vector<uint32_t> reference_ends(std::string_view text, WidthMethod method) {
  std::vector<uint32_t> ends;
  GraphemeBreakState state = GraphemeBreakState::none;
  uint32_t previous = 0;
  bool first = true;
  size_t pos = 0;
  while (pos < text.size()) {
    Utf8Decoded d = utf8_decode(text.data() + pos, text.size() - pos);
    if (!first) {
      bool boundary;
      // An invalid code point on either side forces a break and resets the break state. Under
      // unicode_no_zwj, a zero width joiner always ends its cluster.
      if (is_invalid_code_point(previous) || is_invalid_code_point(d.code_point) ||
          (method == WidthMethod::unicode_no_zwj && previous == 0x200D)) {
        boundary = true;
        state = GraphemeBreakState::none;
      } else {
        boundary = grapheme_break_step(previous, d.code_point, state);
      }
      // Each end is the byte offset just past a cluster.
      if (boundary) ends.push_back(static_cast<uint32_t>(pos));
    }
    first = false;
    previous = d.code_point;
    pos += d.length;
  }
  // The closing end makes the count of ends equal the count of clusters; empty text gives none.
  if (!text.empty()) ends.push_back(static_cast<uint32_t>(text.size()));
  return ends;
}

std::vector<Cluster> walk(std::string_view text, uint8_t tab_width, WidthMethod method) {
  std::vector<Cluster> clusters;
  GraphemeWalker walker(text, tab_width, method);
  GraphemeCluster c;
  while (walker.next(c)) clusters.push_back({c.byte_offset, c.byte_len, c.width});
  return clusters;
}

// Takes whole clusters from the start. Without `crossing`, it stops before a cluster that would
// pass `limit`; with it, it takes a cluster while the columns before it are below `limit`. Widths
// 2 and 2 with limit 3 give 2 columns and 1 grapheme in the first case, and 4 and 2 in the second.
// A zero-width last cluster only moves `bytes` to the end.
MeasureResult reference_measure(const std::vector<Cluster>& clusters, uint32_t limit,
                                bool crossing, size_t size) {
  MeasureResult r;
  for (size_t i = 0; i < clusters.size(); i++) {
    const Cluster& c = clusters[i];
    bool last = i + 1 == clusters.size();
    if (last && c.width == 0) {
      r.bytes = static_cast<uint32_t>(size);
      break;
    }
    bool stop = crossing ? r.columns >= limit : r.columns + c.width > limit;
    if (last && r.columns >= limit) stop = true;
    if (stop) break;
    r.columns += c.width;
    r.graphemes++;
    r.bytes = c.offset + c.length;
  }
  return r;
}

bool printable(unsigned char byte) { return byte >= 0x20 && byte <= 0x7E; }

// Every vector variant of the chunk scan answers like the portable one.
void check_chunk_variants(std::string_view text, uint8_t tab_width) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (ChunkBytes accept : {ChunkBytes::printable, ChunkBytes::ascii}) {
    // Half the size puts the byte cap inside the text.
    for (size_t max_bytes : {text.size(), text.size() / 2}) {
      // Columns start at 7, so a variant that overwrites the running count instead of adding to it
      // is caught.
      uint64_t expected_columns = 7;
      size_t expected = take_ascii_chunks_portable(p, max_bytes, tab_width, accept, expected_columns);
      // The portable scan takes only whole 64-byte blocks and never passes `max_bytes`.
      check(expected % 64 == 0 && expected <= max_bytes);
      uint64_t columns = 7;
      check(take_ascii_chunks(p, max_bytes, tab_width, accept, columns) == expected);
      check(columns == expected_columns);
      for (const AsciiChunkPath& path : ascii_chunk_paths()) {
        if (!path.available()) continue;
        columns = 7;
        check(path.take(p, max_bytes, tab_width, accept, columns) == expected);
        check(columns == expected_columns);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  auto method = static_cast<WidthMethod>(data[0] & 3);
  // The upper six bits give the tab width, 0 to 63.
  auto tab_width = static_cast<uint8_t>(data[0] >> 2);
  uint32_t limit = data[1];
  std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);

  check_chunk_variants(text, tab_width);

  std::vector<Cluster> clusters = walk(text, tab_width, method);
  std::vector<uint32_t> ends = reference_ends(text, method);
  check(clusters.size() == ends.size());
  uint32_t total = 0;
  for (size_t i = 0; i < clusters.size(); i++) {
    const Cluster& c = clusters[i];
    check(c.offset + c.length == ends[i]);
    check(grapheme_width_at(text, c.offset, tab_width, method) == c.width);
    // Under wcwidth, a cluster's width is the sum of the widths of its code points.
    if (method == WidthMethod::wcwidth) {
      uint32_t sum = 0;
      for (uint32_t at = c.offset; at < c.offset + c.length;) {
        Utf8Decoded d = utf8_decode(text.data() + at, c.offset + c.length - at);
        sum += code_point_width(d.code_point, tab_width);
        at += d.length;
      }
      check(sum == c.width);
    }
    total += c.width;
  }

  check(text_width(text, tab_width, false, method) == total);

  // Empty text does not count as printable.
  bool all_printable = !text.empty();
  for (unsigned char byte : text) all_printable = all_printable && printable(byte);
  check(is_printable_ascii(text) == all_printable);
  if (all_printable) {
    // Printable ASCII is one column per byte, and the ASCII hint must not change the measure.
    check(total == text.size());
    check(text_measure(text, limit, tab_width, true, method) ==
          text_measure(text, limit, tab_width, false, method));
  }

  // The limits cover the byte taken from the input, a quarter of it, the exact total and one below
  // the total, which forces a stop before the last wide cluster.
  for (uint32_t l : {limit, limit / 4, total, total > 0 ? total - 1 : 0u}) {
    MeasureResult exclude = reference_measure(clusters, l, false, text.size());
    check(text_measure(text, l, tab_width, false, method) == exclude);
    MeasureResult zero{};
    // With a limit of zero, the limit variant measures nothing in either crossing mode.
    check(text_measure_limit(text, l, tab_width, false, Crossing::exclude, method) ==
          (l == 0 ? zero : exclude));
    check(text_measure_limit(text, l, tab_width, false, Crossing::include, method) ==
          (l == 0 ? zero : reference_measure(clusters, l, true, text.size())));
  }

  std::vector<GraphemeSpan> spans;
  check(scan_grapheme_spans(text, tab_width, false, method, spans).has_value());
  std::vector<GraphemeSpan> expected;
  uint32_t column = 0;
  for (const Cluster& c : clusters) {
    // A span is expected only for a cluster that is not a single printable byte, with the column
    // it starts at; in "a\tb" only the tab gets one, at column 1.
    if (c.length != 1 || !printable(static_cast<unsigned char>(text[c.offset]))) {
      expected.push_back({c.offset, c.length, c.width, column});
    }
    column += c.width;
  }
  check(spans == expected);
  return 0;
}
