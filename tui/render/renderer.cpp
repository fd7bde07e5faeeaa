/*
 * Turns the difference between two cell buffers into terminal output. render_frame skips rows
 * whose four cell arrays match byte for byte and sends each changed cell through write_cell, which
 * tracks style runs and the open hyperlink in a per-frame FrameState. place_cursor and the pointer
 * shape follow. Nothing is written until begin emits the frame opening, and the whole frame
 * reaches the sink in one frame_end.
 */
#include "tui/render/renderer.h"

#include <cstring>

#include "tui/text/text_panic.h"
#include "tui/text/utf8.h"

namespace zox {
namespace {

// Offset and length come from a's width alone, so both buffers must share it.
bool rows_equal(const CellBuffer& a, const CellBuffer& b, uint32_t y) {
  size_t start = static_cast<size_t>(y) * a.width;
  size_t n = a.width;
  return std::memcmp(&a.chars[start], &b.chars[start], n * sizeof(CellChar)) == 0 &&
         std::memcmp(&a.fg[start], &b.fg[start], n * sizeof(Color)) == 0 &&
         std::memcmp(&a.bg[start], &b.bg[start], n * sizeof(Color)) == 0 &&
         std::memcmp(&a.attributes[start], &b.attributes[start], n * sizeof(TextAttributes)) == 0;
}

bool cells_equal(const Cell& a, const Cell& b) {
  return a.ch == b.ch && a.attributes == b.attributes && a.fg == b.fg && a.bg == b.bg;
}

// Code 2 maps to unicode and codes above 3 map to WidthMethod value 1, while 0, 1 and 3 are cast
// unchanged.
WidthMethod buffer_width_method(uint8_t method) {
  // The buffers measure unicode-without-ZWJ text as unicode.
  if (method == 2) return WidthMethod::unicode;
  return static_cast<WidthMethod>(method > 3 ? 1 : method);
}

Color opaque(Color c) { return color_pack(color_red(c), color_green(c), color_blue(c), 255, color_tag(c)); }

void append_code_point(OutputWriter& out, uint32_t cp) {
  char bytes[4];
  size_t n = utf8_encode(cp, bytes);
  (void)out.append(bytes, n);
}

// began says whether the opening was written; open_link is the hyperlink id still open, with 0 for
// none; run_open means the next cell may reuse the style and cursor position; count is the number
// of cells written since the last restyle.
struct FrameState {
  bool began = false;
  uint32_t open_link = 0;
  bool run_open = false;
  uint64_t count = 0;
  std::optional<Color> last_fg, last_bg;
  std::optional<TextAttributes> last_attributes;
};

void begin(Renderer& r, FrameState& f) {
  if (f.began) return;
  (void)r.writer.append(kBeginSynchronizedFrame);
  f.began = true;
}

void write_cell(Renderer& r, FrameState& f, uint32_t x, uint32_t y, const Cell& n) {
  OutputWriter& out = r.writer;
  begin(r, f);

  if (r.caps.hyperlinks) {
    uint32_t link = attributes_link_id(n.attributes);
    // When the new id has no URL in the pool, the cell goes out unlinked and open_link stays 0.
    if (link != f.open_link) {
      if (f.open_link != 0) (void)out.append(kCloseHyperlink);
      f.open_link = 0;
      if (link != 0) {
        if (auto url = link_pool_get_url(*r.next->link_pool, link)) {
          (void)write_hyperlink(out, link, *url);
          f.open_link = link;
        }
      }
    }
  }

  // run_open is cleared at each row start and at each unchanged cell, so a run only continues at
  // the cell right after the last one written, where the terminal cursor already is.
  bool same_style = f.run_open && f.last_fg && f.last_bg && f.last_attributes && *f.last_fg == n.fg &&
                    *f.last_bg == n.bg && *f.last_attributes == n.attributes;
  if (!same_style) {
    // A reset is sent only after cells written under the old style, so attributes such as bold end
    // with their run.
    if (f.count != 0) (void)out.append(kSgrReset);
    (void)write_cursor_move(out, x + 1, y + 1);
    ColorCaps color_caps{r.caps.rgb, r.caps.ansi256};
    (void)write_colors(out, color_caps, r.palette, r.nearest, n.fg, ColorLayer::foreground);
    (void)write_colors(out, color_caps, r.palette, r.nearest, n.bg, ColorLayer::background);
    (void)write_attributes(out, n.attributes);
    f.last_fg = n.fg;
    f.last_bg = n.bg;
    f.last_attributes = n.attributes;
    f.count = 0;
    f.run_open = true;
  }

  if (cell_char_is_grapheme_start(n.ch)) {
    Gid gid = cell_char_gid(n.ch);
    auto bytes = grapheme_pool_get_bytes(*r.grapheme_pool, gid);
    if (!bytes) panic_no_grapheme_bytes(gid, bytes.error());
    if (!bytes->empty()) {
      uint32_t right = cell_char_right(n.ch);
      if (r.caps.explicit_width) {
        (void)write_explicit_width(out, right + 1, *bytes);
      } else {
        (void)out.append(*bytes);
        // Example: at width 4, a cluster at x 0 with right 1 gives 2 < 4 and a move to column 3;
        // at x 2 the sum is 4 and no move follows.
        if (r.caps.reposition_after_cluster && x + right + 1 < r.width)
          (void)write_cursor_move(out, x + right + 2, y + 1);
      }
    }
  } else if (n.ch >= 0x20 && n.ch <= 0x7E) {
    (void)out.append_byte(static_cast<char>(n.ch));
  } else {
    append_code_point(out, n.ch);
  }
  ++f.count;
}

// Empty record fields never equal a value, so any state that is unknown is always resent.
void place_cursor(Renderer& r, FrameState& f) {
  OutputWriter& out = r.writer;
  TerminalCursorRecord& rec = r.record;
  const CursorRequest& want = r.cursor;
  if (!want.visible) {
    // A begun frame's opening already hides the cursor, since its bytes, as the renderer tests
    // expect, end in the hide sequence; so kHideCursor is added only for an otherwise empty frame.
    if (!f.began && rec.visible != std::optional<bool>(false)) {
      begin(r, f);
      (void)out.append(kHideCursor);
    }
    rec.position.reset();
    rec.color.reset();
    rec.style.reset();
    rec.visible = false;
    return;
  }
  std::array<uint8_t, 3> rgb = {color_red(want.color), color_green(want.color), color_blue(want.color)};
  bool color_changed = rec.color != rgb;
  bool style_changed = rec.style != std::make_pair(want.style, want.blink);
  bool position_changed = rec.position != std::make_pair(want.column, want.row);
  bool visibility_changed = rec.visible != std::optional<bool>(true);
  // A begun frame hid the cursor in its opening, so the move and show are resent even if nothing
  // else changed.
  if (!(color_changed || style_changed || position_changed || visibility_changed || f.began)) return;
  begin(r, f);
  if (color_changed) (void)write_cursor_color(out, rgb[0], rgb[1], rgb[2]);
  if (style_changed) (void)out.append(cursor_style_sequence(want.style, want.blink));
  (void)write_cursor_move(out, want.column, want.row);
  (void)out.append(kShowCursor);
  rec.color = rgb;
  rec.style = std::make_pair(want.style, want.blink);
  rec.position = std::make_pair(want.column, want.row);
  rec.visible = true;
}

}  // namespace

// Each TRY returns early, and the RendererPtr frees what was built so far; clear_color still holds
// its default value here.
Result<RendererPtr> renderer_create_with_caps(uint32_t width, uint32_t height, GraphemePool& graphemes,
                                              LinkPool* links, const TerminalCaps& caps, OutputSink sink) {
  if (width == 0 || height == 0) return fail(Error::InvalidDimensions);
  RendererPtr r(new (std::nothrow) Renderer);
  if (!r) return fail(Error::OutOfMemory);
  WidthMethod method = buffer_width_method(caps.width_method);
  BufferOptions current_options{.grapheme_pool = &graphemes, .name = "current buffer", .link_pool = links,
                                .width_method = method};
  r->current = TRY(buffer_init(width, height, current_options));
  BufferOptions next_options{.grapheme_pool = &graphemes, .name = "next buffer", .link_pool = links,
                             .backdrop_color = opaque(r->clear_color), .width_method = method};
  r->next = TRY(buffer_init(width, height, next_options));
  r->writer = TRY(OutputWriter::init(sink));
  r->width = width;
  r->height = height;
  r->grapheme_pool = &graphemes;
  r->caps = caps;
  r->palette = xterm_palette();
  buffer_clear(*r->current, r->clear_color, kSentinelChar);
  buffer_clear(*r->next, r->clear_color);
  return r;
}

Result<RendererPtr> renderer_create(uint32_t width, uint32_t height, GraphemePool& graphemes, LinkPool* links,
                                    const EnvMap* env, OutputSink sink) {
  return renderer_create_with_caps(width, height, graphemes, links, detect_terminal_caps(env), sink);
}

Result<void> renderer_resize(Renderer& r, uint32_t width, uint32_t height) {
  if (width == r.width && height == r.height) return {};
  if (width == 0 || height == 0) return fail(Error::InvalidDimensions);
  TRY(buffer_resize(*r.current, width, height));
  TRY(buffer_resize(*r.next, width, height));
  r.width = width;
  r.height = height;
  r.next->backdrop_color = opaque(r.clear_color);
  buffer_clear(*r.current, kColorOpaqueBlack, kSentinelChar);
  buffer_clear(*r.next, r.clear_color);
  // The cursor is 1-based, so a column of 5 clamped to width 3 lands on the last column.
  if (r.cursor.column > width) r.cursor.column = width;
  if (r.cursor.row > height) r.cursor.row = height;
  return {};
}

FrameResult render_frame(Renderer& r, bool force) {
  r.writer.frame_begin();
  bool full = force || r.first_frame || r.needs_full_redraw;
  FrameState f;
  bool row_compare = !full;
  CellBuffer& current = *r.current;
  CellBuffer& next = *r.next;

  for (uint32_t y = 0; y < r.height; ++y) {
    if (row_compare && rows_equal(current, next, y)) continue;
    f.run_open = false;
    uint32_t handled = 0;
    for (uint32_t x = 0; x < r.width; ++x) {
      auto c = buffer_get_cell(current, x, y);
      auto n = buffer_get_cell(next, x, y);
      if (!c || !n) continue;
      // An unchanged cell ends the run, with a reset if cells were written since the last restyle;
      // setting count to 0 keeps the next restyle from resetting again.
      if (!full && cells_equal(*c, *n)) {
        if (f.count != 0) (void)r.writer.append(kSgrReset);
        f.count = 0;
        f.run_open = false;
        continue;
      }
      // Copied but not written: the cluster's leading cell covers these columns.
      if (cell_char_is_continuation(n->ch)) {
        buffer_copy_cell(current, x, y, *n);
        ++handled;
        continue;
      }
      write_cell(r, f, x, y, *n);
      buffer_copy_cell(current, x, y, *n);
      ++handled;
    }
    // After a row whose every cell was handled, the remaining rows skip the whole-row memcmp.
    if (handled == r.width) row_compare = false;
  }

  if (f.open_link != 0) {
    (void)r.writer.append(kCloseHyperlink);
    (void)r.writer.append(kSgrReset);
  } else if (f.began) {
    (void)r.writer.append(kSgrReset);
  }

  place_cursor(r, f);

  if (r.record.pointer != r.cursor.pointer) {
    begin(r, f);
    (void)write_pointer_shape(r.writer, r.cursor.pointer);
    r.record.pointer = r.cursor.pointer;
  }

  if (f.began) (void)r.writer.append(kEndSynchronizedFrame);

  r.first_frame = false;
  r.needs_full_redraw = false;
  buffer_clear(next, r.clear_color);

  // Nothing was sent, yet current already holds the frame's cells, so the next frame rewrites all
  // cells and resends the cursor and the pointer shape. The pointer needs its own reset because a
  // fresh record holds the default shape.
  if (r.writer.frame_end() == OutputWriter::FrameOutcome::failed) {
    r.needs_full_redraw = true;
    r.record = TerminalCursorRecord{};
    r.record.pointer.reset();
    return FrameResult::failed;
  }
  return FrameResult::written;
}

}  // namespace zox
