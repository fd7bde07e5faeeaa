#pragma once
// The state that char and word wrapping share while they lay a buffer's
// lines out into a view's virtual lines: where the running weight offset
// and the current virtual line stand, and the steps that append pieces and
// finish lines. Storage failures (std::bad_alloc from the view's lists) are
// caught by the layouts' callbacks, which then set `failed`.

#include <cstdint>
#include <new>

#include "tui/text/text_buffer_view.h"

namespace zox {

// Whether a piece may join the line's last chunk when it continues it.
enum class MergePieces : uint8_t { no, yes };

struct LineLayout {
  explicit LineLayout(TextBufferView& view) : view(view) {}

  TextBufferView& view;
  uint32_t weight_offset = 0;       // running
  uint32_t source_line = 0;
  uint32_t source_column = 0;       // where the current virtual line starts
  uint32_t line_width = 0;          // of the current virtual line
  uint32_t line_weight_offset = 0;  // of the current virtual line
  uint32_t line_first_chunk = 0;    // its first chunk in view.chunks
  uint32_t source_first_line = 0;   // first virtual line of the source line
  uint32_t source_line_lines = 0;   // virtual lines of the source line so far
  bool failed = false;

  bool line_has_content() const { return view.chunks.size() > line_first_chunk; }

  void emit(TextSegment& segment, uint32_t byte_start, uint32_t byte_len, uint32_t column,
            uint32_t width, MergePieces merge);
  void finish_line();
  // A space that is on no virtual line: the current (empty) line starts
  // after it.
  void skip_columns(uint32_t width);
  // The common end of a source line for char and word wrapping.
  void end_source_line(uint32_t source_width);
};

// One step of a layout, run from a rope walk callback: nothing once the
// layout has failed, and a storage failure marks it failed.
template <typename Layout, typename Step>
void run_layout_step(void* context, Step step) {
  auto& layout = *static_cast<Layout*>(context);
  if (layout.failed) return;
  try {
    step(layout);
  } catch (const std::bad_alloc&) {
    layout.failed = true;
  }
}

// Rebuilds the view's lines with word wrapping at `capacity` columns;
// false when storage or a measurement failed.
bool layout_word_wrap(TextBufferView& view, uint32_t capacity);

}  // namespace zox
