#pragma once
// What views remember about one chunk of a text buffer: its grapheme spans
// (for drawing) and its word-wrap breaks, each with the tab width and width
// method it was measured under, so a change of either measures again. The
// cache hangs on the chunk's segment and lives in the buffer's node arena,
// which frees it with the rope; nothing here is freed one by one.

#include <cstdint>
#include <span>
#include <string_view>

#include "base/result.h"
#include "tui/text/text_buffer.h"
#include "tui/text/wrap_breaks.h"

namespace zox {

struct ChunkCache {
  const GraphemeSpan* spans = nullptr;
  uint32_t span_count = 0;
  uint8_t span_tab_width = 0;
  WidthMethod span_method = WidthMethod::unicode;
  bool has_spans = false;

  const WrapBreak* breaks = nullptr;
  uint32_t break_count = 0;
  uint8_t break_tab_width = 0;
  WidthMethod break_method = WidthMethod::unicode;
  bool has_breaks = false;
  ChunkBreaks classes;  // of the cached breaks
};

// Non-ASCII chunks of this many bytes keep their breaks; smaller ones are
// cheaper to scan again than to store, and larger ones are rare enough.
inline constexpr uint32_t kBreakCacheMinBytes = 1024;
inline constexpr uint32_t kBreakCacheMaxBytes = 65536;

// The grapheme spans of a chunk that is not printable ASCII, measured under
// the buffer's current tab width and width method; computed and stored on
// first use. OutOfMemory when the spans or the cache cannot be allocated.
[[nodiscard]] Result<std::span<const GraphemeSpan>> chunk_grapheme_spans(TextBuffer& buffer,
                                                                         TextSegment& segment);

// The word-wrap breaks of a chunk. `scratch` holds them when they are not
// cached (the span then points into it, valid until its next use).
[[nodiscard]] Result<std::span<const WrapBreak>> chunk_wrap_breaks(TextBuffer& buffer,
                                                                   TextSegment& segment,
                                                                   std::vector<WrapBreak>& scratch,
                                                                   ChunkBreaks& classes);

}  // namespace zox
