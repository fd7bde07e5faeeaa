// Word wrapping: a line breaks after spaces and punctuation and between word
// characters and wide (CJK) ones. Spaces that do not fit at the end of a
// line, and spaces at the start of a continuation line, are dropped; a word
// wider than a line is cut at grapheme cluster boundaries. Text after a
// chunk's last break waits as pending pieces, so that a word running on
// into the next chunk of the same line wraps as one word.

#include <algorithm>
#include <new>
#include <string_view>
#include <vector>

#include "tui/text/chunk_cache.h"
#include "tui/text/line_layout.h"

namespace zox {
namespace {

struct PendingPiece {
  TextSegment* segment;
  uint32_t column;
  uint32_t width;
  uint32_t byte_start;
  uint32_t byte_end;
};

struct WordLayout : LineLayout {
  WordLayout(TextBufferView& view, uint32_t capacity)
      : LineLayout(view), buffer(*view.buffer), capacity(capacity) {}

  TextBuffer& buffer;
  uint32_t capacity;
  std::vector<PendingPiece> pending;
  uint32_t pending_width = 0;
  BreakClass last_pending_class = BreakClass::other;
  bool word_seen = false;  // on the current source line
  std::vector<WrapBreak> scratch;
  // The chunk being processed and how far.
  TextSegment* chunk = nullptr;
  std::string_view bytes;
  uint32_t processed_column = 0;
  uint32_t processed_byte = 0;

  // The longest prefix of whole clusters of [byte_start, byte_end) of the
  // segment that fits into `room`; on an empty line, when nothing visible
  // fits, one cluster that may be wider than the line.
  MeasureResult cut(const TextSegment& segment, uint32_t byte_start, uint32_t byte_end,
                    uint32_t room) const {
    const std::string_view text =
        text_chunk_bytes(segment, buffer.registry).substr(byte_start, byte_end - byte_start);
    MeasureResult m = text_measure(text, room, buffer.tab_width, segment.printable_ascii(),
                                   buffer.width_method);
    if ((m.graphemes == 0 || m.columns == 0) && !line_has_content()) {
      m = text_measure_limit(text, 1, buffer.tab_width, segment.printable_ascii(),
                             Crossing::include, buffer.width_method);
    }
    return m;
  }

  void place_word(uint32_t column, uint32_t width, uint32_t byte_start, uint32_t byte_end) {
    while (width > 0 && !failed) {
      if (width <= capacity) {
        if (line_has_content() && line_width + width > capacity) finish_line();
        emit(*chunk, byte_start, byte_end - byte_start, column, width, MergePieces::yes);
        return;
      }
      if (line_has_content()) finish_line();
      const MeasureResult m = cut(*chunk, byte_start, byte_end, capacity);
      if (m.bytes == 0) {
        failed = true;
        return;
      }
      emit(*chunk, byte_start, m.bytes, column, m.columns, MergePieces::yes);
      byte_start += m.bytes;
      column += m.columns;
      width -= std::min(width, m.columns);
      if (width > 0) finish_line();
    }
  }

  void add_pending(TextSegment& segment, uint32_t column, uint32_t width, uint32_t byte_start,
                   uint32_t byte_end) {
    if (!pending.empty()) {
      PendingPiece& last = pending.back();
      if (last.segment == &segment && last.byte_end == byte_start &&
          last.column + last.width == column) {
        last.width += width;
        last.byte_end = byte_end;
        pending_width += width;
        return;
      }
    }
    pending.push_back({&segment, column, width, byte_start, byte_end});
    pending_width += width;
  }

  void emit_all_pending() {
    for (const PendingPiece& p : pending)
      emit(*p.segment, p.byte_start, p.byte_end - p.byte_start, p.column, p.width, MergePieces::yes);
    pending.clear();
    pending_width = 0;
    last_pending_class = BreakClass::other;
  }

  // Fills an empty line from the front of the pending pieces; returns the
  // columns placed.
  uint32_t fill_line_from_pending() {
    uint32_t room = capacity;
    uint32_t placed = 0;
    size_t consumed = 0;
    while (consumed < pending.size() && room > 0) {
      PendingPiece& p = pending[consumed];
      if (p.width <= room) {
        emit(*p.segment, p.byte_start, p.byte_end - p.byte_start, p.column, p.width,
             MergePieces::yes);
        room -= p.width;
        placed += p.width;
        ++consumed;
        continue;
      }
      const MeasureResult m = cut(*p.segment, p.byte_start, p.byte_end, room);
      if (m.bytes >= p.byte_end - p.byte_start) {
        // A cluster forced onto the empty line was the whole piece.
        emit(*p.segment, p.byte_start, p.byte_end - p.byte_start, p.column, p.width,
             MergePieces::yes);
        placed += p.width;
        ++consumed;
      } else if (m.bytes > 0) {
        emit(*p.segment, p.byte_start, m.bytes, p.column, m.columns, MergePieces::yes);
        const uint32_t columns = std::min(m.columns, p.width);
        p.byte_start += m.bytes;
        p.column += columns;
        p.width -= columns;
        placed += columns;
      }
      break;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(consumed));
    pending_width -= std::min(pending_width, placed);
    return placed;
  }

