/*
 * Builds a view's virtual lines from its buffer with one of three layouts, and manages the view's
 * lifetime and its id in the buffer. rope_walk_lines passes each chunk of a source line to a chunk
 * callback, then calls a line-end callback. The no-wrap layout copies whole chunks. The char-wrap
 * layout cuts chunks into pieces through LineLayout's emit, finish_line and end_source_line. Every
 * layout appends to the same view lists, so virtual_lines, chunks and the per-line and
 * per-source-line lists grow in step and index one another. text_view_update_lines clears and
 * rebuilds them only when the view's dirty flag or the buffer's flag for this view is set, and it
 * clears both flags after a complete build.
 */
#include "tui/text/text_buffer_view.h"

#include <new>

#include "tui/text/line_layout.h"

namespace zox {
namespace {

constexpr std::string_view kEllipsis = "...";

// Byte count of a chunk; byte_end is exclusive, so a chunk with equal bounds gives 0.
uint32_t chunk_length(const TextSegment& segment) { return segment.byte_end - segment.byte_start; }

// Without wrapping every buffer line is one virtual line, measured already.
struct NoWrapLayout {
  // Filled directly: each buffer line appends to the view's lists as the walk reaches it.
  TextBufferView& view;
  // Index in view.chunks where the current buffer line's pieces begin; it moves to the list's end
  // at every line end.
  uint32_t line_first_chunk = 0;
  // Read by layout_no_wrap after the walk; when set, the whole rebuild counts as failed.
  bool failed = false;
};

// Each chunk becomes one piece over all its bytes, starting at column 0 with the chunk's full
// width, so a line's pieces are exactly its chunks.
void no_wrap_segment(void* context, uint32_t, TextSegment& chunk, uint32_t) {
  run_layout_step<NoWrapLayout>(context, [&](NoWrapLayout& layout) {
    layout.view.chunks.push_back({&chunk, 0, chunk_length(chunk), 0, chunk.width});
  });
}

// Closes a buffer line as exactly one virtual line. The source line's first virtual line is the
// current count, its count is 1, its wrap index is 0 and its source column is 0. Width and weight
// offset come straight from the walker's LineInfo, so no columns are summed here.
void no_wrap_line_end(void* context, const LineInfo& info) {
  run_layout_step<NoWrapLayout>(context, [&](NoWrapLayout& layout) {
    TextBufferView& view = layout.view;
    const auto index = static_cast<uint32_t>(view.virtual_lines.size());
    const auto chunk_end = static_cast<uint32_t>(view.chunks.size());
    view.source_first_lines.push_back(index);
    view.source_line_counts.push_back(1);
    view.virtual_lines.push_back({layout.line_first_chunk, chunk_end - layout.line_first_chunk,
                                  info.line_index, info.width, info.weight_offset, 0});
    view.line_offsets.push_back(info.weight_offset);
    view.line_widths.push_back(info.width);
    view.line_sources.push_back(info.line_index);
    view.line_wrap_indexes.push_back(0);
    layout.line_first_chunk = chunk_end;
  });
}

// Returns false when the failed flag was set during the walk; the caller then discards whatever
// was appended.
bool layout_no_wrap(TextBufferView& view) {
  NoWrapLayout layout{view};
  rope_walk_lines(*view.buffer, &layout, no_wrap_segment, no_wrap_line_end);
  return !layout.failed;
}

struct CharWrapLayout : LineLayout {
  CharWrapLayout(TextBufferView& view, uint32_t capacity) : LineLayout(view), capacity(capacity) {}
  // Wrap width in columns. A value of 0 is allowed: nothing ever fits, so each cluster goes on a
  // line of its own.
  uint32_t capacity;
};

// Breaks a chunk into pieces of whole grapheme clusters that fill each line
// to the capacity; spaces are clusters like any other.
void char_wrap_chunk(CharWrapLayout& layout, TextSegment& chunk) {
  const TextBuffer& buffer = *layout.view.buffer;
  const std::string_view bytes = text_chunk_bytes(chunk, buffer.registry);
  const bool printable = chunk.printable_ascii();
  uint32_t column = 0;
  uint32_t pos = 0;
  // column counts the chunk's own columns and pos its bytes. Both bound the loop, so it stops when
  // either one runs out.
  while (column < chunk.width && pos < bytes.size()) {
    const std::string_view rest = bytes.substr(pos);
    // Room is left on the line, so take as many whole clusters as fit in the remaining columns.
    // Example: with capacity 3, "hello world" gives "hel", then "lo ", then "wor".
    if (layout.capacity > layout.line_width) {
      const MeasureResult m = text_measure(rest, layout.capacity - layout.line_width,
                                           buffer.tab_width, printable, buffer.width_method);
      if (m.graphemes > 0 && m.bytes > 0) {
        layout.emit(chunk, pos, m.bytes, column, m.columns, MergePieces::no);
        pos += m.bytes;
        column += m.columns;
        // A full line is closed only while the chunk has more to come. The last piece's line stays
        // open so the next chunk or end_source_line can extend or close it.
        if (layout.line_width >= layout.capacity && column < chunk.width) layout.finish_line();
        continue;
      }
    }
    // The next cluster does not fit behind what the line already holds, so start a fresh line and
    // measure again against the full capacity.
    if (layout.line_has_content()) {
      layout.finish_line();
      continue;
    }
    // Nothing fits on an empty line: one cluster goes alone, however wide.
    const MeasureResult m = text_measure_limit(rest, 1, buffer.tab_width, printable,
                                               Crossing::include, buffer.width_method);
    // No cluster could be measured; returning here keeps the loop from spinning without progress.
    if (m.bytes == 0) return;
    layout.emit(chunk, pos, m.bytes, column, m.columns, MergePieces::no);
    pos += m.bytes;
    column += m.columns;
    if (column < chunk.width) layout.finish_line();
  }
}

void char_wrap_segment(void* context, uint32_t, TextSegment& chunk, uint32_t) {
  run_layout_step<CharWrapLayout>(context,
                                  [&](CharWrapLayout& layout) { char_wrap_chunk(layout, chunk); });
}

void char_wrap_line_end(void* context, const LineInfo& info) {
  run_layout_step<CharWrapLayout>(
      context, [&](CharWrapLayout& layout) { layout.end_source_line(info.width); });
}

bool layout_char_wrap(TextBufferView& view, uint32_t capacity) {
  CharWrapLayout layout(view, capacity);
  rope_walk_lines(*view.buffer, &layout, char_wrap_segment, char_wrap_line_end);
  return !layout.failed;
}

}  // namespace

// Appends a piece and advances both the line width and the buffer weight offset by its width. With
// MergePieces::yes, a piece that continues the previous one (same segment, adjacent bytes and
// adjacent columns) extends it instead. Example: a piece at bytes 0–3, column 0, width 3, followed
// by bytes 3–5 at column 3, becomes bytes 0–5 with width 5.
void LineLayout::emit(TextSegment& segment, uint32_t byte_start, uint32_t byte_len,
                      uint32_t column, uint32_t width, MergePieces merge) {
  // Empty pieces are dropped before any counter moves.
  if (byte_len == 0) return;
  weight_offset += width;
  line_width += width;
  if (merge == MergePieces::yes && line_has_content()) {
    VirtualChunk& last = view.chunks.back();
    if (last.segment == &segment && last.byte_start + last.byte_len == byte_start &&
        last.column + last.width == column) {
      last.byte_len += byte_len;
      last.width += width;
      return;
    }
  }
  view.chunks.push_back({&segment, byte_start, byte_len, column, width});
}

// Closes the current line over the chunks appended since line_first_chunk and pushes it to every
// per-line list at once, which keeps their lengths equal. source_column advances by the line's
// width, and line_weight_offset takes the running weight_offset. The next line therefore starts
// where this line's columns end, plus any columns skipped in between.
void LineLayout::finish_line() {
  const auto chunk_end = static_cast<uint32_t>(view.chunks.size());
  view.virtual_lines.push_back({line_first_chunk, chunk_end - line_first_chunk, source_line,
                                line_width, line_weight_offset, source_column});
  view.line_offsets.push_back(line_weight_offset);
  view.line_widths.push_back(line_width);
  view.line_sources.push_back(source_line);
  view.line_wrap_indexes.push_back(source_line_lines);
  ++source_line_lines;
  source_column += line_width;
  line_width = 0;
  line_first_chunk = chunk_end;
  line_weight_offset = weight_offset;
}

// Counts columns passed over without a piece. They move both the weight offset and the source
// column, and the next line starts after them. Example: after a 4-column line, skipping 3 columns
// puts the next line at source column 7.
void LineLayout::skip_columns(uint32_t width) {
  weight_offset += width;
  source_column += width;
  line_weight_offset = weight_offset;
}

// A pending line with content is finished, and a source line of width 0 still gets one empty
// virtual line. The source line's first virtual line and its line count are then recorded, and all
// per-line state resets for the next source line.
void LineLayout::end_source_line(uint32_t source_width) {
  if (line_has_content() || source_width == 0) finish_line();
  view.source_first_lines.push_back(source_first_line);
  view.source_line_counts.push_back(source_line_lines);
  ++weight_offset;  // the line break
  ++source_line;
  source_column = 0;
  line_width = 0;
  line_weight_offset = weight_offset;
  line_first_chunk = static_cast<uint32_t>(view.chunks.size());
  source_first_line = static_cast<uint32_t>(view.virtual_lines.size());
  source_line_lines = 0;
}

// Every list draws from the same allocator that text_view_create used for the view object itself.
TextBufferView::TextBufferView(std::pmr::memory_resource* allocator, TextBuffer& buffer)
    : line_sources(allocator),
      buffer(&buffer),
      allocator(allocator),
      line_wrap_indexes(allocator),
      source_line_counts(allocator),
      source_first_lines(allocator),
      virtual_lines(allocator),
      chunks(allocator),
      line_offsets(allocator),
      line_widths(allocator) {}

Result<TextBufferView*> text_view_create(std::pmr::memory_resource* allocator,
                                         TextBuffer& buffer) {
  uint32_t id;
  try {
    // Reuse the most recently freed id. It is marked dirty so the new view builds its lines
    // whatever state the previous owner left behind.
    if (!buffer.free_view_ids.empty()) {
      id = buffer.free_view_ids.back();
      buffer.free_view_ids.pop_back();
      buffer.view_dirty[id] = true;
    } else {
      // Grow the per-view flags to cover the new id. next_view_id advances only after the resize
      // succeeds, so a failed resize consumes no id.
      if (buffer.view_dirty.size() <= buffer.next_view_id)
        buffer.view_dirty.resize(size_t{buffer.next_view_id} + 1, false);
      id = buffer.next_view_id++;
      buffer.view_dirty[id] = true;
    }
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }

  // From here on, a failure leaves the id taken: it is neither returned to free_view_ids nor
  // rewound.
  void* memory = nullptr;
  try {
    memory = allocator->allocate(sizeof(TextBufferView), alignof(TextBufferView));
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  auto* view = new (memory) TextBufferView(allocator, buffer);
  view->view_id = id;
  auto ellipsis = mem_registry_register(buffer.registry, kEllipsis);
  // A failed registration undoes the construction, then the allocation, in reverse order.
  if (!ellipsis) {
    view->~TextBufferView();
    allocator->deallocate(memory, sizeof(TextBufferView), alignof(TextBufferView));
    return fail(Error::OutOfMemory);
  }
  view->ellipsis_chunk =
      text_chunk_init(buffer, *ellipsis, 0, static_cast<uint32_t>(kEllipsis.size()));
  return view;
}

void text_view_destroy(TextBufferView* view) {
  if (!view) return;
  TextBuffer& buffer = *view->buffer;
  // An id is returned only while it still indexes view_dirty. A failed push is swallowed so
  // destruction always completes.
  if (view->view_id < buffer.view_dirty.size()) {
    try {
      buffer.free_view_ids.push_back(view->view_id);
    } catch (const std::bad_alloc&) {
      // The id is lost to reuse; the next view takes a new one.
    }
  }
  // The allocator is read before the destructor runs, because the view's memory must not be read
  // afterwards.
  std::pmr::memory_resource* allocator = view->allocator;
  view->~TextBufferView();
  allocator->deallocate(view, sizeof(TextBufferView), alignof(TextBufferView));
}

void text_view_set_wrap_mode(TextBufferView& view, WrapMode mode) {
  // Only a real change marks the view for a rebuild.
  if (view.wrap_mode == mode) return;
  view.wrap_mode = mode;
  view.dirty = true;
}

void text_view_set_viewport(TextBufferView& view, const TextViewport& viewport) {
  // viewport_set follows sets_wrap_width on every call. A viewport without that flag leaves
  // wrap_width and wrap_width_set untouched, so an earlier wrap width keeps applying.
  view.viewport = viewport;
  view.viewport_set = viewport.sets_wrap_width;
  if (viewport.sets_wrap_width && (!view.wrap_width_set || view.wrap_width != viewport.width)) {
    view.wrap_width = viewport.width;
    view.wrap_width_set = true;
    view.dirty = true;
  }
}

void text_view_reset_lines(TextBufferView& view) {
  // clear() keeps the lists' storage, so a rebuild every frame allocates
  // nothing once the lists have grown to the text.
  view.line_sources.clear();
  view.line_wrap_indexes.clear();
  view.source_line_counts.clear();
  view.source_first_lines.clear();
  view.virtual_lines.clear();
  view.chunks.clear();
  view.line_offsets.clear();
  view.line_widths.clear();
}

void text_view_update_lines(TextBufferView& view) {
  TextBuffer& buffer = *view.buffer;
  // The buffer's flag for this view counts only while the id indexes view_dirty.
  const bool buffer_dirty = view.view_id < buffer.view_dirty.size() && buffer.view_dirty[view.view_id];
  if (!view.dirty && !buffer_dirty) return;
  text_view_reset_lines(view);
  bool built;
  // Word wrapping gets a width of at least 1, while char wrapping takes 0 as it is and puts each
  // cluster alone. Without a wrap mode, or if a wrap width was never set, lines are not wrapped.
  if (view.wrap_mode == WrapMode::word && view.wrap_width_set) {
    built = layout_word_wrap(view, std::max<uint32_t>(view.wrap_width, 1));
  } else if (view.wrap_mode == WrapMode::character && view.wrap_width_set) {
    built = layout_char_wrap(view, view.wrap_width);
  } else {
    built = layout_no_wrap(view);
  }
  if (!built) {
    // The partial lists are emptied so that no half-built layout is read.
    text_view_reset_lines(view);
    view.dirty = true;
    return;
  }
  view.dirty = false;
  if (view.view_id < buffer.view_dirty.size()) buffer.view_dirty[view.view_id] = false;
}

}  // namespace zox
