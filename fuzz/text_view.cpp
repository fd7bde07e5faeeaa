// deps: zox_render zox_text zox_base
// Notification bodies are outside input that views wrap and draw. Any bytes,
// wrapped in any mode at any width and drawn through a scrolled viewport,
// must never crash, must give every source line its virtual lines with
// offsets that add up, and must leave no control character in a cell and
// every cluster whole and counted.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tui/render/cell_buffer.h"
#include "tui/render/cell_buffer_check.h"
#include "tui/render/text_view_draw.h"
#include "tui/text/text_buffer.h"
#include "tui/text/text_buffer_view.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// Lines start where their source line's columns before them end, pieces lie
// within their chunks, and widths add up.
void check_lines(zox::TextBufferView& view, zox::TextBuffer& text) {
  using namespace zox;
  const uint32_t source_lines = rope_line_count(text.rope);
  check(view.source_line_counts.size() == source_lines);
  uint32_t first = 0;
  for (uint32_t s = 0; s < source_lines; ++s) {
    check(view.source_first_lines[s] == first && view.source_line_counts[s] >= 1);
    const uint32_t start = rope_line_start(text.rope, s)->weight_offset;
    uint32_t end = 0;
    for (uint32_t j = 0; j < view.source_line_counts[s]; ++j) {
      const VirtualLine& line = view.virtual_lines.at(first + j);
      check(line.source_line == s && line.weight_offset == start + line.source_column);
      check(line.source_column >= end);
      uint32_t width = 0;
      for (const VirtualChunk& c : virtual_line_chunks(view, line)) {
        check(uint64_t{c.byte_start} + c.byte_len <= c.segment->byte_end - c.segment->byte_start);
        check(uint64_t{c.column} + c.width <= c.segment->width);
        width += c.width;
      }
      check(width == line.width);
      end = line.source_column + line.width;
    }
    check(end <= rope_line_width(text.rope, s));
    first += view.source_line_counts[s];
  }
  check(first == view.virtual_lines.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zox;
  uint8_t head[5] = {0, 0, 0, 0, 0};
  for (size_t i = 0; i < 5 && i < size; ++i) head[i] = data[i];
  const size_t skip = size < 5 ? size : 5;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + skip, size - skip);

  static GraphemePool graphemes;
  static LinkPool links;
  const auto method = static_cast<WidthMethod>(head[0] & 3);
  auto made = text_buffer_create(std::pmr::new_delete_resource(), graphemes, links, method);
  check(made.has_value());
  TextBufferPtr text(*made);
  check(text_buffer_set_text(*text, bytes).has_value());
  if (head[0] & 4) text->default_bg = color_rgba(1, 2, 3).bits;
  if (head[0] & 8) text->default_attributes = kAttrInverse;
  auto viewed = text_view_create(std::pmr::new_delete_resource(), *text);
  check(viewed.has_value());
  TextBufferViewPtr view(*viewed);
  text_view_set_wrap_mode(*view, static_cast<WrapMode>(head[1] % 3));
  text_view_set_viewport(*view, {head[2] % 8u, head[3] % 4u, head[1] / 3u % 24u, 1 + head[3] / 4u % 6u,
                                 /* sets_wrap_width= */ (head[0] & 16) != 0});
  text_view_update_lines(*view);
  check(!view->dirty);
  check_lines(*view, *text);

  BufferOptions options;
  options.grapheme_pool = &graphemes;
  options.link_pool = &links;
  options.width_method = method;
  auto created = buffer_init(1 + head[4] % 20, 1 + head[4] / 20 % 6, options);
  check(created.has_value());
  CellBuffer& cells = **created;
  buffer_clear(cells, kColorOpaqueBlack);
  if (head[0] & 32) check(buffer_push_scissor_rect(cells, 1, 0, 5, 3).has_value());
  if (head[0] & 64) cells.opacity_stack.push_back(0.5f);
  text_view_draw(cells, *view, head[2] / 8u % 4u, head[3] / 32u);
  for (CellChar ch : cells.chars) check(!(ch < 0x20 || (ch >= 0x7F && ch <= 0x9F)));
  check(!buffer_find_inconsistency(cells).has_value());
  buffer_clear(cells, kColorOpaqueBlack);
  check(cells.grapheme_tracker.is_empty());
  return 0;
}
