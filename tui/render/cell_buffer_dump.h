#pragma once
// A cell buffer read back as text, for the probes and tests that check what
// was drawn: each row as UTF-8, a cluster's bytes once at its first cell and
// nothing for its continuation cells, code point 0 as a space. A cell whose
// cluster is no longer in the pool reads as U+FFFD.

#include <cstdint>
#include <string>

#include "tui/render/cell_buffer.h"

namespace zox {

std::string buffer_row_text(const CellBuffer& buffer, uint32_t y);

// Every row, each followed by a line feed.
std::string buffer_text(const CellBuffer& buffer);

}  // namespace zox
