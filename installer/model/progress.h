#pragma once
// The one computation of an installation's overall percent from its weighted
// work items. Every backend uses it for its progress events, so the percent
// the screens see never decreases and stays below 100 until completion.

#include <cstdint>

#include "installer/model/work_items.h"

namespace zox {

// One per installation; reset when an installation begins.
struct ProgressState {
  uint32_t done_mask = 0;  // one bit per work item
  uint8_t encryption = 0;
  uint8_t shared_esp = 0;
  uint8_t wifi = 0;
  WorkItem last_item = WorkItem::validation;
  uint8_t last_completed = 0;
  uint8_t last_percent = 0;  // 0 to 99
};

// What a progress event carries.
struct ProgressReport {
  WorkItem item = WorkItem::validation;
  uint8_t completed = 0;
  uint8_t percent = 0;
};

// Whether the item counts for this installation: the shared ESP, encryption
// and Wi-Fi profile items only when their flag is set, every other item always.
bool work_item_applies(const ProgressState& state, WorkItem item) noexcept;

// Records a report of `item` (completed or at `item_percent`, 0 to 100) and
// answers the item, completed flag and overall percent to publish. An item
// that does not count leaves everything as it was and answers the last values.
ProgressReport progress_update(ProgressState& state, WorkItem item, bool completed,
                               uint32_t item_percent) noexcept;

}  // namespace zox
