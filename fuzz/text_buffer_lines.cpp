// deps: zox_text zox_base
// Feeds arbitrary bytes to a text buffer and checks the lines it finds
// against a plain byte-by-byte split at LF, CR and CR LF: the same number of
// lines, the same widths, the widest line, the line walk and the measures
// cached in every rope node.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory_resource>
#include <string_view>
#include <vector>

#include "tui/text/text_buffer.h"
#include "tui/text/width.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// Rebuilds each inner node's measures from its children, bottom up, and aborts where a cached
// value disagrees. Leaves are taken as rope_node_metrics gives them. The node's own cached metrics
// are returned, so each parent compares its stored left_metrics and sums against what its child
// actually holds.
zox::RopeMetrics recount(const zox::RopeNode* node) {
  if (node->is_leaf) return zox::rope_node_metrics(node);
  const auto* inner = static_cast<const zox::RopeInner*>(node);
  const zox::RopeMetrics left = recount(inner->left);
  const zox::RopeMetrics right = recount(inner->right);
  check(inner->left_metrics == left);
  const zox::RopeMetrics& all = inner->metrics;
  check(all.segment_count == left.segment_count + right.segment_count);
  check(all.depth == std::max(left.depth, right.depth) + 1);
  check(all.segments.width == left.segments.width + right.segments.width);
  check(all.segments.byte_count == left.segments.byte_count + right.segments.byte_count);
  check(all.segments.max_line_width ==
        std::max(left.segments.max_line_width, right.segments.max_line_width));
  check(all.line_break_markers == left.line_break_markers + right.line_break_markers);
  check(all.line_start_markers == left.line_start_markers + right.line_start_markers);
  return all;
}

// Collects the widths that the line callback reports, in order. It reaches the callback through
// the void* context.
struct Walk {
  std::vector<uint32_t> widths;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks one of the four width methods; every byte after it is text.
  const auto method = static_cast<zox::WidthMethod>(data[0] % 4);
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  std::vector<uint32_t> expected;
  uint32_t content_bytes = 0;
  size_t start = 0;
  // Closes the line from `start` to `end`, leaving the break bytes out, so `content_bytes` counts
  // only line content, as the root's segment byte count does. An empty line gets width 0 without a
  // call to text_width.
  auto end_line = [&](size_t end) {
    const std::string_view line = text.substr(start, end - start);
    content_bytes += static_cast<uint32_t>(line.size());
    expected.push_back(line.empty() ? 0
                                    : zox::text_width(line, zox::kTextBufferTabWidth,
                                                      zox::is_printable_ascii(line), method));
  };
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    end_line(i);
    // CR LF is one break: "a\r\nb" gives lines "a" and "b", while "a\r\rb" gives "a", "" and "b".
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  // The last line is always closed, so empty text gives one line of width 0 and a trailing break
  // gives a trailing empty line. `expected` is therefore never empty, and max_element below has an
  // element to return.
  end_line(text.size());

  zox::GraphemePool graphemes;
  zox::LinkPool links;
  zox::TextBufferPtr buffer(
      zox::text_buffer_create(std::pmr::new_delete_resource(), graphemes, links, method).value());
  check(zox::text_buffer_set_text(*buffer, text).has_value());

  zox::Rope& rope = buffer->rope;
  check(zox::rope_line_count(rope) == expected.size());
  for (uint32_t line = 0; line < expected.size(); ++line)
    check(zox::rope_line_width(rope, line) == expected[line]);
  check(zox::text_buffer_max_line_width(*buffer) ==
        *std::max_element(expected.begin(), expected.end()));
  const zox::RopeMetrics root = recount(rope.root);
  check(root.segments.byte_count == content_bytes);
  // Every line, the first included, must carry exactly one line-start marker.
  check(root.line_start_markers == expected.size());

  Walk walk;
  // The segment callback does nothing. The line callback checks that line indices arrive as 0, 1,
  // 2 and so on.
  zox::rope_walk_lines(
      *buffer, &walk, [](void*, uint32_t, zox::TextSegment&, uint32_t) {},
      [](void* raw, const zox::LineInfo& line) {
        auto& w = *static_cast<Walk*>(raw);
        check(line.line_index == w.widths.size());
        w.widths.push_back(line.width);
      });
  check(walk.widths == expected);
  return 0;
}
