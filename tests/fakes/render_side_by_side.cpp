/*
 * Builds a renderer and an ncurses peer of one size that share the grapheme and link pools, draws
 * each frame into both, and feeds their bytes into two libvterm screens that persist across
 * frames, so a frame rendered only as changes is compared against the screen the earlier frames
 * left behind.
 */
#include "tests/fakes/render_side_by_side.h"

namespace zox::testing {

Result<std::unique_ptr<SideBySide>> SideBySide::create(uint32_t width, uint32_t height, PeerColors colors,
                                                       GraphemePool& graphemes, LinkPool& links) {
  MemoryFile output = TRY(MemoryFile::create("zox-frames"));
  std::unique_ptr<SideBySide> pair(new SideBySide(width, height, std::move(output)));
  pair->sink_.fd = pair->output_.fd();
  pair->width_ = width;
  pair->height_ = height;
  pair->graphemes_ = &graphemes;
  TerminalCaps caps;
  // Direct colour only in direct mode; 256-colour output is enabled in either mode.
  caps.rgb = colors == PeerColors::direct;
  caps.ansi256 = true;
  pair->renderer_ = TRY(renderer_create_with_caps(width, height, graphemes, &links, caps,
                                                  fd_sink(pair->sink_)));
  BufferOptions options;
  options.grapheme_pool = &graphemes;
  options.link_pool = &links;
  // Drawn into exactly as the renderer's next buffer is.
  options.backdrop_color = pair->renderer_->next->backdrop_color;
  options.width_method = pair->renderer_->next->width_method;
  pair->scratch_ = TRY(buffer_init(width, height, options));
  pair->peer_ = TRY(NcursesPeer::create(width, height, colors));
  // The peer's setup bytes reach its emulated screen before any frame, so the first comparison
  // starts from the state that initialisation left.
  pair->ncurses_screen_.feed(pair->peer_->setup_bytes());
  return pair;
}

bool SideBySide::place(const DrawFrame& draw) {
  if (!draw(*renderer_->next, renderer_->cursor)) return false;
  // The scratch buffer is reused between frames, so it is cleared with the renderer's clear colour
  // before the second call of draw; ours is always drawn first.
  buffer_clear(*scratch_, renderer_->clear_color);
  if (!draw(*scratch_, scratch_cursor_)) return false;
  peer_->put(*scratch_, *graphemes_);
  return true;
}

bool SideBySide::render_ours(bool full) { return render_frame(*renderer_, full) == FrameResult::written; }

void SideBySide::render_ncurses(bool full) { peer_->update(full); }

void SideBySide::discard_output() {
  output_.discard();
  peer_->discard_output();
}

SideBySideFrame SideBySide::frame(const DrawFrame& draw, bool full) {
  SideBySideFrame out;
  uint64_t refused_before = peer_->refused_cells();
  if (!place(draw)) {
    out.differences.push_back("the drawing failed");
    return out;
  }
  if (!render_ours(full)) {
    out.differences.push_back("our frame failed");
    return out;
  }
  out.zox = output_.take();
  render_ncurses(full);
  out.ncurses = peer_->take_output();
  // Comparing against the count taken before place attributes only this frame's refused cells to
  // it.
  if (peer_->refused_cells() != refused_before) out.differences.push_back("ncurses could not take some cells");
  zox_screen_.feed(out.zox);
  ncurses_screen_.feed(out.ncurses);
  for (std::string& d : compare_screens(zox_screen_, ncurses_screen_, static_cast<int>(height_),
                                        static_cast<int>(width_)))
    out.differences.push_back(std::move(d));
  return out;
}

}  // namespace zox::testing
