#pragma once
// ncurses as a peer renderer: it is handed the cells our drawing produced
// and writes them with its own screen optimiser (newterm with an explicit
// terminal type, output into a memory file by write(), as into a terminal), so the bytes and the time of
// both renderers can be set side by side on the same frames.

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "tests/fakes/memory_file.h"
#include "tui/render/cell_buffer.h"
#include "tui/text/grapheme_pool.h"

namespace zox::testing {

enum class PeerColors : uint8_t {
  direct,       // 24-bit colours (TERM=vte-direct: the xterm-style "38;2;r;g;b" form)
  palette_256,  // the 256-colour palette (TERM=xterm-256color), nearest entry as ours
};

class NcursesPeer {
 public:
  // Fails with Unexpected when ncurses refuses the terminal (its description
  // missing, or no colour pairs).
  static Result<std::unique_ptr<NcursesPeer>> create(uint32_t width, uint32_t height, PeerColors colors);
  ~NcursesPeer();
  NcursesPeer(const NcursesPeer&) = delete;
  NcursesPeer& operator=(const NcursesPeer&) = delete;

  // A frame in two halves, so that ncurses's own work can be timed apart
  // from the conversion of our cells into curses cells: `put` converts every
  // cell of `cells` (the peer's size) and stores it in the curses screen;
  // `update` has ncurses write the screen into its memory file, flushed:
  // with `full` the whole screen is repainted, as our forced frame does;
  // otherwise only what changed since its last update.
  void put(const CellBuffer& cells, const GraphemePool& pool);
  void update(bool full);
  // The bytes `update` wrote since the last take; or forgets them.
  std::string take_output() { return output_.take(); }
  void discard_output() { output_.discard(); }

  // What newterm wrote before the first frame (alternate screen and the
  // like): a terminal replaying the frames needs it first.
  const std::string& setup_bytes() const { return setup_; }

  // Cells ncurses was given but could not take (more marks than a curses
  // cell holds, or a colour pair beyond its table). A frame with such cells
  // is not comparable.
  uint64_t refused_cells() const { return refused_; }

 private:
  struct State;
  NcursesPeer(std::unique_ptr<State> state, MemoryFile output);

  std::unique_ptr<State> state_;
  MemoryFile output_;
  std::string setup_;
  uint64_t refused_ = 0;
};

}  // namespace zox::testing
