/*
 * Implements the segment rope: a binary tree whose leaves each hold one TextSegment and whose
 * inner nodes cache the metrics of their subtree and of their left child. Nodes are built from the
 * rope's memory resource, and nothing here frees a node. Index lookups descend by left segment
 * counts, joins rebalance by weight, and the marker index keeps one list per marker kind, which an
 * in-order walk rebuilds and stamps with the rope version.
 */
#include "tui/text/rope.h"

#include <algorithm>
#include <new>

namespace zox {
namespace {

RopeInner* inner(RopeNode* node) { return static_cast<RopeInner*>(node); }
const RopeInner* inner(const RopeNode* node) { return static_cast<const RopeInner*>(node); }
const RopeLeaf* leaf(const RopeNode* node) { return static_cast<const RopeLeaf*>(node); }

template <typename T>
Result<T*> make_node(std::pmr::memory_resource* nodes) {
  try {
    // Constructs the node in memory taken from the resource. A bad_alloc from allocate becomes an
    // OutOfMemory result instead of escaping.
    return new (nodes->allocate(sizeof(T), alignof(T))) T();
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

SegmentMetrics combine(const SegmentMetrics& a, const SegmentMetrics& b) {
  return {a.width + b.width,
          a.byte_count + b.byte_count,
          a.line_start_count + b.line_start_count,
          a.line_break_count + b.line_break_count,
          std::max(a.max_line_width, b.max_line_width),
          a.all_printable_ascii && b.all_printable_ascii,
          a.has_tab || b.has_tab};
}

RopeMetrics combine(const RopeMetrics& a, const RopeMetrics& b) {
  return {a.segment_count + b.segment_count, std::max(a.depth, b.depth) + 1,
          combine(a.segments, b.segments), a.line_break_markers + b.line_break_markers,
          a.line_start_markers + b.line_start_markers};
}

// In-order walk over the non-empty leaves; visit returns false to stop.
template <typename Visit>
bool walk_leaves(RopeNode* node, Visit& visit) {
  if (node->is_leaf) {
    RopeLeaf* l = static_cast<RopeLeaf*>(node);
    // An empty leaf counts as visited and keeps the walk going. The && below skips the right
    // subtree once the left one returns false.
    return l->is_empty || visit(l->segment);
  }
  return walk_leaves(inner(node)->left, visit) && walk_leaves(inner(node)->right, visit);
}

}  // namespace

SegmentMetrics segment_metrics(const TextSegment& segment) {
  switch (segment.kind) {
    case SegmentKind::chunk:
      return {segment.width, segment.byte_end - segment.byte_start, 0, 0, segment.width,
              segment.printable_ascii(), segment.has_tab()};
    case SegmentKind::line_break:
      return {0, 0, 0, 1, 0, true, false};
    case SegmentKind::line_start:
      return {0, 0, 1, 0, 0, true, false};
  }
  return {};
}

RopeMetrics rope_node_metrics(const RopeNode* node) {
  if (!node->is_leaf) return inner(node)->metrics;
  const RopeLeaf* l = leaf(node);
  if (l->is_empty) return {0, 1, SegmentMetrics{0, 0, 0, 0, 0, false, false}, 0, 0};
  return {1, 1, segment_metrics(l->segment), l->segment.kind == SegmentKind::line_break ? 1u : 0u,
          l->segment.kind == SegmentKind::line_start ? 1u : 0u};
}

Result<RopeNode*> rope_leaf_new(std::pmr::memory_resource* nodes, const TextSegment& segment) {
  RopeLeaf* l = TRY(make_node<RopeLeaf>(nodes));
  l->is_leaf = true;
  l->segment = segment;
  return l;
}

Result<void> rope_init(Rope& rope) {
  RopeLeaf* empty = TRY(make_node<RopeLeaf>(rope.nodes));
  empty->is_leaf = true;
  empty->is_empty = true;
  rope.empty_leaf = empty;
  rope.root = empty;
  return rope_ensure_line_start(rope);
}

Result<RopeNode*> rope_concat(std::pmr::memory_resource* nodes, RopeNode* left, RopeNode* right) {
  RopeInner* node = TRY(make_node<RopeInner>(nodes));
  node->is_leaf = false;
  node->left = left;
  node->right = right;
  node->left_metrics = rope_node_metrics(left);
  node->metrics = combine(node->left_metrics, rope_node_metrics(right));
  return node;
}

Result<RopeNode*> rope_join(RopeNode* left, RopeNode* right, std::pmr::memory_resource* nodes) {
  const RopeMetrics lm = rope_node_metrics(left);
  const RopeMetrics rm = rope_node_metrics(right);
  // Joining with an empty side returns the other tree unchanged, which is how the shared empty
  // leaf drops out after a split.
  if (lm.segment_count == 0) return right;
  if (rm.segment_count == 0) return left;
  // Weights in 64 bits: the three-quarter test must not wrap for long texts.
  const uint64_t wl = lm.weight();
  const uint64_t wr = rm.weight();
  const uint64_t total = wl + wr;
  // A plain new parent is made when neither side exceeds three quarters of the total. Weights 30
  // and 10 give a limit of 30 and are concatenated; 31 and 9 fail the test and descend into the
  // left tree.
  if (total != 0 && wl <= total * 3 / 4 && wr <= total * 3 / 4) return rope_concat(nodes, left, right);
  if (wl > 3 * wr) {
    if (left->is_leaf) return rope_concat(nodes, left, right);
    // The left tree's right child is joined with the right tree and its left child is kept, which
    // moves weight toward the lighter side. A leaf cannot be opened, so it is concatenated as it
    // is.
    RopeNode* joined = TRY(rope_join(inner(left)->right, right, nodes));
    return rope_concat(nodes, inner(left)->left, joined);
  }
  if (right->is_leaf) return rope_concat(nodes, left, right);
  RopeNode* joined = TRY(rope_join(left, inner(right)->left, nodes));
  return rope_concat(nodes, joined, inner(right)->right);
}

Result<std::pair<RopeNode*, RopeNode*>> rope_split(RopeNode* node, uint32_t index,
                                                   std::pmr::memory_resource* nodes,
                                                   RopeNode* empty_leaf) {
  if (node->is_leaf) {
    // A leaf holds one segment, so index 0 puts it wholly on the right and any other index puts it
    // wholly on the left, with the shared empty leaf on the other side.
    if (index == 0) return std::pair{empty_leaf, node};
    return std::pair{node, empty_leaf};
  }
  RopeInner* n = inner(node);
  const uint32_t k = n->left_metrics.segment_count;
  if (index < k) {
    auto [a, b] = TRY(rope_split(n->left, index, nodes, empty_leaf));
    return std::pair{a, TRY(rope_join(b, n->right, nodes))};
  }
  if (index == k) return std::pair{n->left, n->right};
  auto [a, b] = TRY(rope_split(n->right, index - k, nodes, empty_leaf));
  return std::pair{TRY(rope_join(n->left, a, nodes)), b};
}

Result<RopeNode*> rope_build_balanced(std::span<RopeNode* const> leaves,
                                      std::pmr::memory_resource* nodes) {
  if (leaves.empty()) return fail(Error::OutOfMemory);
  if (leaves.size() == 1) return leaves[0];
  if (leaves.size() == 2) return rope_concat(nodes, leaves[0], leaves[1]);
  // On odd sizes the left half is the smaller one: 5 leaves split into 2 and 3.
  const size_t half = leaves.size() / 2;
  RopeNode* left = TRY(rope_build_balanced(leaves.first(half), nodes));
  RopeNode* right = TRY(rope_build_balanced(leaves.subspan(half), nodes));
  return rope_concat(nodes, left, right);
}

Result<void> rope_ensure_line_start(Rope& rope) {
  // Index 0 is the first segment in order. When it is already a line_start nothing is added, so
  // repeated calls leave a single marker.
  if (rope_segment_count(rope) > 0) {
    const TextSegment* first = rope_segment_at(rope, 0);
    if (first && first->kind == SegmentKind::line_start) return {};
  }
  RopeNode* start = TRY(rope_leaf_new(rope.nodes, make_marker(SegmentKind::line_start)));
  rope.root = TRY(rope_join(start, rope.root, rope.nodes));
  // The version is bumped because every segment index has shifted by one.
  ++rope.version;
  return {};
}

uint32_t rope_segment_count(const Rope& rope) { return rope_node_metrics(rope.root).segment_count; }

TextSegment* rope_segment_at(const Rope& rope, uint32_t index) {
  RopeNode* node = rope.root;
  while (!node->is_leaf) {
    RopeInner* n = inner(node);
    if (index < n->left_metrics.segment_count) {
      node = n->left;
    } else {
      index -= n->left_metrics.segment_count;
      node = n->right;
    }
  }
  RopeLeaf* l = static_cast<RopeLeaf*>(node);
  // A nonzero remainder at a leaf means the index was at or past the segment count, and the empty
  // leaf has no segment to return.
  if (l->is_empty || index != 0) return nullptr;
  return &l->segment;
}

uint32_t rope_total_weight(const Rope& rope) { return rope_node_metrics(rope.root).weight(); }

Result<void> rope_marker_index_rebuild(Rope& rope) {
  for (auto& list : rope.markers.lists)
    if (list) list->clear();
  struct State {
    MarkerIndex& index;
    uint32_t segment_index = 0;
    uint32_t weight_offset = 0;
    bool failed = false;
  } state{rope.markers};
  auto visit = [&state](const TextSegment& segment) {
    if (segment.kind == SegmentKind::chunk) {
      // Chunks advance the weight by their width, and a line break adds 1 after its position is
      // recorded. For line_start, a width-5 chunk and a break, the break is recorded at 5 and the
      // next line_start at 6.
      state.weight_offset += segment.width;
    } else {
      auto& list = state.index.lists[static_cast<uint8_t>(segment.kind)];
      try {
        if (!list) list.emplace(state.index.allocator);
        list->push_back({state.segment_index, state.weight_offset});
      } catch (const std::bad_alloc&) {
        state.failed = true;
        return false;
      }
      if (segment.kind == SegmentKind::line_break) state.weight_offset += 1;
    }
    ++state.segment_index;
    return true;
  };
  walk_leaves(rope.root, visit);
  if (state.failed) return fail(Error::OutOfMemory);
  rope.marker_version = rope.version;
  return {};
}

uint32_t rope_line_width(Rope& rope, uint32_t line) {
  const MarkerPosition* start = rope_line_start(rope, line);
  if (!start) return 0;
  if (line + 1 < rope_line_count(rope)) {
    const MarkerPosition* next = rope_line_start(rope, line + 1);
    if (!next || next->weight_offset <= start->weight_offset) return 0;
    // The next line starts one past the break that ends this one, so the break is subtracted: with
    // starts at 0 and 6, the width is 5.
    return next->weight_offset - start->weight_offset - 1;
  }
  return rope_total_weight(rope) - start->weight_offset;
}

Result<void> rope_walk(const Rope& rope, void* context, RopeVisitor visitor) {
  uint32_t index = 0;
  Error error = Error::None;
  auto visit = [&](TextSegment& segment) {
    // index counts each segment passed to the visitor, in order. Empty leaves are not passed and
    // take no index.
    const RopeVisitResult result = visitor(context, segment, index++);
    if (result.error != Error::None) {
      error = result.error;
      return false;
    }
    return result.keep_going;
  };
  walk_leaves(rope.root, visit);
  if (error != Error::None) return fail(error);
  return {};
}

}  // namespace zox
