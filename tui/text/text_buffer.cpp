/*
 * Loads a whole text into a buffer's rope and reports it back line by line. text_buffer_set_text
 * first resets the rope to a lone line_start, so any later failure leaves one empty line. It then
 * registers the bytes and reserves node memory sized from a count of the line breaks. build_leaves
 * cuts the text at LF, CR and CR LF into line_start, chunk and line_break leaves, and
 * rope_build_balanced turns them into the new root. Buffer creation and destruction pair the
 * caller's allocator with placement new and an explicit destructor call. rope_walk_lines drives
 * rope_walk with a small state machine that closes a line at each line_break and once more at the
 * end.
 */
#include "tui/text/text_buffer.h"

#include <cstring>
#include <limits>
#include <new>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zox {
namespace {

// Offset of the next CR or LF at or after pos, or n. Sixteen bytes are
// compared at a time, so long lines cost one test per block.
size_t find_line_break(const char* text, size_t pos, size_t n) {
#if defined(__SSE2__)
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  while (pos + 16 <= n) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + pos));
    // Bit i of the mask is set when byte i of the block is CR or LF; the lowest set bit is the
    // first hit. For example, a block starting "abc\n" sets bit 3 and returns pos + 3.
    const int hits =
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(block, cr), _mm_cmpeq_epi8(block, lf)));
    if (hits != 0) return pos + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(hits)));
    pos += 16;
  }
#endif
  while (pos < n && text[pos] != '\r' && text[pos] != '\n') ++pos;
  return pos;
}

// The offset just past the break that starts at `at`: CR LF is one break,
// whatever block boundary lies between the two.
size_t past_line_break(std::string_view text, size_t at) {
  // A CR followed by LF is skipped as one break, and anything else as one byte. For "a\r\nb" with
  // at = 1 the result is 3. For "\n\r" each byte is its own break, and so is a CR that ends the
  // text.
  return (text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n' ? at + 1 : at) + 1;
}

// Splits the text exactly as build_leaves does, so the count matches the line_break markers the
// build will make.
size_t count_line_breaks(std::string_view text) {
  size_t breaks = 0;
  for (size_t start = 0;;) {
    const size_t at = find_line_break(text.data(), start, text.size());
    if (at == text.size()) return breaks;
    ++breaks;
    start = past_line_break(text, at);
  }
}

// The text's segments as leaves, in order: a line_start, then per line its
// chunk (when the line is not empty) and, after every break, a line_break
// and the next line_start.
Result<void> build_leaves(TextBuffer& buffer, MemId id, std::string_view text,
                          std::pmr::vector<RopeNode*>& leaves) {
  std::pmr::memory_resource* nodes = buffer.rope.nodes;
  // Leaf allocation errors pass through TRY, and a failure to grow the vector becomes OutOfMemory
  // instead of an exception.
  auto push = [&](const TextSegment& segment) -> Result<void> {
    RopeNode* leaf = TRY(rope_leaf_new(nodes, segment));
    try {
      leaves.push_back(leaf);
    } catch (const std::bad_alloc&) {
      return fail(Error::OutOfMemory);
    }
    return {};
  };
  const TextSegment line_break = make_marker(SegmentKind::line_break);
  const TextSegment line_start = make_marker(SegmentKind::line_start);

  const size_t n = text.size();
  TRY(push(line_start));
  size_t start = 0;
  for (;;) {
    const size_t at = find_line_break(text.data(), start, n);
    if (at == n) break;
    // A break right after the previous one makes no chunk, so empty lines are only a line_start
    // and a line_break: "x\n\ny" gives s c b s b s c.
    if (at > start) {
      TRY(push(text_chunk_init(buffer, id, static_cast<uint32_t>(start), static_cast<uint32_t>(at))));
    }
    TRY(push(line_break));
    TRY(push(line_start));
    start = past_line_break(text, at);
  }
  // The last line has no break of its own. When the text ends in a break, the final line_start
  // stays alone and stands for an empty last line.
  if (start < n) {
    TRY(push(text_chunk_init(buffer, id, static_cast<uint32_t>(start), static_cast<uint32_t>(n))));
  }
  return {};
}

}  // namespace

