/*
 * Drives ncurses as a second renderer writing into a memory file. create sets a UTF-8 locale,
 * opens a stdio stream on a duplicate of the memory file's descriptor with /dev/null as input, and
 * calls newterm while ScopedSize forces the size. It then checks the colour count and size and
 * keeps the bytes written so far as setup bytes. put turns each cell into a cchar_t through
 * State's colour mapping and pair table and counts the cells ncurses cannot take. update has
 * ncurses write and flushes the stream. Every entry point calls set_term first, because curses
 * calls act on the current screen.
 */
#include "tests/fakes/ncurses_peer.h"

#include <fcntl.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <utility>

#include "tui/render/escape.h"
#include "tui/text/cell_char.h"
#include "tui/text/utf8.h"

// Last: curses.h defines names that clash with ordinary code.
#define NCURSES_WIDECHAR 1
#define NCURSES_NOMACROS 1
#include <curses.h>

namespace zox::testing {

struct NcursesPeer::State {
  SCREEN* screen = nullptr;
  FILE* out = nullptr;
  FILE* in = nullptr;
  PeerColors colors = PeerColors::direct;
  uint32_t width = 0;
  uint32_t height = 0;
  Palette palette = xterm_palette();
  NearestColorCache nearest;
  // Maps a (foreground, background) pair of curses colour numbers to a pair number; numbers start
  // at 1, since pair 0 is the default pair.
  std::map<std::pair<int, int>, int> pairs;

  // set_term comes first because endwin acts on the current screen; the streams are closed only
  // after the screen that writes to them is gone.
  ~State() {
    if (screen != nullptr) {
      set_term(screen);
      endwin();
      delscreen(screen);
    }
    if (out != nullptr) fclose(out);
    if (in != nullptr) fclose(in);
  }

  // The curses colour number of ours; -1 is the terminal's default.
  int color_number(Color color, bool background) {
    if (color_kind(color) == ColorKind::terminal_default) return -1;
    // A background with alpha 0 falls back to the terminal's default, as does an explicit default
    // colour.
    if (background && color_alpha(color) == 0) return -1;
    if (color_kind(color) == ColorKind::palette) {
      if (colors == PeerColors::palette_256) return color_palette_index(color);
      // In direct mode a palette index is turned into its RGB value through the xterm palette and
      // then packed below.
      color = palette[color_palette_index(color)];
    }
    if (colors == PeerColors::palette_256)
      return nearest.nearest(palette, color_red(color), color_green(color), color_blue(color));
    // Packs the channels as 0xRRGGBB, for example red 0x12, green 0x34, blue 0x56 give 0x123456;
    // this is only a valid colour number when COLORS reaches 2^24, which create checks.
    return color_red(color) << 16 | color_green(color) << 8 | color_blue(color);
  }

  std::optional<int> pair_for(int fg, int bg) {
    // The candidate number is taken before insertion, so with three pairs stored a new one gets 4.
    // A refused pair is erased again, which keeps the numbers dense.
    auto [it, fresh] = pairs.try_emplace({fg, bg}, static_cast<int>(pairs.size()) + 1);
    if (fresh && (it->second >= COLOR_PAIRS || init_extended_pair(it->second, fg, bg) == ERR)) {
      pairs.erase(it);
      return std::nullopt;
    }
    return it->second;
  }
};

namespace {

// ncurses reads the size from the environment when the output is no terminal.
class ScopedSize {
 public:
  // newterm reads these variables for its size; the destructor puts back the earlier values, or
  // removes variables that were unset.
  ScopedSize(uint32_t width, uint32_t height) {
    save("LINES", lines_);
    save("COLUMNS", columns_);
    setenv("LINES", std::to_string(height).c_str(), 1);
    setenv("COLUMNS", std::to_string(width).c_str(), 1);
  }
  ~ScopedSize() {
    restore("LINES", lines_);
    restore("COLUMNS", columns_);
  }

