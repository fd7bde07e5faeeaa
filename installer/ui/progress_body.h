#pragma once
// What the progress screen shows of the installation's work.

#include <cstdint>
#include <string_view>

#include "installer/model/work_items.h"

namespace zox {

// "Copy system image" and the like: the step as the progress screen names it.
std::string_view work_item_text(WorkItem item) noexcept;

// Columns of a bar `width` wide that `percent` fills (above 100 counts as
// 100); the progress log line reports the same number.
uint32_t progress_filled_columns(uint8_t percent, uint32_t width) noexcept;

}  // namespace zox
