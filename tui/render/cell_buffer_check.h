#pragma once
// A consistency check of a drawn cell buffer, for tests, fuzz targets and
// probes: every cluster is whole (its first cell followed by exactly its
// continuation cells, no continuation cell without its first cell), every
// cluster on screen is tracked and alive in the pool, every link is counted
// once per cell that carries it, and no control character is cell text.
// The renderer's mirror buffer, filled by buffer_copy_cell, passes it only
// once a whole frame has been copied.

#include <optional>
#include <string>

#include "tui/render/cell_buffer.h"

namespace zox {

// The first inconsistency found, described for a test failure; none when the
// buffer is consistent.
std::optional<std::string> buffer_find_inconsistency(const CellBuffer& buffer);

}  // namespace zox
