#pragma once
// The review document of the summary screen and the arithmetic of its
// scroll bar, apart from the drawing so that both can be checked alone.

#include <cstdint>
#include <string>

#include "base/result.h"
#include "installer/ui/ui_model.h"

namespace zox {

// The plan and the settings as the lines the user reviews before
// installing. OutOfMemory when the text cannot grow; Overflow when a size in
// bytes does not fit 64 bits.
[[nodiscard]] Result<std::string> compose_summary_document(const UiModel& model);

struct SummaryScroll {
  uint64_t max_scroll = 0;  // lines beyond the view
  uint64_t scroll = 0;      // the first line shown, clamped
  uint64_t thumb_rows = 0;  // 0 when the document fits
  uint64_t thumb_top = 0;   // rows below the view's top
};

// For a document of `lines` wrapped lines in a view of `view_rows` rows.
SummaryScroll summary_scroll_bar(uint64_t lines, uint64_t view_rows, uint64_t scroll) noexcept;

}  // namespace zox
