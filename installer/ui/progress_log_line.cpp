/*
 * Turns the model and the screen geometry into the values the progress log line reports, and logs
 * them only when they change. progress_log_values places the bar two rows into the body and uses
 * the same clamp-then-scale as the drawn bar. write_progress_log_line compares the values with the
 * memory's last set, stores them, then logs them.
 */
#include "installer/ui/progress_log_line.h"

#include <algorithm>

#include "installer/log/diagnostic_log.h"

namespace zox {

ProgressLogValues progress_log_values(const ScreenGeometry& geometry, const UiModel& model) noexcept {
  uint64_t percent = std::min<uint8_t>(model.progress_percent, 100);
  return ProgressLogValues{
      .work = model.progress_item,
      .completed = model.progress_item_done != 0,
      .percent = model.progress_percent,
      .x = geometry.body.x,
      .y = geometry.body.y + 2,
      .width = geometry.body.width,
      .filled = static_cast<uint32_t>(percent * geometry.body.width / 100),
  };
}

void write_progress_log_line(ProgressLogMemory& memory, const ProgressLogValues& values) noexcept {
  // An empty memory never compares equal, so the first call after the memory is emptied always
  // logs.
  if (memory.last == values) return;
  // The values are stored before the log call, so the same set is not retried on a later frame.
  memory.last = values;
  diagnostic_log(DiagnosticLevel::info,
                 {"ui=progress work=", work_item_name(values.work), " completed=", log_bool(values.completed),
                  " percent=", LogNumber(uint64_t{values.percent}), " x=", LogNumber(values.x),
                  " y=", LogNumber(values.y), " width=", LogNumber(values.width), " height=2",
                  " filled=", LogNumber(values.filled)});
}

}  // namespace zox
