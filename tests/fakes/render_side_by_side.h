#pragma once
// Our renderer and ncurses on the same frames: each frame is drawn once for
// each, both renderers write it by write() into a memory file of their own
// (the same kind of sink, as a terminal would be), both outputs are replayed
// through libvterm, and the two emulated screens are compared cell by cell. Benchmarks compare bytes and time only
// over frames whose screens agree.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/fd_util.h"
#include "tests/fakes/memory_file.h"
#include "tests/fakes/ncurses_peer.h"
#include "tests/oracle/vterm_oracle.h"
#include "tui/render/renderer.h"

namespace zox::testing {

// Draws one frame into a buffer of the renderer's size; false on failure.
using DrawFrame = std::function<bool(CellBuffer& cells, CursorRequest& cursor)>;

struct SideBySideFrame {
  std::string zox;
  std::string ncurses;
  // Where the two emulated screens differ; empty when they agree.
  std::vector<std::string> differences;
};

class SideBySide {
 public:
  static Result<std::unique_ptr<SideBySide>> create(uint32_t width, uint32_t height, PeerColors colors,
                                                    GraphemePool& graphemes, LinkPool& links);

  // Draws the frame for both renderers and renders it: in full (our forced
  // frame, ncurses's repaint), or only what changed since the last frame.
  SideBySideFrame frame(const DrawFrame& draw, bool full);

  // For timing the two renderers apart from the drawing: the frame is drawn
  // into our renderer's next buffer and, converted into curses cells, into
  // ncurses's screen, without rendering either.
  bool place(const DrawFrame& draw);
  // Each renderer's frame alone, its bytes written into its file and not
  // read back (our forced frame, ncurses's repaint with `full`).
  bool render_ours(bool full);
  void render_ncurses(bool full);
  // Forgets the bytes both renderers wrote.
  void discard_output();

  Renderer& renderer() { return *renderer_; }

 private:
  SideBySide(uint32_t width, uint32_t height, MemoryFile output)
      : output_(std::move(output)), zox_screen_(height, width), ncurses_screen_(height, width) {}

  uint32_t width_ = 0;
  uint32_t height_ = 0;
  GraphemePool* graphemes_ = nullptr;
  MemoryFile output_;
  FdSink sink_;
  RendererPtr renderer_;
  CellBufferPtr scratch_;
  CursorRequest scratch_cursor_;
  std::unique_ptr<NcursesPeer> peer_;
  VtermScreen zox_screen_;
  VtermScreen ncurses_screen_;
};

}  // namespace zox::testing
