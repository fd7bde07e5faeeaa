/*
 * Checks the text buffer and the rope against hand-worked tables, the line index, the registry
 * limits, the size limit, dirty flags and line walking. CountingResource fails one chosen
 * allocation, so tests can fail every allocation in turn and check that nothing leaks and that the
 * buffer falls back to one empty line. recount rebuilds every inner node's measures from its
 * leaves and compares them with the cached ones after random splits and joins. One test compares
 * line counts and widths with wc and awk on license files found on the system.
 */
#include "tui/text/text_buffer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace zox {
namespace {

// Counts what is outstanding and fails the allocation numbered fail_at.
class CountingResource : public std::pmr::memory_resource {
 public:
  // -1 never matches, because allocations starts at 0 and only grows, so no allocation fails.
  long fail_at = -1;
  long allocations = 0;
  long outstanding = 0;

 private:
  void* do_allocate(size_t bytes, size_t align) override {
    // The attempt is counted before the throw, so fail_at numbers every attempt, while outstanding
    // counts only the blocks actually handed out.
    if (allocations++ == fail_at) throw std::bad_alloc();
    ++outstanding;
    return std::pmr::new_delete_resource()->allocate(bytes, align);
  }
  void do_deallocate(void* p, size_t bytes, size_t align) override {
    --outstanding;
    std::pmr::new_delete_resource()->deallocate(p, bytes, align);
  }
  // Two resources compare equal only when they are the same object.
  bool do_is_equal(const memory_resource& other) const noexcept override { return this == &other; }
};

class TextBufferTest : public ::testing::Test {
 protected:
  TextBufferPtr make() {
    return TextBufferPtr(
        text_buffer_create(std::pmr::new_delete_resource(), graphemes, links, WidthMethod::unicode)
            .value());
  }
  static std::vector<uint32_t> widths(TextBuffer& buffer) {
    std::vector<uint32_t> result;
    for (uint32_t line = 0; line < rope_line_count(buffer.rope); ++line)
      result.push_back(rope_line_width(buffer.rope, line));
    return result;
  }
  // The enum values index the string: chunk 0 gives 'c', line_break 1 gives 'b', line_start 2
  // gives 's'.
  static std::string kinds(const Rope& rope) {
    std::string result;
    for (uint32_t i = 0; i < rope_segment_count(rope); ++i)
      result += "cbs"[static_cast<int>(rope_segment_at(rope, i)->kind)];
    return result;
  }
  GraphemePool graphemes;
  LinkPool links;
};

TEST_F(TextBufferTest, LineEndingsByTable) {
  struct Case {
    std::string text;
    std::vector<uint32_t> widths;
    std::string kinds;  // s line_start, c chunk, b line_break
  };
  // "\n\r" is two breaks and "\r\r\n" is a lone CR then a CR LF, so only CR directly before LF
  // pairs. In the first block case the CR is byte 15, the last of the first 16-byte block, and the
  // LF starts the next block. In the second the CR opens the second block. The 40-byte line runs
  // two full blocks and an 8-byte scalar tail.
  const Case cases[] = {
      {"", {0}, "s"},
      {"a", {1}, "sc"},
      {"a\n", {1, 0}, "scbs"},
      {"a\nb", {1, 1}, "scbsc"},
      {"\n\r", {0, 0, 0}, "sbsbs"},
      {"\r\n", {0, 0}, "sbs"},
      {"ab\rcde", {2, 3}, "scbsc"},
      {"ab\r\ncde\n", {2, 3, 0}, "scbscbs"},
      {"\r\r\n", {0, 0, 0}, "sbsbs"},
      {"x\n\ny", {1, 0, 1}, "scbsbsc"},
      // A CR that ends a 16-byte block and the LF that starts the next.
      {std::string(15, 'x') + "\r\n" + "yy", {15, 2}, "scbsc"},
      {std::string(16, 'x') + "\r" + std::string(15, 'y') + "\n", {16, 15, 0}, "scbscbs"},
      {std::string(40, 'z'), {40}, "sc"},
  };
  // One buffer takes every case in turn, so each set_text must fully replace the previous text.
  auto buffer = make();
  for (const Case& c : cases) {
    ASSERT_TRUE(text_buffer_set_text(*buffer, c.text));
    EXPECT_EQ(widths(*buffer), c.widths) << c.text;
    EXPECT_EQ(kinds(buffer->rope), c.kinds) << c.text;
  }
}

TEST_F(TextBufferTest, EmptyTextIsOneEmptyLine) {
  auto buffer = make();
  // Pass 0 checks the fresh buffer from rope_init, and pass 1 the buffer after set_text("").
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_EQ(rope_line_count(buffer->rope), 1u);
    EXPECT_EQ(rope_total_weight(buffer->rope), 0u);
    EXPECT_EQ(text_buffer_max_line_width(*buffer), 0u);
    ASSERT_TRUE(text_buffer_set_text(*buffer, ""));
  }
}