 private:
  static void save(const char* name, std::optional<std::string>& slot) {
    if (const char* value = std::getenv(name)) slot = value;
  }
  static void restore(const char* name, const std::optional<std::string>& slot) {
    if (slot) setenv(name, slot->c_str(), 1);
    else unsetenv(name);
  }
  std::optional<std::string> lines_;
  std::optional<std::string> columns_;
};

// Strikethrough has no counterpart here; put counts it as refused.
attr_t curses_attributes(TextAttributes attributes) {
  attr_t out = A_NORMAL;
  if (attributes & kAttrBold) out |= A_BOLD;
  if (attributes & kAttrDim) out |= A_DIM;
  if (attributes & kAttrItalic) out |= A_ITALIC;
  if (attributes & kAttrUnderline) out |= A_UNDERLINE;
  if (attributes & kAttrBlink) out |= A_BLINK;
  if (attributes & kAttrInverse) out |= A_REVERSE;
  if (attributes & kAttrHidden) out |= A_INVIS;
  return out;
}

}  // namespace

NcursesPeer::NcursesPeer(std::unique_ptr<State> state, MemoryFile output)
    : state_(std::move(state)), output_(std::move(output)) {}

NcursesPeer::~NcursesPeer() = default;

Result<std::unique_ptr<NcursesPeer>> NcursesPeer::create(uint32_t width, uint32_t height, PeerColors colors) {
  // Wide characters and their widths come from the locale.
  if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) return fail(Error::Unexpected);
  auto state = std::make_unique<State>();
  state->colors = colors;
  state->width = width;
  state->height = height;
  MemoryFile output = TRY(MemoryFile::create("ncurses-peer"));
  // The stream has a descriptor of its own on the same open file, which it
  // closes itself.
  int stream_fd = fcntl(output.fd(), F_DUPFD_CLOEXEC, 0);
  if (stream_fd < 0) return fail(Error::Unexpected);
  state->out = fdopen(stream_fd, "w");
  if (state->out == nullptr) {
    close(stream_fd);
    return fail(Error::Unexpected);
  }
  // Input from /dev/null, so ncurses never reads keys.
  state->in = std::fopen("/dev/null", "r");
  if (state->in == nullptr) return fail(Error::Unexpected);
  {
    ScopedSize size(width, height);
    char type[32];
    std::snprintf(type, sizeof type, "%s", colors == PeerColors::direct ? "vte-direct" : "xterm-256color");
    state->screen = newterm(type, state->out, state->in);
  }
  if (state->screen == nullptr) return fail(Error::Unexpected);
  set_term(state->screen);
  if (start_color() == ERR || use_default_colors() == ERR) return fail(Error::Unexpected);
  // Direct mode packs RGB into colour numbers, so it needs at least 2^24 colours.
  if (colors == PeerColors::direct && COLORS < 0x1000000) return fail(Error::Unexpected);
  // Confirms that ScopedSize took effect.
  if (static_cast<uint32_t>(LINES) != height || static_cast<uint32_t>(COLS) != width) return fail(Error::Unexpected);
  std::fflush(state->out);
  std::unique_ptr<NcursesPeer> peer(new NcursesPeer(std::move(state), std::move(output)));
  // Taken after the flush, so the first frame's output holds none of newterm's set-up.
  peer->setup_ = peer->output_.take();
  return peer;
}

void NcursesPeer::put(const CellBuffer& cells, const GraphemePool& pool) {
  State& s = *state_;
  set_term(s.screen);
  // Clipped to both the peer's size and the buffer's size.
  for (uint32_t y = 0; y < s.height && y < cells.height; ++y) {
    for (uint32_t x = 0; x < s.width && x < cells.width; ++x) {
      size_t i = static_cast<size_t>(y) * cells.width + x;
      CellChar ch = cells.chars[i];
      // A continuation cell belongs to the wide character in an earlier cell, which already covers
      // it.
      if (cell_char_is_continuation(ch)) continue;
      // Zero-filled, so the text stays terminated whatever count is stored.
      wchar_t text[CCHARW_MAX + 1] = {};
      if (cell_char_is_grapheme_start(ch)) {
        auto bytes = grapheme_pool_get_bytes(pool, cell_char_gid(ch));
        size_t n = 0;
        for (size_t at = 0; bytes && at < bytes->size();) {
          Utf8Decoded d = utf8_decode(bytes->data() + at, bytes->size() - at);
          // The limit is checked before storing, so at most CCHARW_MAX code points are kept; the
          // cell is still drawn, with its extra marks dropped, and counted as refused.
          if (n == CCHARW_MAX) {
            ++refused_;
            break;
          }
          text[n++] = static_cast<wchar_t>(d.code_point);
          at += d.length;
        }
      } else {
        // Any other cell value is used directly as the character.
        text[0] = static_cast<wchar_t>(ch);
      }
      TextAttributes attributes = cells.attributes[i];
      // The cell is still drawn without the strike, but counted.
      if (attributes & kAttrStrikethrough) ++refused_;
      auto pair = s.pair_for(s.color_number(cells.fg[i], false), s.color_number(cells.bg[i], true));
      if (!pair) {
        ++refused_;
        // Falls back to pair 0, the default colours.
        pair = 0;
      }
      cchar_t cell;
      int pair_number = *pair;
      // The pair goes through the last argument, which takes extended pair numbers, while the
      // short pair argument stays 0.
      setcchar(&cell, text, curses_attributes(attributes), 0, &pair_number);
      // The bottom-right cell is stored although the cursor cannot move on.
      mvwadd_wch(stdscr, static_cast<int>(y), static_cast<int>(x), &cell);
    }
  }
}

void NcursesPeer::update(bool full) {
  set_term(state_->screen);
  // Marking curscr as cleared makes the next doupdate repaint the whole screen.
  if (full) clearok(curscr, TRUE);
  wnoutrefresh(stdscr);
  doupdate();
  // The flush moves the bytes from the stdio buffer into the memory file before take_output reads
  // them.
  std::fflush(state_->out);
}

}  // namespace zox::testing
