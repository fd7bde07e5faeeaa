/*
 * Checks render_frame's exact bytes for small cases and, through a libvterm-backed screen, that
 * the emulator ends up showing what the current buffer holds. The RendererTest fixture shares one
 * grapheme pool, one link pool and one recording sink across the renderers it makes; render
 * asserts that the frame was written and returns the sink's last chunk.
 */
#include "tui/render/renderer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/oracle/vterm_oracle.h"
#include "tui/render/cell_buffer_draw.h"
#include "tui/render/sample_scenes.h"
#include "tests/fakes/recording_sink.h"

namespace zox {
namespace {

class RendererTest : public ::testing::Test {
 protected:
  RendererPtr make(uint32_t w, uint32_t h, TerminalCaps caps = {}) {
    auto r = renderer_create_with_caps(w, h, graphemes, &links, caps, OutputSink{&rec, fakes::RecordingSink::write_result});
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }
  std::string render(Renderer& r, bool force = false) {
    EXPECT_EQ(render_frame(r, force), FrameResult::written);
    // An unchanged frame still makes one sink call with an empty chunk, so for such a frame this
    // returns an empty string rather than the previous frame's bytes.
    return rec.last();
  }
  GraphemePool graphemes;
  LinkPool links;
  fakes::RecordingSink rec;
};

const Color kDefault = color_terminal_default();

// Spaces written as cell text (the cursor style sequence holds one too).
size_t cell_spaces(std::string out) {
  // Removes every 5-byte cursor style sequence before counting.
  for (size_t at; (at = out.find("\x1b[0 q")) != std::string::npos;) out.erase(at, 5);
  size_t spaces = 0;
  for (char c : out) spaces += c == ' ';
  return spaces;
}

// current starts as sentinels, so all 3 x 2 cells are sent; the cursor follows them with the
// default white colour, the style, a move to 1;1 and show.
TEST_F(RendererTest, FirstFrameWritesEveryCellAndTheCursor) {
  auto r = make(3, 2);
  std::string out = render(*r);
  EXPECT_EQ(out.rfind("\x1b[?2026h\x1b[?25l", 0), 0u);
  EXPECT_NE(out.find("\x1b]12;#ffffff\x07\x1b[0 q\x1b[1;1H\x1b[?25h"), std::string::npos);
  EXPECT_TRUE(out.ends_with("\x1b[?2026l"));
  // Six spaces: two rows of three.
  EXPECT_EQ(cell_spaces(out), 6u);
}

// The second frame has nothing to send; force rewrites all 4 x 2 cells and, since the frame began,
// the cursor too.
TEST_F(RendererTest, UnchangedFrameWritesNothingForceRewritesAll) {
  auto r = make(4, 2);
  render(*r);
  EXPECT_EQ(render(*r), "");
  std::string forced = render(*r, /*force=*/true);
  EXPECT_EQ(cell_spaces(forced), 8u);
}

TEST_F(RendererTest, HiddenCursorFirstTimeThenNothing) {
  auto r = make(2, 1);
  render(*r);
  r->cursor.visible = false;
  // The opening already ends in one hide, and place_cursor adds kHideCursor because the record
  // still says visible; the next frame finds the record hidden and sends nothing.
  EXPECT_EQ(render(*r), "\x1b[?2026h\x1b[?25l\x1b[?25l\x1b[?2026l");
  EXPECT_EQ(render(*r), "");
}

TEST_F(RendererTest, OneChangedCellExactBytes) {
  auto r = make(10, 4);
  r->clear_color = kDefault;
  render(*r);
  // Clearing both buffers to kDefault makes them equal, so the render below sends nothing.
  buffer_clear(*r->next, kDefault);
  buffer_clear(*r->current, kDefault);
  // Draw the same background everywhere, then change one cell.
  render(*r);
  buffer_write_cell(*r->next, 4, 2, Cell{'A', 0, kDefault, kDefault});
  std::string out = render(*r);
  // Cell (4, 2) becomes 1-based 3;5. The unchanged cell after it causes one reset, and the frame's
  // closing reset adds the second.
  const std::string head = "\x1b[?2026h\x1b[?25l\x1b[3;5H\x1b[39m\x1b[49mA\x1b[0m\x1b[0m";
  EXPECT_EQ(out.substr(0, head.size()), head);
  EXPECT_TRUE(out.ends_with("\x1b[1;1H\x1b[?25h\x1b[?2026l"));
}

TEST_F(RendererTest, RunsShareOneRestyleAndGapsRestyle) {
  auto r = make(10, 2);
  r->clear_color = kDefault;
  // The first frame sends cells cleared with the transparent clear_color from creation; the second
  // sends kDefault cells, leaving current matching a cleared next.
  render(*r);
  render(*r);
  Cell a{'a', 0, kDefault, kDefault};
  buffer_write_cell(*r->next, 0, 0, a);
  buffer_write_cell(*r->next, 1, 0, Cell{'b', 0, kDefault, kDefault});
  buffer_write_cell(*r->next, 3, 0, Cell{'c', 0, kDefault, kDefault});
  std::string out = render(*r);
  // Cells 0 and 1 share one move and restyle; unchanged cell 2 resets and ends the run, so cell 3
  // needs its own move to column 4.
  EXPECT_NE(out.find("\x1b[1;1H\x1b[39m\x1b[49mab\x1b[0m\x1b[1;4H\x1b[39m\x1b[49mc\x1b[0m"), std::string::npos) << out;
}

TEST_F(RendererTest, BoldAtRowEndResetsBeforeNextRow) {
  auto r = make(3, 2);
  r->clear_color = kDefault;
  render(*r);
  render(*r);
  buffer_write_cell(*r->next, 2, 0, Cell{'B', kAttrBold, kDefault, kDefault});
  buffer_write_cell(*r->next, 0, 1, Cell{'p', 0, kDefault, kDefault});
  std::string out = render(*r);
  // The reset after B comes from count being 1 when row 1 restarts the style, and it is sent
  // before that row's move.
  EXPECT_NE(out.find("\x1b[1;3H\x1b[39m\x1b[49m\x1b[1mB\x1b[0m\x1b[2;1H"), std::string::npos) << out;
}

TEST_F(RendererTest, WideClusterAndReposition) {
  TerminalCaps caps;
  caps.reposition_after_cluster = true;
  auto r = make(4, 1, caps);
  render(*r);
  // Two-column clusters at columns 0 and 2 fill the 4-column row.
  ASSERT_TRUE(buffer_draw_text(*r->next, "\xe4\xb8\xad", 0, 0, kDefault, kDefault, 0).has_value());
  ASSERT_TRUE(buffer_draw_text(*r->next, "\xe4\xb8\xad", 2, 0, kDefault, kDefault, 0).has_value());
  std::string out = render(*r, true);
  // The first cluster is followed by a move to column 3; the second ends at
  // the last column, so no move follows it.
  EXPECT_NE(out.find("\xe4\xb8\xad\x1b[1;3H\xe4\xb8\xad\x1b[0m"), std::string::npos) << out;
}

TEST_F(RendererTest, ExplicitWidthCluster) {
  TerminalCaps caps;
  caps.explicit_width = true;
  auto r = make(4, 1, caps);
  ASSERT_TRUE(buffer_draw_text(*r->next, "\xe4\xb8\xad", 0, 0, kDefault, kDefault, 0).has_value());
  std::string out = render(*r);
  // The width given is right + 1, here 2.
  EXPECT_NE(out.find("\x1b]66;w=2;\xe4\xb8\xad\x1b\\"), std::string::npos);
}

TEST_F(RendererTest, ResizeRepaintsAndClampsCursor) {
  auto r = make(5, 5);
  render(*r);
  r->cursor.column = 5;
  r->cursor.row = 5;
  // Shrinking clamps the 1-based cursor from 5,5 to the new 3,2, and the sentinel refill repaints
  // all 6 cells.
  ASSERT_TRUE(renderer_resize(*r, 3, 2).has_value());
  EXPECT_EQ(r->cursor.column, 3u);
  EXPECT_EQ(r->cursor.row, 2u);
  std::string out = render(*r);
  EXPECT_EQ(cell_spaces(out), 6u);
  EXPECT_EQ(renderer_resize(*r, 0, 2).error(), Error::InvalidDimensions);
}

TEST_F(RendererTest, FailedFrameSendsNothingAndRepairsInFull) {
  auto r = make(400, 200);
  render(*r);
  // Every cell in its own colour restyles every cell: far more than 2 MiB.
  for (uint32_t y = 0; y < 200; ++y)
    for (uint32_t x = 0; x < 400; ++x)
      buffer_write_cell(*r->next, x, y, Cell{'x', 0, color_rgba(x & 0xFF, y, 7), kDefault});
  r->writer.set_growth_limit_for_test(OutputWriter::kFloorCapacity);
  size_t before = rec.chunks().size();
  // Limited to the floor capacity, the writer cannot grow, so the frame fails and the sink gets no
  // call.
  EXPECT_EQ(render_frame(*r, false), FrameResult::failed);
  EXPECT_EQ(rec.chunks().size(), before);
  r->writer.set_growth_limit_for_test(SIZE_MAX);
  // Nothing new was drawn, yet the next frame repairs every cell and sends
  // the cursor and the pointer shape again.
  std::string out = render(*r);
  // 80000 is all 400 x 200 cells: next was cleared after the failed frame, and needs_full_redraw
  // rewrites every one.
  EXPECT_EQ(cell_spaces(out), 80000u);
  EXPECT_NE(out.find("\x1b]12;#ffffff\x07"), std::string::npos);
  EXPECT_NE(out.find("\x1b]22;default\x07"), std::string::npos);
}

TEST_F(RendererTest, LinksOpenAndClose) {
  TerminalCaps caps;
  caps.hyperlinks = true;
  auto r = make(4, 1, caps);
  render(*r);
  auto id = link_pool_alloc(links, "https://zox.invalid/");
  ASSERT_TRUE(id.has_value());
  buffer_write_cell(*r->next, 0, 0, Cell{'L', attributes_with_link(0, *id), kDefault, kDefault});
  buffer_write_cell(*r->next, 1, 0, Cell{'n', 0, kDefault, kDefault});
  std::string out = render(*r);
  std::string open = "\x1b]8;id=" + std::to_string(*id) + ";https://zox.invalid/\x1b\\";
  EXPECT_NE(out.find(open), std::string::npos) << out;
  // The link closes right after L because the next cell has none.
  EXPECT_NE(out.find("L\x1b]8;;\x1b\\"), std::string::npos) << out;
}

// Random scenes, rendered frame after frame without force, must leave
// libvterm showing exactly what the renderer's current buffer holds.
class RendererOracle : public RendererTest, public ::testing::WithParamInterface<ColorCaps> {};

TEST_F(RendererTest, OracleSeesWhatWasNotSent) {
  auto r = make(6, 2);
  testing::VtermScreen screen(2, 6);
  ASSERT_TRUE(buffer_draw_text(*r->next, "abc", 1, 1, kDefault, kDefault, kAttrBold).has_value());
  ASSERT_EQ(render_frame(*r, false), FrameResult::written);
  auto diffs = testing::compare_screen(*r->current, graphemes, screen, ColorCaps{});
  // Until the frame is fed, the emulator's blank screen differs from current in at least the three
  // drawn cells.
  EXPECT_GE(diffs.size(), 3u);
  screen.feed(rec.last());
  EXPECT_TRUE(testing::compare_screen(*r->current, graphemes, screen, ColorCaps{}).empty());
  EXPECT_EQ(screen.row_text(1), " abc  ");
}

TEST_P(RendererOracle, RandomScenes) {
  TerminalCaps caps;
  caps.width_method = 0;
  caps.rgb = GetParam().rgb;
  caps.ansi256 = GetParam().ansi256;
  const uint32_t w = 30, h = 8;
  auto r = make(w, h, caps);
  testing::VtermScreen screen(h, w);
  // A fixed seed keeps the 60 frames reproducible; frames 0, 17, 34 and 51 are forced.
  std::mt19937 rng(1234);
  const std::vector<std::string> pieces = {"hello", "ab", " ", "\xe4\xb8\xad\xe6\x96\x87", "e\xcc\x81",
                                           "\xe2\x94\x8c\xe2\x94\x80\xe2\x94\x90", "\xf0\x9f\x8c\x80",
                                           "\xf0\x9f\x98\x80x", "Z"};
  const std::vector<Color> colors = {kDefault, color_rgba(255, 0, 0), color_rgba(10, 20, 30),
                                     color_palette(5), color_rgba(0, 0, 0, 0)};
  const TextAttributes styles[] = {0, kAttrBold, kAttrItalic | kAttrUnderline, kAttrInverse,
                                   kAttrStrikethrough | kAttrBlink};
  for (int frame = 0; frame < 60; ++frame) {
    int draws = 1 + static_cast<int>(rng() % 12);
    for (int d = 0; d < draws; ++d) {
      const std::string& text = pieces[rng() % pieces.size()];
      uint32_t x = rng() % w, y = rng() % h;
      // Foregrounds come only from the first four colours, so only the background can be fully
      // transparent.
      Color fg = colors[rng() % 4];
      Color bg = colors[rng() % colors.size()];
      (void)buffer_draw_text(*r->next, text, x, y, fg, bg, styles[rng() % 5]);
    }
    r->cursor.column = 1 + rng() % w;
    r->cursor.row = 1 + rng() % h;
    r->cursor.visible = rng() % 4 != 0;
    ASSERT_EQ(render_frame(*r, frame % 17 == 0), FrameResult::written);
    screen.feed(rec.last());
    auto diffs = testing::compare_screen(*r->current, graphemes, screen, GetParam());
    // front() is evaluated only when the assertion fails, so diffs is not empty then.
    ASSERT_TRUE(diffs.empty()) << "frame " << frame << ": " << diffs.front();
    if (r->cursor.visible) {
      // The emulator's cursor is 0-based and the request is 1-based.
      EXPECT_EQ(screen.cursor_row(), static_cast<int>(r->cursor.row) - 1);
      EXPECT_EQ(screen.cursor_col(), static_cast<int>(r->cursor.column) - 1);
    }
    EXPECT_EQ(screen.cursor_visible(), r->cursor.visible);
  }
}

// Runs with RGB and 256 colours, with 256 colours only, and with neither.
INSTANTIATE_TEST_SUITE_P(Caps, RendererOracle,
                         ::testing::Values(ColorCaps{true, true}, ColorCaps{false, true}, ColorCaps{false, false}));

}  // namespace
}  // namespace zox

namespace zox {
namespace {

// The shared sample scenes, rendered and read back by libvterm.
TEST_F(RendererTest, OracleSampleScenes) {
  TerminalCaps caps;
  caps.width_method = 0;
  for (const SampleScene& scene : sample_scenes()) {
    auto r = make(scene.width, scene.height, caps);
    // SampleScene::draw expects a buffer cleared to opaque black; one unforced frame suffices
    // because current starts as sentinels.
    buffer_clear(*r->next, kColorOpaqueBlack);
    ASSERT_TRUE(scene.draw(*r->next).has_value()) << scene.name;
    ASSERT_EQ(render_frame(*r, false), FrameResult::written);
    testing::VtermScreen screen(static_cast<int>(scene.height), static_cast<int>(scene.width));
    screen.feed(rec.last());
    auto diffs = testing::compare_screen(*r->current, graphemes, screen, ColorCaps{});
    EXPECT_TRUE(diffs.empty()) << scene.name << ": " << diffs.front();
  }
}

}  // namespace
}  // namespace zox