TEST_F(TextBufferTest, LineStartsAndWidths) {
  auto buffer = make();
  const std::string text = "ab\ncde";
  ASSERT_TRUE(text_buffer_set_text(*buffer, text));
  EXPECT_EQ(rope_line_start(buffer->rope, 0)->weight_offset, 0u);
  EXPECT_EQ(rope_line_start(buffer->rope, 1)->weight_offset, 3u);
  EXPECT_EQ(rope_line_start(buffer->rope, 1)->segment_index, 3u);
  EXPECT_EQ(rope_line_start(buffer->rope, 2), nullptr);
  EXPECT_EQ(rope_line_width(buffer->rope, 0), 2u);
  EXPECT_EQ(rope_line_width(buffer->rope, 1), 3u);
  EXPECT_EQ(rope_line_width(buffer->rope, 2), 0u);
  EXPECT_EQ(rope_total_weight(buffer->rope), 6u);
  EXPECT_EQ(text_buffer_max_line_width(*buffer), 3u);
  const MarkerList* breaks = rope_marker_list(buffer->rope.markers, SegmentKind::line_break);
  ASSERT_NE(breaks, nullptr);
  // The only break sits at segment 2, after the two columns of "ab".
  EXPECT_EQ(*breaks, (MarkerList{{2, 2}}));
  // The index keeps lists for the two marker kinds only, so asking for chunks gives nullptr.
  EXPECT_EQ(rope_marker_list(buffer->rope.markers, SegmentKind::chunk), nullptr);

  EXPECT_EQ(rope_segment_at(buffer->rope, rope_segment_count(buffer->rope)), nullptr);
  EXPECT_EQ(rope_segment_at(buffer->rope, 1000), nullptr);
  EXPECT_EQ(text_chunk_bytes(*rope_segment_at(buffer->rope, 4), buffer->registry), "cde");

  // A new text rebuilds the line index.
  ASSERT_TRUE(text_buffer_set_text(*buffer, "x\ny\nz\n"));
  EXPECT_EQ(rope_line_count(buffer->rope), 4u);
  EXPECT_EQ(rope_line_start(buffer->rope, 3)->weight_offset, 6u);
}

TEST_F(TextBufferTest, TabChunk) {
  auto buffer = make();
  ASSERT_TRUE(text_buffer_set_text(*buffer, "ab\tc"));
  const TextSegment* chunk = rope_segment_at(buffer->rope, 1);
  ASSERT_NE(chunk, nullptr);
  EXPECT_TRUE(chunk->has_tab());
  EXPECT_FALSE(chunk->printable_ascii());
  // a and b take columns 0 and 1, the tab moves on to column 4 under tab width 2, and c makes 5.
  EXPECT_EQ(chunk->width, 5u);
  EXPECT_TRUE(rope_node_metrics(buffer->rope.root).segments.has_tab);

  ASSERT_TRUE(text_buffer_set_text(*buffer, "abc"));
  EXPECT_TRUE(rope_segment_at(buffer->rope, 1)->printable_ascii());
  EXPECT_FALSE(rope_segment_at(buffer->rope, 1)->has_tab());
}

TEST_F(TextBufferTest, UnregisteredChunkReadsEmpty) {
  auto buffer = make();
  TextSegment segment;
  // Id 9 was never registered, so the byte range 0..3 reads as empty.
  segment.mem_id = 9;
  segment.byte_end = 3;
  EXPECT_EQ(text_chunk_bytes(segment, buffer->registry), "");
}

TEST_F(TextBufferTest, RegistryRunsOutAfter255Texts) {
  auto buffer = make();
  for (int i = 0; i < 255; ++i) ASSERT_TRUE(text_buffer_set_text(*buffer, "a\nb")) << i;
  // The 256th registration fails. Because set_text reset the rope first, the buffer then holds
  // only a lone line_start.
  EXPECT_EQ(text_buffer_set_text(*buffer, "a\nb").error(), Error::OutOfMemory);
  EXPECT_EQ(rope_line_count(buffer->rope), 1u);
  EXPECT_EQ(rope_total_weight(buffer->rope), 0u);
  EXPECT_EQ(kinds(buffer->rope), "s");
}

