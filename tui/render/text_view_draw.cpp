#include "tui/render/text_view_draw.h"

#include <algorithm>
#include <limits>
#include <span>

#include "tui/render/cell_buffer_draw.h"
#include "tui/text/chunk_cache.h"
#include "tui/text/utf8.h"

namespace zox {
namespace {

constexpr uint32_t kTab = '\t';

struct Style {
  Color fg;
  Color bg;
  TextAttributes attributes;
};

Style resolve_style(const TextBuffer& text) {
  Style style{text.default_fg ? Color{*text.default_fg} : kColorOpaqueWhite,
              text.default_bg ? Color{*text.default_bg} : kColorTransparent,
              text.default_attributes.value_or(0)};
  if ((style.attributes & kAttrInverse) != 0) std::swap(style.fg, style.bg);
  return style;
}

// One line being drawn: where it goes and what clips it.
struct LinePen {
  CellBuffer& buffer;
  const Style& style;
  uint32_t row;
  uint64_t scroll;       // line columns before it are not drawn
  uint64_t right_limit;  // nor columns at or after it
  bool fast_write;       // opaque text on a transparent background at full opacity
  uint64_t c;            // cell column of the next cluster
  uint64_t k = 0;        // line column of the next cluster
  bool done = false;     // the rest of the line is clipped

  bool in_scissor(uint64_t column) const {
    return column <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) &&
           buffer_in_scissor(buffer, static_cast<int32_t>(column), static_cast<int32_t>(row));
  }

  void write(uint32_t column, CellChar ch) {
    const uint32_t i = buffer.width * row + column;
    if (fast_write && color_alpha(style.fg) == 255 && !attributes_have_link(style.attributes) &&
        !cell_char_is_grapheme(ch) && !cell_char_is_grapheme(buffer.chars[i]) &&
        !attributes_have_link(buffer.attributes[i]) && CellBuffer::image_count == 0) {
      // The background stays. A space on a transparent background leaves a
      // one-column character under it as it is, as blending would.
      const CellChar old = buffer.chars[i];
      if (ch == kCellCharSpace && old != 0 && old != kCellCharSpace && cell_char_width(old) == 1)
        return;
      buffer.chars[i] = ch;
      buffer.fg[i] = style.fg;
      buffer.attributes[i] = style.attributes;
      return;
    }
    buffer_set_cell_opacity(buffer, column, row, Cell{ch, style.attributes, style.fg, style.bg});
  }

  // A store that would write nothing must not intern a cluster: a slot the
  // pool hands out but no buffer counts is never given back.
  bool writes_anything() const {
    return color_alpha(style.fg) != 0 || color_alpha(style.bg) != 0;
  }

  // Draws one cluster of `width` columns, or sets `done` when the line is
  // clipped from here on.
  void draw(std::string_view cluster, uint32_t width) {
    if (width == 0) return;  // zero-width clusters take no cell
    if (k < scroll) {
      k += width;
      return;
    }
    if (k >= right_limit || c >= buffer.width) {
      done = true;
      return;
    }
    const auto column = static_cast<uint32_t>(c);
    if (cluster.size() == 1 && static_cast<unsigned char>(cluster[0]) == kTab) {
      for (uint32_t j = 0; j < width && k + j < right_limit && c + j < buffer.width; ++j) {
        if (in_scissor(c + j)) write(column + j, kCellCharSpace);
      }
    } else if (in_scissor(c) && fits(width)) {
      store(column, cluster, width);
    }
    k += width;
    c += width;
  }

  bool fits(uint32_t width) const {
    if (width < 2) return true;
    if (k + width > right_limit || c + width > buffer.width) return false;
    for (uint32_t j = 1; j < width; ++j) {
      if (!in_scissor(c + j)) return false;
    }
    return true;
  }

