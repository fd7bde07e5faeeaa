#pragma once
// A terminal that is not ours: libvterm interprets the bytes our renderer
// wrote, and the tests compare what it shows with what we meant to show.
// Header-only, for test binaries that link libvterm.

#include <vterm.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "tui/render/cell_buffer.h"
#include "tui/render/escape.h"
#include "tui/text/grapheme_pool.h"
#include "tui/text/utf8.h"

namespace zox::testing {

class VtermScreen {
 public:
  VtermScreen(int rows, int cols) : rows_(rows), cols_(cols) {
    vt_ = vterm_new(rows, cols);
    vterm_set_utf8(vt_, 1);
    screen_ = vterm_obtain_screen(vt_);
    static const VTermScreenCallbacks callbacks = {
        .movecursor = &VtermScreen::on_move,
        .settermprop = &VtermScreen::on_prop,
    };
    vterm_screen_set_callbacks(screen_, &callbacks, this);
    static const VTermParserCallbacks fallbacks = {.osc = &VtermScreen::on_osc};
    vterm_screen_set_unrecognised_fallbacks(screen_, &fallbacks, this);
    vterm_screen_reset(screen_, 1);
  }
  ~VtermScreen() { vterm_free(vt_); }
  VtermScreen(const VtermScreen&) = delete;
  VtermScreen& operator=(const VtermScreen&) = delete;

  void feed(std::string_view bytes) {
    vterm_input_write(vt_, bytes.data(), bytes.size());
    vterm_screen_flush_damage(screen_);
  }

  VTermScreenCell cell(int row, int col) const {
    VTermScreenCell c{};
    vterm_screen_get_cell(screen_, VTermPos{row, col}, &c);
    return c;
  }

  // The row as UTF-8, one entry per cell (continuation cells are empty).
  std::string row_text(int row) const {
    std::string text;
    for (int col = 0; col < cols_; ++col) {
      VTermScreenCell c = cell(row, col);
      if (c.chars[0] == 0 && c.width == 1) text.push_back(' ');
      for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && c.chars[i] != 0; ++i) append_utf8(text, c.chars[i]);
      if (c.width > 1) col += c.width - 1;
    }
    return text;
  }

  int cursor_row() const { return cursor_row_; }
  int cursor_col() const { return cursor_col_; }
  bool cursor_visible() const { return cursor_visible_; }
  const std::vector<std::string>& osc() const { return osc_; }
  VTermScreen* screen() const { return screen_; }

  static void append_utf8(std::string& out, uint32_t cp) {
    char bytes[4];
    out.append(bytes, utf8_encode(cp, bytes));
  }

 private:
  static int on_move(VTermPos pos, VTermPos, int visible, void* user) {
    auto* self = static_cast<VtermScreen*>(user);
    self->cursor_row_ = pos.row;
    self->cursor_col_ = pos.col;
    return 1;
  }
  static int on_prop(VTermProp prop, VTermValue* value, void* user) {
    auto* self = static_cast<VtermScreen*>(user);
    if (prop == VTERM_PROP_CURSORVISIBLE) self->cursor_visible_ = value->boolean != 0;
    return 1;
  }
  static int on_osc(const char* command, size_t length, void* user) {
    static_cast<VtermScreen*>(user)->osc_.emplace_back(command, length);
    return 1;
  }

  VTerm* vt_ = nullptr;
  VTermScreen* screen_ = nullptr;
  int rows_, cols_;
  int cursor_row_ = 0, cursor_col_ = 0;
  bool cursor_visible_ = true;
  std::vector<std::string> osc_;
};

// Compares every cell of `buffer` (what our renderer believes the terminal
// shows) with the libvterm screen: text, width, colours and the style bits
// libvterm knows (it has no dim or hidden). Returns one line per difference.
inline std::vector<std::string> compare_screen(const CellBuffer& buffer, const GraphemePool& pool,
                                               const VtermScreen& screen, ColorCaps caps) {
  std::vector<std::string> diffs;
  auto say = [&](uint32_t x, uint32_t y, const std::string& what) {
    diffs.push_back("(" + std::to_string(x) + "," + std::to_string(y) + ") " + what);
  };
  auto color_matches = [&](Color ours, const VTermColor& theirs, bool background) {
    bool theirs_default = background ? VTERM_COLOR_IS_DEFAULT_BG(&theirs) : VTERM_COLOR_IS_DEFAULT_FG(&theirs);
    if (color_kind(ours) == ColorKind::terminal_default || (background && color_alpha(ours) == 0))
      return theirs_default;
    if (theirs_default) return false;
    if (color_kind(ours) == ColorKind::palette && caps.ansi256)
      return VTERM_COLOR_IS_INDEXED(&theirs) && theirs.indexed.idx == color_palette_index(ours);
    if (caps.rgb || !caps.ansi256) {
      // libvterm reads 24-bit colours that equal a palette entry as RGB still.
      if (!VTERM_COLOR_IS_RGB(&theirs)) return false;
      return theirs.rgb.red == color_red(ours) && theirs.rgb.green == color_green(ours) &&
             theirs.rgb.blue == color_blue(ours);
    }
    return VTERM_COLOR_IS_INDEXED(&theirs);
  };
  for (uint32_t y = 0; y < buffer.height; ++y) {
    for (uint32_t x = 0; x < buffer.width; ++x) {
      size_t i = static_cast<size_t>(y) * buffer.width + x;
      CellChar ch = buffer.chars[i];
      if (cell_char_is_continuation(ch)) continue;
      VTermScreenCell c = screen.cell(static_cast<int>(y), static_cast<int>(x));
      std::string want;
      int want_width = 1;
      if (cell_char_is_grapheme_start(ch)) {
        auto bytes = grapheme_pool_get_bytes(pool, cell_char_gid(ch));
        if (bytes) want = std::string(*bytes);
        want_width = static_cast<int>(cell_char_right(ch)) + 1;
      } else {
        VtermScreen::append_utf8(want, ch);
      }
      std::string got;
      for (int k = 0; k < VTERM_MAX_CHARS_PER_CELL && c.chars[k] != 0; ++k) VtermScreen::append_utf8(got, c.chars[k]);
      if (got.empty()) got = " ";
      if (want != got) say(x, y, "text want '" + want + "' got '" + got + "'");
      if (want_width != c.width) say(x, y, "width want " + std::to_string(want_width) + " got " + std::to_string(c.width));
      TextAttributes a = buffer.attributes[i];
      if (((a & kAttrBold) != 0) != (c.attrs.bold != 0)) say(x, y, "bold");
      if (((a & kAttrItalic) != 0) != (c.attrs.italic != 0)) say(x, y, "italic");
      if (((a & kAttrUnderline) != 0) != (c.attrs.underline != 0)) say(x, y, "underline");
      if (((a & kAttrBlink) != 0) != (c.attrs.blink != 0)) say(x, y, "blink");
      if (((a & kAttrInverse) != 0) != (c.attrs.reverse != 0)) say(x, y, "reverse");
      if (((a & kAttrStrikethrough) != 0) != (c.attrs.strike != 0)) say(x, y, "strike");
      if (!color_matches(buffer.fg[i], c.fg, false)) say(x, y, "foreground");
      if (!color_matches(buffer.bg[i], c.bg, true)) say(x, y, "background");
    }
  }
  return diffs;
}

