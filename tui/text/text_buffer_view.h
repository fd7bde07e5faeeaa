#pragma once
// A view shows the text of one TextBuffer as display lines, the virtual
// lines: without wrapping one per buffer line; with char or word wrapping a
// line wider than the wrap width is broken into several, by grapheme
// clusters or at word boundaries. The lines are rebuilt lazily, just before
// drawing, when the view or its buffer changed; moving the viewport alone
// does not rebuild. One thread (the one that owns the buffer); no locks.

#include <cstdint>
#include <memory>
#include <memory_resource>
#include <span>
#include <vector>

#include "base/result.h"
#include "tui/text/rope.h"
#include "tui/text/text_buffer.h"
#include "tui/text/wrap_breaks.h"

namespace zox {

enum class WrapMode : uint8_t { none = 0, character = 1, word = 2 };

// A piece of one chunk on a virtual line. Bytes are within the chunk's own
// bytes (text_chunk_bytes); column is where the piece starts within the
// chunk when the chunk is laid out from column 0.
struct VirtualChunk {
  TextSegment* segment = nullptr;
  uint32_t byte_start = 0;
  uint32_t byte_len = 0;
  uint32_t column = 0;
  uint32_t width = 0;
};

// The chunks of a line are view.chunks[first_chunk, first_chunk + chunk_count):
// all lines share one list, so a rebuild reuses its storage.
struct VirtualLine {
  uint32_t first_chunk = 0;
  uint32_t chunk_count = 0;
  uint32_t source_line = 0;
  uint32_t width = 0;
  uint32_t weight_offset = 0;  // buffer weight offset of the line's start
  uint32_t source_column = 0;  // column within its source line
};

struct TextViewport {
  uint32_t x = 0;  // horizontal scroll offset
  uint32_t y = 0;  // first virtual line shown
  uint32_t width = 0;
  uint32_t height = 0;
  // Also says whether the viewport clips at all: a view whose viewport was
  // set with false draws every line from column 0.
  bool sets_wrap_width = false;
};

struct TextBufferView {
  TextBufferView(std::pmr::memory_resource* allocator, TextBuffer& buffer);

  std::pmr::vector<uint32_t> line_sources;  // per virtual line
  TextBuffer* buffer;
  // "..." registered in the buffer; nothing draws it yet, but its id counts
  // against the buffer's registry.
  TextSegment ellipsis_chunk;
  std::pmr::memory_resource* allocator;
  std::pmr::vector<uint32_t> line_wrap_indexes;   // per virtual line
  std::pmr::vector<uint32_t> source_line_counts;  // per source line
  std::pmr::vector<uint32_t> source_first_lines;  // per source line
  std::pmr::vector<VirtualLine> virtual_lines;
  std::pmr::vector<VirtualChunk> chunks;         // of all virtual lines, in order
  std::pmr::vector<uint32_t> line_offsets;       // per virtual line
  std::pmr::vector<uint32_t> line_widths;        // per virtual line
  uint32_t wrap_width = 0;
  bool wrap_width_set = false;
  TextViewport viewport;
  bool viewport_set = false;
  uint32_t view_id = 0;
  bool dirty = true;
  WrapMode wrap_mode = WrapMode::none;
};

// A view with its own id in the buffer: the most recently given-back id, or
// a new one. OutOfMemory when the view, the buffer's lists or the ellipsis
// registration cannot be made (the registry holds 255 ids); an id taken for
// a failed view stays consumed.
[[nodiscard]] Result<TextBufferView*> text_view_create(std::pmr::memory_resource* allocator,
                                                       TextBuffer& buffer);

// Gives the view id back to the buffer and frees the view. The ellipsis
// registration stays in the buffer.
void text_view_destroy(TextBufferView* view);

struct TextBufferViewDeleter {
  void operator()(TextBufferView* view) const { text_view_destroy(view); }
};
using TextBufferViewPtr = std::unique_ptr<TextBufferView, TextBufferViewDeleter>;

void text_view_set_wrap_mode(TextBufferView& view, WrapMode mode);

// Stores the viewport; with sets_wrap_width the wrap width follows its
// width, and only a changed wrap width makes the view dirty.
void text_view_set_viewport(TextBufferView& view, const TextViewport& viewport);

// Rebuilds the virtual lines when the view or its buffer changed. A failed
// rebuild leaves no lines and the view dirty, so the next call tries again.
void text_view_update_lines(TextBufferView& view);

// Empties every line list.
void text_view_reset_lines(TextBufferView& view);

inline std::span<const VirtualChunk> virtual_line_chunks(const TextBufferView& view,
                                                         const VirtualLine& line) {
  return std::span<const VirtualChunk>(view.chunks).subspan(line.first_chunk, line.chunk_count);
}

}  // namespace zox
