#pragma once
// Our renderer and ncurses on the same frames: each frame is drawn once for
// each, both outputs are replayed through libvterm, and the two emulated
// screens are compared cell by cell. Benchmarks compare bytes and time only
// over frames whose screens agree.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "tests/fakes/ncurses_peer.h"
#include "tests/oracle/vterm_oracle.h"
#include "tui/render/renderer.h"

namespace zox::testing {

struct RecordingSink {
  std::string last;
  static Result<void> write(void* context, const char* bytes, size_t length) {
    static_cast<RecordingSink*>(context)->last.assign(bytes, length);
    return {};
  }
};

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

  // ncurses's frame alone (the drawing into our cell buffer included, as it
  // is for ours), for timing.
  bool ncurses_frame(const DrawFrame& draw, bool full);

  // Ours alone is drawn into this renderer's next buffer and rendered.
  Renderer& renderer() { return *renderer_; }

 private:
  bool zox_frame(const DrawFrame& draw, bool full);

  SideBySide(uint32_t width, uint32_t height) : zox_screen_(height, width), ncurses_screen_(height, width) {}

  uint32_t width_ = 0;
  uint32_t height_ = 0;
  GraphemePool* graphemes_ = nullptr;
  RecordingSink sink_;
  RendererPtr renderer_;
  CellBufferPtr scratch_;
  CursorRequest scratch_cursor_;
  std::unique_ptr<NcursesPeer> peer_;
  VtermScreen zox_screen_;
  VtermScreen ncurses_screen_;
};

}  // namespace zox::testing