// The rope is handed the node arena's address. The arena is declared before the rope, so it is
// built first and destroyed after it.
TextBuffer::TextBuffer(std::pmr::memory_resource* allocator, GraphemePool& graphemes,
                       LinkPool& links, WidthMethod method)
    : view_dirty(allocator),
      node_arena(allocator),
      allocator(allocator),
      rope(&node_arena, allocator),
      grapheme_pool(&graphemes),
      link_pool(&links),
      registry(allocator),
      free_view_ids(allocator),
      width_method(method) {}

Result<TextBuffer*> text_buffer_create(std::pmr::memory_resource* allocator, GraphemePool& graphemes,
                                       LinkPool& links, WidthMethod method) {
  void* memory = nullptr;
  try {
    memory = allocator->allocate(sizeof(TextBuffer), alignof(TextBuffer));
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  TextBuffer* buffer = new (memory) TextBuffer(allocator, graphemes, links, method);
  // When rope_init fails, the half-made buffer is destroyed and its memory returned, so nothing
  // stays allocated.
  if (auto made = rope_init(buffer->rope); !made) {
    text_buffer_destroy(buffer);
    return fail(made.error());
  }
  return buffer;
}

void text_buffer_destroy(TextBuffer* buffer) {
  if (!buffer) return;
  // The allocator is read out before the destructor runs, because the member is gone afterwards.
  std::pmr::memory_resource* allocator = buffer->allocator;
  buffer->~TextBuffer();  // releases the node arena with every node in it
  allocator->deallocate(buffer, sizeof(TextBuffer), alignof(TextBuffer));
}

void text_buffer_mark_dirty(TextBuffer& buffer) {
  ++buffer.version;
  std::fill(buffer.view_dirty.begin(), buffer.view_dirty.end(), true);
}

uint32_t text_buffer_max_line_width(const TextBuffer& buffer) {
  // The widest line comes from the root's cached measures, without walking the text.
  return rope_node_metrics(buffer.rope.root).segments.max_line_width;
}

TextSegment text_chunk_init(const TextBuffer& buffer, MemId mem_id, uint32_t byte_start,
                            uint32_t byte_end) {
  TextSegment segment;
  segment.kind = SegmentKind::chunk;
  segment.mem_id = mem_id;
  segment.byte_start = byte_start;
  segment.byte_end = byte_end;
  const std::string_view bytes = text_chunk_bytes(segment, buffer.registry);
  // Only a chunk that is not printable ASCII is searched for a tab. In the tests "ab\tc" is not
  // printable, has has_tab set, and is 5 columns wide under tab width 2.
  const bool printable = is_printable_ascii(bytes);
  if (printable) {
    segment.flags |= kSegmentPrintableAscii;
  } else if (bytes.find('\t') != std::string_view::npos) {
    segment.flags |= kSegmentHasTab;
  }
  segment.width = text_width(bytes, buffer.tab_width, printable, buffer.width_method);
  return segment;
}

std::string_view text_chunk_bytes(const TextSegment& segment, const MemRegistry& registry) {
  const std::optional<std::string_view> bytes = mem_registry_get(registry, segment.mem_id);
  // An unknown id, an end past the registered bytes, or a start after the end all read as empty,
  // so a stale segment never indexes out of range.
  if (!bytes || segment.byte_end > bytes->size() || segment.byte_start > segment.byte_end) return {};
  return bytes->substr(segment.byte_start, segment.byte_end - segment.byte_start);
}

Result<void> text_buffer_set_text(TextBuffer& buffer, std::string_view bytes) {
  Rope& rope = buffer.rope;
  // The root is reset before anything can fail, so every early return below leaves one empty line,
  // and the views are marked dirty for that reset.
  rope.root = rope.empty_leaf;
  TRY(rope_ensure_line_start(rope));  // advances the version once for the reset
  text_buffer_mark_dirty(buffer);

  // The length is checked after the reset, so a refused text also leaves one empty line; the bytes
  // are never read.
  if (bytes.size() > std::numeric_limits<uint32_t>::max()) return fail(Error::InputTooLong);
  const MemId id = TRY(mem_registry_register(buffer.registry, bytes));
  // An empty text is already represented by the reset rope; only the version and the dirty flags
  // move again.
  if (bytes.empty()) {
    text_buffer_mark_dirty(buffer);
    return {};
  }

  // Every leaf and inner node the build makes, counted first: the list and
  // the nodes each take one allocation instead of growing step by step.
  const size_t most_leaves = 3 * count_line_breaks(bytes) + 2;
  // Each break yields at most chunk, line_break and line_start, and the first line_start plus a
  // final chunk add 2. For example, "x\ny" has 1 break and at most 5 leaves, and it makes exactly
  // s c b s c.
  auto room = [](size_t size) { return (size + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1); };
  // Each size is rounded up to max_align_t (a 40-byte node with 16-byte alignment takes 48). One
  // inner node per leaf covers the n - 1 inner nodes of a tree over n leaves.
  TRY(buffer.node_arena.reserve(most_leaves * (room(sizeof(RopeLeaf)) + room(sizeof(RopeInner)))));
  std::pmr::vector<RopeNode*> leaves(buffer.allocator);
  try {
    leaves.reserve(most_leaves);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  TRY(build_leaves(buffer, id, bytes, leaves));
  RopeNode* root = TRY(rope_build_balanced(leaves, rope.nodes));
  // The root is replaced only after the whole tree is built. Advancing the version makes
  // rope_line_starts rebuild the marker index on its next query.
  rope.root = root;
  ++rope.version;
  text_buffer_mark_dirty(buffer);
  return {};
}

void rope_walk_lines(TextBuffer& buffer, void* context, LineSegmentFn on_segment,
                     LineEndFn on_line_end) {
  // A rope with no segments produces no callbacks at all.
  if (rope_segment_count(buffer.rope) == 0) return;
  struct State {
    void* context;
    LineSegmentFn on_segment;
    LineEndFn on_line_end;
    uint32_t line_index = 0;
    uint32_t line_offset = 0;
    uint32_t line_first_segment = 0;
    uint32_t seen = 0;
    uint32_t line_width = 0;
    uint32_t chunk_index = 0;
  } state{context, on_segment, on_line_end};

  // The lambda captures nothing, so it converts to the plain function pointer that rope_walk
  // takes, and its state comes in through the context.
  auto visit = [](void* raw, TextSegment& segment, uint32_t index) -> RopeVisitResult {
    State& s = *static_cast<State*>(raw);
    if (segment.kind == SegmentKind::chunk) {
      s.on_segment(s.context, s.line_index, segment, s.chunk_index++);
      s.line_width += segment.width;
    } else if (segment.kind == SegmentKind::line_break) {
      // The line ends at its line_break's index, and chunk_index restarts at 0 for the next line.
      s.on_line_end(s.context, {s.line_index, s.line_offset, s.line_width, s.line_first_segment, index});
      ++s.line_index;
      s.line_offset += s.line_width + 1;
      s.line_first_segment = index + 1;
      s.line_width = 0;
      s.chunk_index = 0;
    }
    // The count covers markers too, so by the end it equals the number of segments visited, which
    // is the end_segment of the last line.
    ++s.seen;
    return {};
  };
  (void)rope_walk(buffer.rope, &state, visit);
  if (state.line_index != 0 || state.line_first_segment < state.seen) {
    state.on_line_end(state.context, {state.line_index, state.line_offset, state.line_width,
                                      state.line_first_segment, state.seen});
  }
}

}  // namespace zox
