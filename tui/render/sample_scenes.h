#pragma once
// A few small drawings kept as shared fixtures: the cell buffer's tests check
// them as text, and the renderer's terminal-emulator oracle renders them and
// compares the emulator's screen with the buffer cell by cell. They hold only
// what every width method and the emulator agree on: ASCII, box drawing,
// CJK, and letters with combining marks.

#include <cstdint>
#include <span>
#include <string_view>

#include "base/result.h"
#include "tui/render/cell_buffer.h"

namespace zox {

struct SampleScene {
  std::string_view name;
  uint32_t width;
  uint32_t height;
  // Draws into a buffer of width x height, cleared to opaque black.
  Result<void> (*draw)(CellBuffer& buffer);
  // buffer_text of the result.
  std::string_view expected_text;
};

std::span<const SampleScene> sample_scenes();

}  // namespace zox
