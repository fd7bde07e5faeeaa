// deps: zox_render zox_text zox_base
// Notification texts and titles are outside input drawn straight into a cell
// buffer. Arbitrary bytes drawn as text and box titles, at positions and with
// clipping and colours picked by the first bytes, must never crash, never put
// a control character into a cell, and leave every cluster whole and counted.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tui/render/cell_buffer.h"
#include "tui/render/cell_buffer_check.h"
#include "tui/render/cell_buffer_draw.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zox;
  uint8_t head[6] = {0, 0, 0, 0, 0, 0};
  for (size_t i = 0; i < 6 && i < size; ++i) head[i] = data[i];
  size_t skip = size < 6 ? size : 6;
  std::string_view text(reinterpret_cast<const char*>(data) + skip, size - skip);

  static GraphemePool graphemes;
  static LinkPool links;
  BufferOptions options;
  options.grapheme_pool = &graphemes;
  options.link_pool = &links;
  options.width_method = static_cast<WidthMethod>(head[0] & 3);
  auto created = buffer_init(1 + head[1] % 24, 1 + head[2] % 6, options);
  check(created.has_value());
  CellBuffer& b = **created;
  buffer_clear(b, kColorOpaqueBlack);
  if (head[0] & 4) check(buffer_push_scissor_rect(b, head[3] % 8 - 2, 0, head[4] % 16, 4).has_value());

  Color fg = color_rgba(200, 200, 200, (head[0] & 8) ? 255 : 100);
  std::optional<Color> bg;
  if (head[0] & 16) bg = color_rgba(10, 20, 30, (head[0] & 32) ? 255 : 90);
  // The pool never runs out of slots here (every draw is cleared again), and
  // a cluster too long for it is drawn as U+FFFD: any error is a fault.
  auto drawn = buffer_draw_text(b, text, head[3] % 26, head[4] % 7, fg, bg, head[5]);
  check(drawn.has_value());
  size_t half = text.size() / 2;
  auto boxed = buffer_draw_box(b, head[5] % 5, head[5] % 3, head[1] % 30, head[2] % 8, fg, color_rgba(1, 2, 3),
                               fg, text.substr(0, half), text.substr(half),
                               static_cast<TitleAlignment>(head[5] % 4), 1.0f);
  check(boxed.has_value());
  check(!buffer_find_inconsistency(b).has_value());
  buffer_clear(b, kColorOpaqueBlack);
  check(b.grapheme_tracker.is_empty() && b.link_tracker.is_empty());
  return 0;
}