// Compares two emulated screens of the same size cell by cell: text, width,
// the style bits and both colours (resolved to RGB, so a palette entry and
// the same 24-bit colour agree; the terminal's default only with itself).
// The foreground of a blank cell shows nowhere unless the cell is underlined,
// reversed or struck through, so it is compared only then.
// Returns one line per difference, at most `limit`.
inline std::vector<std::string> compare_screens(const VtermScreen& a, const VtermScreen& b, int rows, int cols,
                                                size_t limit = 20) {
  std::vector<std::string> diffs;
  auto describe = [](const VTermColor& c) {
    if (VTERM_COLOR_IS_DEFAULT_FG(&c) || VTERM_COLOR_IS_DEFAULT_BG(&c)) return std::string("default");
    if (VTERM_COLOR_IS_INDEXED(&c)) return "index " + std::to_string(c.indexed.idx);
    char hex[8];
    std::snprintf(hex, sizeof hex, "#%02x%02x%02x", c.rgb.red, c.rgb.green, c.rgb.blue);
    return std::string(hex);
  };
  // Palette entries are read as the xterm palette our renderer assumes
  // (libvterm's own first sixteen colours differ from it).
  static const Palette xterm = xterm_palette();
  auto rgb_of = [](const VtermScreen& screen, VTermColor c) {
    if (VTERM_COLOR_IS_INDEXED(&c)) {
      Color entry = xterm[c.indexed.idx];
      return std::array<uint8_t, 3>{color_red(entry), color_green(entry), color_blue(entry)};
    }
    vterm_screen_convert_color_to_rgb(screen.screen(), &c);
    return std::array<uint8_t, 3>{c.rgb.red, c.rgb.green, c.rgb.blue};
  };
  auto same_color = [&](const VtermScreen& sa, VTermColor ca, const VtermScreen& sb, VTermColor cb, bool background) {
    bool da = background ? VTERM_COLOR_IS_DEFAULT_BG(&ca) : VTERM_COLOR_IS_DEFAULT_FG(&ca);
    bool db = background ? VTERM_COLOR_IS_DEFAULT_BG(&cb) : VTERM_COLOR_IS_DEFAULT_FG(&cb);
    if (da || db) return da == db;
    return rgb_of(sa, ca) == rgb_of(sb, cb);
  };
  for (int row = 0; row < rows && diffs.size() < limit; ++row) {
    for (int col = 0; col < cols && diffs.size() < limit; ++col) {
      VTermScreenCell x = a.cell(row, col);
      VTermScreenCell y = b.cell(row, col);
      std::string where = "(" + std::to_string(col) + "," + std::to_string(row) + ") ";
      bool same_text = x.width == y.width;
      for (int k = 0; k < VTERM_MAX_CHARS_PER_CELL && same_text; ++k) {
        // A blank cell may hold nothing or a space.
        uint32_t cx = x.chars[k] == 0 && k == 0 ? ' ' : x.chars[k];
        uint32_t cy = y.chars[k] == 0 && k == 0 ? ' ' : y.chars[k];
        same_text = cx == cy;
        if (x.chars[k] == 0 || y.chars[k] == 0) break;
      }
      if (!same_text) diffs.push_back(where + "text or width");
      if (x.attrs.bold != y.attrs.bold || x.attrs.italic != y.attrs.italic ||
          x.attrs.underline != y.attrs.underline || x.attrs.blink != y.attrs.blink ||
          x.attrs.reverse != y.attrs.reverse ||
          x.attrs.strike != y.attrs.strike)
        diffs.push_back(where + "style");
      bool blank = (x.chars[0] == 0 || x.chars[0] == ' ') && (y.chars[0] == 0 || y.chars[0] == ' ');
      bool fg_shows = !blank || x.attrs.underline || x.attrs.reverse || x.attrs.strike;
      if (fg_shows && !same_color(a, x.fg, b, y.fg, false))
        diffs.push_back(where + "foreground " + describe(x.fg) + " against " + describe(y.fg));
      if (!same_color(a, x.bg, b, y.bg, true))
        diffs.push_back(where + "background " + describe(x.bg) + " against " + describe(y.bg));
    }
  }
  return diffs;
}

}  // namespace zox::testing
