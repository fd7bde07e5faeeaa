/*
 * Remembers, per text segment, its grapheme spans and word-wrap breaks in the buffer's node arena.
 * cache_of creates the segment's cache on first need, and arena_copy moves a computed vector into
 * the arena. Spans are cached for every chunk asked about. Breaks are cached only for non-ASCII
 * chunks of a middling size. Each entry is reused only while the buffer's tab width and width
 * method match the ones it was measured under.
 */
#include "tui/text/chunk_cache.h"

#include <algorithm>
#include <new>
#include <vector>

namespace zox {
namespace {

// Built with placement new in the arena on first call; later calls return the same cache. On
// bad_alloc segment.cache stays null, so a later call tries again.
Result<ChunkCache*> cache_of(TextBuffer& buffer, TextSegment& segment) {
  if (segment.cache) return segment.cache;
  try {
    void* memory = buffer.node_arena.allocate(sizeof(ChunkCache), alignof(ChunkCache));
    segment.cache = new (memory) ChunkCache();
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  return segment.cache;
}

// A copy of the list in the node arena, exactly as long as it.
template <typename T>
Result<const T*> arena_copy(TextBuffer& buffer, const std::vector<T>& items) {
  // An empty list gives null, which with a count of 0 still forms an empty span.
  if (items.empty()) return static_cast<const T*>(nullptr);
  try {
    void* memory = buffer.node_arena.allocate(items.size() * sizeof(T), alignof(T));
    T* copy = static_cast<T*>(memory);
    std::uninitialized_copy(items.begin(), items.end(), copy);
    return copy;
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace

Result<std::span<const GraphemeSpan>> chunk_grapheme_spans(TextBuffer& buffer,
                                                           TextSegment& segment) {
  ChunkCache* cache = TRY(cache_of(buffer, segment));
  // A stale entry is recomputed; its old arena copy stays until the arena itself is freed.
  if (!cache->has_spans || cache->span_tab_width != buffer.tab_width ||
      cache->span_method != buffer.width_method) {
    const std::string_view bytes = text_chunk_bytes(segment, buffer.registry);
    std::vector<GraphemeSpan> spans;
    TRY(scan_grapheme_spans(bytes, buffer.tab_width, segment.printable_ascii(), buffer.width_method,
                            spans));
    // The fields are written only after scanning and copying succeed, so a failure leaves the
    // entry failing the check above.
    cache->spans = TRY(arena_copy(buffer, spans));
    cache->span_count = static_cast<uint32_t>(spans.size());
    cache->span_tab_width = buffer.tab_width;
    cache->span_method = buffer.width_method;
    cache->has_spans = true;
  }
  return std::span<const GraphemeSpan>(cache->spans, cache->span_count);
}

Result<std::span<const WrapBreak>> chunk_wrap_breaks(TextBuffer& buffer, TextSegment& segment,
                                                     std::vector<WrapBreak>& scratch,
                                                     ChunkBreaks& classes) {
  const std::string_view bytes = text_chunk_bytes(segment, buffer.registry);
  // For example, a 2000-byte chunk with non-ASCII text is cached, while a 500-byte one is scanned
  // on every call.
  const bool cacheable = !segment.printable_ascii() && bytes.size() >= kBreakCacheMinBytes &&
                         bytes.size() <= kBreakCacheMaxBytes;
  if (cacheable && segment.cache && segment.cache->has_breaks &&
      segment.cache->break_tab_width == buffer.tab_width &&
      segment.cache->break_method == buffer.width_method) {
    classes = segment.cache->classes;
    return std::span<const WrapBreak>(segment.cache->breaks, segment.cache->break_count);
  }
  scratch.clear();
  classes = TRY(compute_wrap_breaks(bytes, segment.printable_ascii(), buffer.tab_width,
                                    buffer.width_method, scratch));
  if (cacheable) {
    ChunkCache* cache = TRY(cache_of(buffer, segment));
    // This returns the span over scratch rather than the arena copy; both hold the same breaks.
    cache->breaks = TRY(arena_copy(buffer, scratch));
    cache->break_count = static_cast<uint32_t>(scratch.size());
    cache->break_tab_width = buffer.tab_width;
    cache->break_method = buffer.width_method;
    cache->classes = classes;
    cache->has_breaks = true;
  }
  return std::span<const WrapBreak>(scratch);
}

}  // namespace zox
