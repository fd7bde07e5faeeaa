#pragma once
// A text held for display. The whole text is replaced at once; the buffer
// splits it into lines at LF, CR and CR LF, measures each line once under its
// width method and tab width, and keeps the result in a rope whose cached
// measures answer the widest line and line starts without a walk. The text's
// bytes are referenced, not copied. Views (wrapping, drawing) keep one dirty
// flag each here, which every change sets. One thread; nothing is locked.

#include <cstdint>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "tui/text/grapheme_pool.h"
#include "tui/text/link_pool.h"
#include "tui/text/mem_registry.h"
#include "tui/text/node_arena.h"
#include "tui/text/rope.h"
#include "tui/text/width.h"

namespace zox {

inline constexpr uint8_t kTextBufferTabWidth = 2;

struct TextBuffer {
  TextBuffer(std::pmr::memory_resource* allocator, GraphemePool& graphemes, LinkPool& links,
             WidthMethod method);

  std::pmr::vector<bool> view_dirty;  // indexed by view id
  // Every rope node and every chunk cache of the views; released only with
  // the buffer, so replacing the text leaves the old tree here.
  NodeArena node_arena;
  std::pmr::memory_resource* allocator;
  Rope rope;
  GraphemePool* grapheme_pool;
  LinkPool* link_pool;
  MemRegistry registry;
  std::pmr::vector<uint32_t> free_view_ids;
  uint64_t version = 0;
  uint32_t next_view_id = 0;
  // Set by the owner after text_buffer_set_text; absent colours draw as
  // opaque white on transparent.
  std::optional<uint32_t> default_attributes;
  std::optional<uint64_t> default_fg;
  std::optional<uint64_t> default_bg;
  WidthMethod width_method;
  uint8_t tab_width = kTextBufferTabWidth;
};

// A buffer holding one empty line. Nothing stays allocated on failure.
[[nodiscard]] Result<TextBuffer*> text_buffer_create(std::pmr::memory_resource* allocator,
                                                     GraphemePool& graphemes, LinkPool& links,
                                                     WidthMethod method);

// Views must be destroyed first.
void text_buffer_destroy(TextBuffer* buffer);

struct TextBufferDeleter {
  void operator()(TextBuffer* buffer) const { text_buffer_destroy(buffer); }
};
using TextBufferPtr = std::unique_ptr<TextBuffer, TextBufferDeleter>;

// Replaces the whole text. The bytes must stay valid and unchanged until the
// next call or the buffer's destruction. On failure the buffer holds one
// empty line; every call registers the bytes under a new id, and after 255
// registrations in all it fails with OutOfMemory. A text of 4 GiB or more is
// refused with InputTooLong (segment offsets are 32-bit).
[[nodiscard]] Result<void> text_buffer_set_text(TextBuffer& buffer, std::string_view bytes);

// Advances the version and marks every view dirty.
void text_buffer_mark_dirty(TextBuffer& buffer);

uint32_t text_buffer_max_line_width(const TextBuffer& buffer);

// A chunk over registered bytes [byte_start, byte_end), measured under the
// buffer's tab width and width method.
TextSegment text_chunk_init(const TextBuffer& buffer, MemId mem_id, uint32_t byte_start,
                            uint32_t byte_end);

// A chunk's bytes; empty when its memory id is not registered.
std::string_view text_chunk_bytes(const TextSegment& segment, const MemRegistry& registry);

struct LineInfo {
  uint32_t line_index = 0;
  uint32_t weight_offset = 0;  // of the line's start
  uint32_t width = 0;
  uint32_t start_segment = 0;  // first segment of the line
  uint32_t end_segment = 0;    // its line_break, or the segment count for the last line
};

using LineSegmentFn = void (*)(void* context, uint32_t line_index, TextSegment& chunk,
                               uint32_t chunk_index);
using LineEndFn = void (*)(void* context, const LineInfo& line);

// Calls on_segment for every chunk and on_line_end once for every line, in
// order; an empty text is one line of width 0. The callbacks keep their own
// error state.
void rope_walk_lines(TextBuffer& buffer, void* context, LineSegmentFn on_segment,
                     LineEndFn on_line_end);

}  // namespace zox
