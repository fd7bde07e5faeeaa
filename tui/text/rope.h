#pragma once
// A text as a balanced binary tree of segments: chunks of one line's text
// and markers for line starts and line breaks. Every inner node caches the
// combined measures of its subtree, so the widest line, the segment at an
// index and the start of a line are found without walking the text. Nodes
// live in the owning buffer's arena and are never freed one by one.

#include <array>
#include <cstdint>
#include <memory_resource>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/result.h"
#include "tui/text/mem_registry.h"

namespace zox {

enum class SegmentKind : uint8_t { chunk = 0, line_break = 1, line_start = 2 };

// The word-wrap cache that views hang on a chunk.
struct ChunkCache;

inline constexpr uint8_t kSegmentPrintableAscii = 1u << 0;
inline constexpr uint8_t kSegmentHasTab = 1u << 1;

struct TextSegment {
  ChunkCache* cache = nullptr;
  uint32_t byte_start = 0;
  uint32_t byte_end = 0;
  uint32_t width = 0;  // columns under the buffer's tab width and width method
  MemId mem_id = 0;
  uint8_t flags = 0;
  SegmentKind kind = SegmentKind::chunk;

  bool printable_ascii() const { return (flags & kSegmentPrintableAscii) != 0; }
  bool has_tab() const { return (flags & kSegmentHasTab) != 0; }
};

inline constexpr TextSegment make_marker(SegmentKind kind) {
  TextSegment segment;
  segment.kind = kind;
  return segment;
}

struct SegmentMetrics {
  uint32_t width = 0;
  uint32_t byte_count = 0;
  uint32_t line_start_count = 0;
  uint32_t line_break_count = 0;
  uint32_t max_line_width = 0;
  bool all_printable_ascii = true;
  bool has_tab = false;
  bool operator==(const SegmentMetrics&) const = default;
};

struct RopeMetrics {
  uint32_t segment_count = 0;
  uint32_t depth = 1;
  SegmentMetrics segments;
  uint32_t line_break_markers = 0;
  uint32_t line_start_markers = 0;

  // Weight: the positions line queries count in (a break counts one).
  uint32_t weight() const { return segments.width + segments.line_break_count; }
  bool operator==(const RopeMetrics&) const = default;
};

struct RopeNode {
  bool is_leaf;
};

struct RopeLeaf : RopeNode {
  TextSegment segment;
  bool is_empty = false;
};

struct RopeInner : RopeNode {
  RopeNode* left;
  RopeNode* right;
  RopeMetrics left_metrics;
  RopeMetrics metrics;
};

// Segment index in the rope and weight offset of a marker.
struct MarkerPosition {
  uint32_t segment_index = 0;
  uint32_t weight_offset = 0;
  bool operator==(const MarkerPosition&) const = default;
};

using MarkerList = std::pmr::vector<MarkerPosition>;

// Positions of the line_break and line_start markers, by kind.
struct MarkerIndex {
  explicit MarkerIndex(std::pmr::memory_resource* allocator) : allocator(allocator) {}
  std::array<std::optional<MarkerList>, 3> lists;
  std::pmr::memory_resource* allocator;
};

struct Rope {
  explicit Rope(std::pmr::memory_resource* node_allocator, std::pmr::memory_resource* allocator)
      : nodes(node_allocator), markers(allocator) {}

  RopeNode* root = nullptr;
  std::pmr::memory_resource* nodes;  // the buffer's node arena
  RopeNode* empty_leaf = nullptr;    // stands for an empty rope and an empty split side
  uint64_t version = 0;              // advances whenever the root is replaced
  MarkerIndex markers;
  uint64_t marker_version = ~uint64_t{0};  // rope version the index was built for
};

SegmentMetrics segment_metrics(const TextSegment& segment);
RopeMetrics rope_node_metrics(const RopeNode* node);

// Makes the empty leaf and a root holding one line_start.
[[nodiscard]] Result<void> rope_init(Rope& rope);

[[nodiscard]] Result<RopeNode*> rope_leaf_new(std::pmr::memory_resource* nodes,
                                              const TextSegment& segment);
[[nodiscard]] Result<RopeNode*> rope_concat(std::pmr::memory_resource* nodes, RopeNode* left,
                                            RopeNode* right);
// Concatenates and keeps the result balanced by weight.
[[nodiscard]] Result<RopeNode*> rope_join(RopeNode* left, RopeNode* right,
                                          std::pmr::memory_resource* nodes);
[[nodiscard]] Result<std::pair<RopeNode*, RopeNode*>> rope_split(RopeNode* node, uint32_t index,
                                                                 std::pmr::memory_resource* nodes,
                                                                 RopeNode* empty_leaf);
// n = 0 is OutOfMemory (no caller passes it).
[[nodiscard]] Result<RopeNode*> rope_build_balanced(std::span<RopeNode* const> leaves,
                                                    std::pmr::memory_resource* nodes);
// Puts a line_start first unless one is there.
[[nodiscard]] Result<void> rope_ensure_line_start(Rope& rope);

uint32_t rope_segment_count(const Rope& rope);
// The segment at an in-order index (mutable: views hang their caches on it);
// nullptr at or beyond rope_segment_count.
TextSegment* rope_segment_at(const Rope& rope, uint32_t index);

uint32_t rope_total_weight(const Rope& rope);
inline const MarkerList* rope_marker_list(const MarkerIndex& index, SegmentKind kind) {
  const auto& list = index.lists[static_cast<uint8_t>(kind)];
  return list ? &*list : nullptr;
}
[[nodiscard]] Result<void> rope_marker_index_rebuild(Rope& rope);

// The line_start positions, rebuilt first when the rope changed since;
// nullptr when the index cannot be rebuilt.
inline const MarkerList* rope_line_starts(Rope& rope) {
  if (rope.marker_version != rope.version && !rope_marker_index_rebuild(rope)) return nullptr;
  return rope_marker_list(rope.markers, SegmentKind::line_start);
}

// 0 when the marker index cannot be rebuilt.
inline uint32_t rope_line_count(Rope& rope) {
  const MarkerList* starts = rope_line_starts(rope);
  return starts ? static_cast<uint32_t>(starts->size()) : 0;
}

// The position of a line's line_start marker, or nullptr when the line is
// beyond the count. The pointer is into the index: read it before the rope
// changes. Inline, and a pointer rather than an optional, because views and
// text fields ask in inner loops and the answer is one cached lookup.
inline const MarkerPosition* rope_line_start(Rope& rope, uint32_t line) {
  const MarkerList* starts = rope_line_starts(rope);
  if (!starts || line >= starts->size()) return nullptr;
  return &(*starts)[line];
}

uint32_t rope_line_width(Rope& rope, uint32_t line);

struct RopeVisitResult {
  bool keep_going = true;
  Error error = Error::None;
};
using RopeVisitor = RopeVisitResult (*)(void* context, TextSegment& segment, uint32_t index);

// Visits every non-empty leaf in order; stops at an error (returned) or when
// the visitor clears keep_going.
[[nodiscard]] Result<void> rope_walk(const Rope& rope, void* context, RopeVisitor visitor);

}  // namespace zox