  void store(uint32_t column, std::string_view cluster, uint32_t width) {
    const auto lead = static_cast<unsigned char>(cluster[0]);
    if (cluster.size() == 1 && lead >= 0x20 && lead <= 0x7E && width == 1) {
      write(column, lead);
      return;
    }
    // No control character is ever cell text: a lone other byte, or a
    // cluster that is not clean UTF-8, becomes U+FFFD and keeps its columns
    // as spaces.
    if (cluster.size() == 1 || !is_clean_cluster(cluster)) {
      write(column, kReplacementCharacter);
      for (uint32_t j = 1; j < width; ++j) write(column + j, kCellCharSpace);
      return;
    }
    if (!writes_anything()) return;
    auto gid = grapheme_pool_alloc(*buffer.grapheme_pool, cluster);
    if (!gid) return;  // too long, or the pool is full: left out
    write(column, cell_char_grapheme_start(*gid, width));
  }
};

// Draws the piece of one chunk; its clusters are the spans where one starts
// and single characters elsewhere.
void draw_piece(LinePen& pen, std::string_view chunk_bytes, const VirtualChunk& piece,
                std::span<const GraphemeSpan> spans, bool printable_ascii) {
  const uint64_t piece_end = uint64_t{piece.byte_start} + piece.byte_len;
  if (piece_end > chunk_bytes.size()) return;
  if (printable_ascii) {
    for (uint32_t b = piece.byte_start; b < piece_end && !pen.done; ++b)
      pen.draw(chunk_bytes.substr(b, 1), 1);
    return;
  }
  auto span = std::lower_bound(spans.begin(), spans.end(), piece.byte_start,
                               [](const GraphemeSpan& s, uint32_t at) { return s.byte_offset < at; });
  uint32_t pos = piece.byte_start;
  uint32_t columns = 0;  // of the piece, used up
  while (pos < piece_end && columns < piece.width && !pen.done) {
    uint32_t length;
    uint32_t width;
    if (span != spans.end() && span->byte_offset == pos) {
      length = span->byte_len;
      width = span->width;
      ++span;
      if (pos + uint64_t{length} > piece_end) return;  // a span past the piece ends it
    } else {
      // Every cluster that is not one printable byte has a span, so this is
      // one; the decoder's length stays within the chunk either way.
      length = utf8_decode(chunk_bytes.data() + pos, piece_end - pos).length;
      width = 1;
    }
    pen.draw(chunk_bytes.substr(pos, length), width);
    pos += length;
    columns += width;
  }
}

}  // namespace

void text_view_draw(CellBuffer& buffer, TextBufferView& view, uint32_t x, uint32_t y) {
  if (!buffer.opacity_stack.empty() && buffer.opacity_stack.back() == 0.0f) return;
  text_view_update_lines(view);

  const auto count = static_cast<uint32_t>(view.virtual_lines.size());
  uint32_t first = 0;
  uint32_t last = count;
  if (view.viewport_set) {
    first = std::min(view.viewport.y, count);
    last = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{first} + view.viewport.height, count));
  }
  if (first >= last || y >= buffer.height) return;
  last = std::min(last, first + (buffer.height - y));

  const uint64_t scroll = view.viewport_set ? view.viewport.x : 0;
  const uint64_t right_limit = view.viewport_set ? scroll + view.viewport.width
                                                 : std::numeric_limits<uint64_t>::max();
  TextBuffer& text = *view.buffer;
  const Style style = resolve_style(text);
  const bool fast_write =
      (buffer.opacity_stack.empty() || buffer.opacity_stack.back() == 1.0f) &&
      color_alpha(style.bg) == 0;

  for (uint32_t index = first; index < last; ++index) {
    const VirtualLine& line = view.virtual_lines[index];
    LinePen pen{buffer, style, y + (index - first), scroll, right_limit, fast_write, x};
    for (const VirtualChunk& piece : virtual_line_chunks(view, line)) {
      if (pen.done || pen.c >= buffer.width) break;
      TextSegment& segment = *piece.segment;
      const std::string_view bytes = text_chunk_bytes(segment, text.registry);
      std::span<const GraphemeSpan> spans;
      if (!segment.printable_ascii()) {
        auto cached = chunk_grapheme_spans(text, segment);
        if (!cached) {
          // Left out; what follows stays in its columns.
          const uint64_t end = pen.k + piece.width;
          if (end > scroll) pen.c += end - std::max(pen.k, scroll);
          pen.k = end;
          continue;
        }
        spans = *cached;
      }
      draw_piece(pen, bytes, piece, spans, segment.printable_ascii());
    }
  }
}

}  // namespace zox
