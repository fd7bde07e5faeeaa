#pragma once
// The "ui=progress" line that follows the progress bar while the progress
// screen shows: one line per distinct set of values on each visit.

#include <cstdint>
#include <optional>

#include "installer/ui/screen_layout.h"
#include "installer/ui/ui_model.h"
#include "installer/model/work_items.h"

namespace zox {

struct ProgressLogValues {
  WorkItem work = WorkItem::validation;
  bool completed = false;
  uint8_t percent = 0;
  uint32_t x = 0;
  uint32_t y = 0;  // the bar's first row
  uint32_t width = 0;
  uint32_t filled = 0;  // columns of the bar that are filled
  friend constexpr bool operator==(const ProgressLogValues&, const ProgressLogValues&) = default;
};

// Owned by the main loop, emptied whenever the progress screen is entered.
struct ProgressLogMemory {
  std::optional<ProgressLogValues> last;
};

ProgressLogValues progress_log_values(const ScreenGeometry& geometry, const UiModel& model) noexcept;

// Logs the values unless they are the ones logged last on this visit, and
// remembers them (also when the queue drops the line).
void write_progress_log_line(ProgressLogMemory& memory, const ProgressLogValues& values) noexcept;

}  // namespace zox