TEST_F(TextBufferTest, RegistryReusesTheLastFreedId) {
  MemRegistry registry(std::pmr::new_delete_resource());
  EXPECT_EQ(mem_registry_register(registry, "a").value(), 0);
  EXPECT_EQ(mem_registry_register(registry, "b").value(), 1);
  EXPECT_EQ(mem_registry_register(registry, "c").value(), 2);
  // After freeing 0 and then 2, registrations hand back 2 first and then 0, the most recently
  // freed id first.
  mem_registry_unregister(registry, 0);
  mem_registry_unregister(registry, 2);
  EXPECT_EQ(mem_registry_get(registry, 2), std::nullopt);
  EXPECT_EQ(mem_registry_get(registry, 7), std::nullopt);
  EXPECT_EQ(mem_registry_register(registry, "d").value(), 2);
  EXPECT_EQ(mem_registry_get(registry, 2), "d");
  EXPECT_EQ(mem_registry_register(registry, "e").value(), 0);
}

TEST_F(TextBufferTest, TextOf4GiBIsRefused) {
  auto buffer = make();
  const char byte = 'a';
  // Never read: the length alone is refused.
  const std::string_view huge(&byte, size_t{1} << 32);
  EXPECT_EQ(text_buffer_set_text(*buffer, huge).error(), Error::InputTooLong);
  EXPECT_EQ(rope_line_count(buffer->rope), 1u);
}

TEST_F(TextBufferTest, SetTextMarksViewsDirty) {
  auto buffer = make();
  // Three pretend views start clean, and one set_text must set all three flags.
  buffer->view_dirty.assign(3, false);
  const uint64_t version = buffer->version;
  ASSERT_TRUE(text_buffer_set_text(*buffer, "a"));
  EXPECT_GT(buffer->version, version);
  EXPECT_EQ(buffer->view_dirty, std::pmr::vector<bool>(3, true));
}

TEST_F(TextBufferTest, FailedAllocationsLeaveNothingOrOneEmptyLine) {
  const std::string text = "first line\nsecond\r\nthird\tline\n" + std::string(3000, 'x') + "\n";
  // Creation: every allocation in turn fails; nothing may stay allocated.
  for (long n = 0;; ++n) {
    CountingResource resource;
    resource.fail_at = n;
    auto made = text_buffer_create(&resource, graphemes, links, WidthMethod::unicode);
    if (made) {
      text_buffer_destroy(*made);
      EXPECT_EQ(resource.outstanding, 0);
      break;
    }
    EXPECT_EQ(made.error(), Error::OutOfMemory);
    EXPECT_EQ(resource.outstanding, 0) << n;
  }
  // Replacing the text: a failure leaves one empty line, and the buffer
  // still takes the text on the next try.
  for (long n = 0;; ++n) {
    CountingResource resource;
    TextBuffer* buffer = text_buffer_create(&resource, graphemes, links, WidthMethod::unicode).value();
    buffer->view_dirty.assign(1, false);
    // The failing allocation is counted from after creation, and fail_at is cleared again before
    // the retry so the retry can succeed.
    resource.fail_at = resource.allocations + n;
    auto set = text_buffer_set_text(*buffer, text);
    resource.fail_at = -1;
    if (!set) {
      EXPECT_EQ(set.error(), Error::OutOfMemory);
      EXPECT_EQ(kinds(buffer->rope), "s") << n;
      EXPECT_TRUE(buffer->view_dirty[0]);
      ASSERT_TRUE(text_buffer_set_text(*buffer, text));
    }
    // The text has four breaks (three LF and one CR LF), so it has five lines, the last one empty.
    EXPECT_EQ(rope_line_count(buffer->rope), 5u);
    text_buffer_destroy(buffer);
    EXPECT_EQ(resource.outstanding, 0);
    if (set) break;
  }
}