  void flush() {
    while (pending_width > 0 && !failed) {
      if (line_has_content()) {
        if (line_width + pending_width <= capacity) {
          emit_all_pending();
          return;
        }
        finish_line();
        continue;
      }
      if (pending_width <= capacity) {
        emit_all_pending();
        return;
      }
      if (fill_line_from_pending() == 0) {
        failed = true;  // not even one cluster could be cut
        return;
      }
      if (pending_width == 0) {
        pending.clear();
        last_pending_class = BreakClass::other;
        return;
      }
      finish_line();
    }
  }

  void add_word(uint32_t column, uint32_t width, uint32_t byte_start, uint32_t byte_end) {
    if (width == 0) return;
    if (!pending.empty()) {
      add_pending(*chunk, column, width, byte_start, byte_end);
      flush();
      return;
    }
    place_word(column, width, byte_start, byte_end);
  }

  void process_break(const WrapBreak& r) {
    const uint32_t end_column = std::min(r.column + r.width, chunk->width);
    const uint32_t end_byte = std::min<uint32_t>(r.byte_offset + r.byte_len,
                                                 static_cast<uint32_t>(bytes.size()));
    if (end_column < processed_column || end_byte < processed_byte) return;
    if (r.kind == WrapBreakKind::space) {
      if (r.column > processed_column) {
        add_word(processed_column, r.column - processed_column, processed_byte, r.byte_offset);
        word_seen = true;
      } else {
        flush();
      }
      const uint32_t w = r.width;
      if (!word_seen) {
        place_word(r.column, w, r.byte_offset, end_byte);  // indentation stays
      } else if (line_width + w <= capacity) {
        if (line_has_content()) {
          emit(*chunk, r.byte_offset, end_byte - r.byte_offset, r.column, w, MergePieces::yes);
        } else {
          skip_columns(w);
        }
      } else {
        if (line_has_content()) finish_line();
        skip_columns(w);
      }
    } else if (end_column > processed_column) {
      add_word(processed_column, end_column - processed_column, processed_byte, end_byte);
      word_seen = true;
    } else if (end_byte > processed_byte) {
      flush();
    }
    processed_column = end_column;
    processed_byte = end_byte;
  }

  void segment(TextSegment& segment) {
    ChunkBreaks classes;
    auto breaks = chunk_wrap_breaks(buffer, segment, scratch, classes);
    if (!breaks) {
      failed = true;
      return;
    }
    if (!pending.empty() && is_script_change(last_pending_class, classes.first_class)) flush();
    chunk = &segment;
    bytes = text_chunk_bytes(segment, buffer.registry);
    processed_column = 0;
    processed_byte = 0;
    for (const WrapBreak& r : *breaks) {
      if (failed) return;
      process_break(r);
    }
    if (processed_column < segment.width) {
      add_pending(segment, processed_column, segment.width - processed_column, processed_byte,
                  static_cast<uint32_t>(bytes.size()));
      last_pending_class = classes.last_class;
      word_seen = true;
    }
  }

  void line_end(const LineInfo& info) {
    flush();
    pending.clear();
    pending_width = 0;
    last_pending_class = BreakClass::other;
    end_source_line(info.width);
    word_seen = false;
  }
};

void word_wrap_segment(void* context, uint32_t, TextSegment& chunk, uint32_t) {
  run_layout_step<WordLayout>(context, [&](WordLayout& layout) { layout.segment(chunk); });
}

void word_wrap_line_end(void* context, const LineInfo& info) {
  run_layout_step<WordLayout>(context, [&](WordLayout& layout) { layout.line_end(info); });
}

}  // namespace

bool layout_word_wrap(TextBufferView& view, uint32_t capacity) {
  WordLayout layout(view, capacity);
  rope_walk_lines(*view.buffer, &layout, word_wrap_segment, word_wrap_line_end);
  return !layout.failed;
}

}  // namespace zox