// A large text's nodes come from one block reserved for them: a handful of
// allocations instead of one per 64 KiB of nodes. (That its pages are made
// present at once depends on the kernel; the text load's benchmark counts
// the page faults.)
TEST_F(TextBufferTest, ALargeTextTakesItsNodesInOneBlock) {
  std::string text;
  // Every tenth line ends in CR LF. 100,000 breaks make 100,001 lines, the last one empty.
  for (int line = 0; line < 100'000; ++line) text += line % 10 == 9 ? "a short line\r\n" : "a short line\n";
  CountingResource resource;
  TextBuffer* buffer = text_buffer_create(&resource, graphemes, links, WidthMethod::unicode).value();
  const long allocations = resource.allocations;
  ASSERT_TRUE(text_buffer_set_text(*buffer, text));
  // The reservation in set_text covers the nodes and the leaf list, so the whole load stays within
  // four allocations.
  EXPECT_LE(resource.allocations - allocations, 4);
  EXPECT_EQ(rope_line_count(buffer->rope), 100'001u);
  text_buffer_destroy(buffer);
}

TEST_F(TextBufferTest, WalkLinesReachesEveryLineOnce) {
  struct Seen {
    std::vector<std::string> chunks;  // "line:chunk_index:bytes"
    std::vector<LineInfo> lines;
    TextBuffer* buffer;
  };
  auto on_segment = [](void* raw, uint32_t line, TextSegment& chunk, uint32_t index) {
    Seen& seen = *static_cast<Seen*>(raw);
    seen.chunks.push_back(std::to_string(line) + ":" + std::to_string(index) + ":" +
                          std::string(text_chunk_bytes(chunk, seen.buffer->registry)));
  };
  auto on_line_end = [](void* raw, const LineInfo& line) {
    static_cast<Seen*>(raw)->lines.push_back(line);
  };
  auto buffer = make();
  auto walk = [&](std::string_view text) {
    EXPECT_TRUE(text_buffer_set_text(*buffer, text));
    Seen seen{{}, {}, buffer.get()};
    rope_walk_lines(*buffer, &seen, on_segment, on_line_end);
    return seen;
  };

  Seen empty = walk("");
  ASSERT_EQ(empty.lines.size(), 1u);
  EXPECT_EQ(empty.lines[0].width, 0u);
  EXPECT_EQ(empty.lines[0].end_segment, 1u);

  Seen two = walk("ab\ncde\n");
  EXPECT_EQ(two.chunks, (std::vector<std::string>{"0:0:ab", "1:0:cde"}));
  ASSERT_EQ(two.lines.size(), 3u);
  const uint32_t expected[3][5] = {{0, 0, 2, 0, 2}, {1, 3, 3, 3, 5}, {2, 7, 0, 6, 7}};
  for (size_t i = 0; i < 3; ++i) {
    const LineInfo& line = two.lines[i];
    EXPECT_EQ((std::vector<uint32_t>{line.line_index, line.weight_offset, line.width,
                                     line.start_segment, line.end_segment}),
              std::vector<uint32_t>(expected[i], expected[i] + 5))
        << i;
    // The walk's offsets must agree with the marker index's line starts.
    EXPECT_EQ(line.weight_offset, rope_line_start(buffer->rope, line.line_index)->weight_offset);
  }
}

// Runs a program by absolute path and returns its standard output.
std::string run_output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  // When the shell cannot be started the output is empty, and the caller's parse then fails.
  if (!pipe) return out;
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
  ::pclose(pipe);
  return out;
}

TEST_F(TextBufferTest, PrintableAsciiFilesMatchWcAndAwk) {
  const char* files[] = {"GPL-3", "GPL-2", "Apache-2.0", "BSD", "GFDL-1.3", "LGPL-2.1", "MPL-2.0"};
  int checked = 0;
  for (const char* name : files) {
    const std::string path = std::string("/usr/share/common-licenses/") + name;
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    std::stringstream contents;
    contents << in.rdbuf();
    const std::string text = contents.str();
    // Only files that end in LF and hold nothing but printable ASCII and LF are used, so bytes
    // equal columns and wc -l equals the break count.
    bool printable = !text.empty() && text.back() == '\n';
    for (unsigned char c : text) printable &= c == '\n' || (c >= 0x20 && c <= 0x7E);
    if (!printable) continue;

    const uint32_t lfs = std::stoul(run_output("LC_ALL=C /usr/bin/wc -l < " + path));
    std::vector<uint32_t> expected;
    // With LC_ALL=C, awk's length counts bytes, which for these files equals the buffer's column
    // width.
    std::istringstream lengths(run_output("LC_ALL=C /usr/bin/awk '{print length($0)}' " + path));
    for (uint32_t w; lengths >> w;) expected.push_back(w);
    ASSERT_EQ(expected.size(), lfs) << name;

    auto buffer = make();
    ASSERT_TRUE(text_buffer_set_text(*buffer, text));
    // The buffer has one more line than wc counts: the empty line after the final LF, whose width
    // 0 is popped below.
    ASSERT_EQ(rope_line_count(buffer->rope), lfs + 1) << name;
    std::vector<uint32_t> actual = widths(*buffer);
    EXPECT_EQ(actual.back(), 0u) << name;
    actual.pop_back();
    EXPECT_EQ(actual, expected) << name;
    EXPECT_EQ(text_buffer_max_line_width(*buffer), *std::max_element(expected.begin(), expected.end()));
    if (std::string(name) == "GPL-3") {
      EXPECT_EQ(lfs, 674u);
    }
    ++checked;
  }
  // At least three qualifying license files must be present for the test to count.
  EXPECT_GE(checked, 3);
}

// Recomputes a subtree's measures from its leaves and compares them with
// what every inner node caches.
RopeMetrics recount(const RopeNode* node, std::vector<TextSegment>* order) {
  // A leaf's measures are taken as they are. Non-empty leaves are also collected in order so their
  // sequence can be compared.
  if (node->is_leaf) {
    const RopeLeaf* leaf = static_cast<const RopeLeaf*>(node);
    if (!leaf->is_empty && order) order->push_back(leaf->segment);
    return rope_node_metrics(node);
  }
  const RopeInner* n = static_cast<const RopeInner*>(node);
  const RopeMetrics left = recount(n->left, order);
  const RopeMetrics right = recount(n->right, order);
  // left_metrics must equal the left subtree's recount, because the cached measures serve lookups
  // without a walk.
  EXPECT_EQ(n->left_metrics, left);
  RopeMetrics all;
  all.segment_count = left.segment_count + right.segment_count;
  all.depth = std::max(left.depth, right.depth) + 1;
  all.segments.width = left.segments.width + right.segments.width;
  all.segments.byte_count = left.segments.byte_count + right.segments.byte_count;
  all.segments.line_start_count = left.segments.line_start_count + right.segments.line_start_count;
  all.segments.line_break_count = left.segments.line_break_count + right.segments.line_break_count;
  // Unlike the counts, which add, max_line_width and depth combine with max, and the flag bits
  // combine with and/or.
  all.segments.max_line_width = std::max(left.segments.max_line_width, right.segments.max_line_width);
  all.segments.all_printable_ascii = left.segments.all_printable_ascii && right.segments.all_printable_ascii;
  all.segments.has_tab = left.segments.has_tab || right.segments.has_tab;
  all.line_break_markers = left.line_break_markers + right.line_break_markers;
  all.line_start_markers = left.line_start_markers + right.line_start_markers;
  EXPECT_EQ(n->metrics, all);
  return all;
}

std::vector<uint32_t> widths_in_order(const RopeNode* root) {
  std::vector<TextSegment> order;
  recount(root, &order);
  std::vector<uint32_t> result;
  // Markers are encoded as 1000 plus their kind (1001 break, 1002 start), so one vector checks
  // both the order of kinds and every chunk's width.
  for (const TextSegment& s : order) result.push_back(s.kind == SegmentKind::chunk ? s.width : 1000 + int(s.kind));
  return result;
}

TEST(Rope, CachedMetricsEqualARecountAfterEveryJoinAndSplit) {
  std::pmr::monotonic_buffer_resource arena;
  Rope rope(&arena, std::pmr::new_delete_resource());
  ASSERT_TRUE(rope_init(rope));
  // A fixed seed makes every run draw the same leaves and cuts.
  std::mt19937 rng(11);

  auto random_leaf = [&]() {
    TextSegment segment;
    // Roll 0 makes a marker, roll 1 a zero-width chunk, and rolls 2 and 3 chunks as wide as their
    // bytes.
    const uint32_t roll = rng() % 4;
    if (roll == 0) {
      segment = make_marker(rng() % 2 ? SegmentKind::line_break : SegmentKind::line_start);
    } else {
      segment.byte_end = 1 + rng() % 50;
      segment.width = roll == 1 ? 0 : segment.byte_end;  // some zero-width chunks
      segment.flags = rng() % 3 == 0 ? kSegmentHasTab : kSegmentPrintableAscii;
    }
    return rope_leaf_new(&arena, segment).value();
  };

  std::vector<RopeNode*> leaves;
  for (int i = 0; i < 300; ++i) leaves.push_back(random_leaf());
  RopeNode* root = rope_build_balanced(leaves, &arena).value();
  std::vector<uint32_t> expected;
  for (RopeNode* leaf : leaves) {
    const TextSegment& s = static_cast<RopeLeaf*>(leaf)->segment;
    expected.push_back(s.kind == SegmentKind::chunk ? s.width : 1000 + int(s.kind));
  }
  ASSERT_EQ(widths_in_order(root), expected);
  // With 2^9 = 512 at least 300, a balanced tree has 9 inner levels, plus 1 for the leaf depth.
  EXPECT_LE(rope_node_metrics(root).depth, 10u);

  for (int round = 0; round < 400; ++round) {
    const uint32_t count = rope_node_metrics(root).segment_count;
    // Cuts up to count + 1 reach past the end, and the split must then put every segment on the
    // left.
    const uint32_t at = rng() % (count + 2);
    auto [left, right] = rope_split(root, at, &arena, rope.empty_leaf).value();
    const uint32_t cut = std::min(at, count);
    EXPECT_EQ(rope_node_metrics(left).segment_count, cut);
    recount(left, nullptr);
    recount(right, nullptr);
    // Rejoin with a new leaf between the halves, as an insertion would.
    RopeNode* extra = random_leaf();
    const TextSegment& s = static_cast<RopeLeaf*>(extra)->segment;
    expected.insert(expected.begin() + cut, s.kind == SegmentKind::chunk ? s.width : 1000 + int(s.kind));
    RopeNode* joined = rope_join(left, extra, &arena).value();
    // The new leaf is joined between the halves, matching the position where it was inserted into
    // expected.
    root = rope_join(joined, right, &arena).value();
    ASSERT_EQ(widths_in_order(root), expected) << round;
  }

  // Zero-weight sides take the right-heavy rule and terminate.
  std::vector<RopeNode*> markers;
  for (int i = 0; i < 9; ++i) markers.push_back(rope_leaf_new(&arena, make_marker(SegmentKind::line_start)).value());
  RopeNode* a = rope_build_balanced(std::span(markers).first(4), &arena).value();
  RopeNode* b = rope_build_balanced(std::span(markers).subspan(4), &arena).value();
  RopeNode* zero = rope_join(a, b, &arena).value();
  EXPECT_EQ(rope_node_metrics(zero).segment_count, 9u);
  recount(zero, nullptr);
  // Joining with the empty leaf returns the other side itself, not a new node.
  EXPECT_EQ(rope_join(rope.empty_leaf, a, &arena).value(), a);
  EXPECT_EQ(rope_join(a, rope.empty_leaf, &arena).value(), a);
  EXPECT_EQ(rope_build_balanced({}, &arena).error(), Error::OutOfMemory);

  // ensure_line_start puts one in front of a rope that lacks it, once.
  rope.root = rope_build_balanced(leaves, &arena).value();
  const uint32_t before = rope_segment_count(rope);
  ASSERT_TRUE(rope_ensure_line_start(rope));
  ASSERT_TRUE(rope_ensure_line_start(rope));
  // Whether the first random leaf was already a line_start decides whether one is added; the
  // second call must add nothing.
  const bool had = static_cast<RopeLeaf*>(leaves[0])->segment.kind == SegmentKind::line_start;
  EXPECT_EQ(rope_segment_count(rope), before + (had ? 0 : 1));
  EXPECT_EQ(rope_segment_at(rope, 0)->kind, SegmentKind::line_start);
  recount(rope.root, nullptr);
}

}  // namespace
}  // namespace zox

namespace zox {
namespace {

TEST(Rope, LineQueriesAnswerNothingWhenTheIndexCannotBeBuilt) {
  CountingResource resource;
  std::pmr::monotonic_buffer_resource arena;
  Rope rope(&arena, &resource);
  ASSERT_TRUE(rope_init(rope));
  // fail_at is set again before each query, because the previous failed rebuild used up one
  // allocation number.
  resource.fail_at = resource.allocations;
  EXPECT_EQ(rope_line_count(rope), 0u);
  resource.fail_at = resource.allocations;
  EXPECT_EQ(rope_line_start(rope, 0), nullptr);
  resource.fail_at = resource.allocations;
  EXPECT_EQ(rope_line_width(rope, 0), 0u);
  resource.fail_at = -1;
  // With failures off, the index builds and the rope's single line_start is found.
  EXPECT_EQ(rope_line_count(rope), 1u);
}

}  // namespace
}  // namespace zox
