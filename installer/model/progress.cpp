/*
 * Keeps one installation's progress in ProgressState: work_item_applies decides which items count,
 * and progress_update marks completed items in a bitmask and recomputes the weighted percent over
 * the counted items.
 */
#include "installer/model/progress.h"

#include <algorithm>

namespace zox {
namespace {

// One bit per item; with 22 items the mask fits in 32 bits.
constexpr uint32_t bit_of(WorkItem item) { return 1u << static_cast<uint32_t>(item); }

}  // namespace

bool work_item_applies(const ProgressState& state, WorkItem item) noexcept {
  switch (item) {
    case WorkItem::shared_esp: return state.shared_esp != 0;
    case WorkItem::open_encryption:
    case WorkItem::close_encryption: return state.encryption != 0;
    case WorkItem::wifi_profile: return state.wifi != 0;
    // Any value at or beyond kWorkItemCount never counts.
    default: return static_cast<size_t>(item) < kWorkItemCount;
  }
}

ProgressReport progress_update(ProgressState& state, WorkItem item, bool completed,
                               uint32_t item_percent) noexcept {
  if (!work_item_applies(state, item)) {
    return {state.last_item, state.last_completed, state.last_percent};
  }
  if (completed) state.done_mask |= bit_of(item);

  uint64_t total = 0;
  // Sums are kept in hundredths of a weight point, so dividing by the total weight gives the
  // percent directly; for example (400 + 50·60) / 96 gives 35.
  uint64_t achieved = 0;
  for (size_t index = 0; index < kWorkItemCount; ++index) {
    auto counted = static_cast<WorkItem>(index);
    if (!work_item_applies(state, counted)) continue;
    uint32_t weight = work_item_weight(counted);
    total += weight;
    if ((state.done_mask & bit_of(counted)) != 0) achieved += 100ull * weight;
  }
  // An item already done was counted whole above, so its partial percent is not added again.
  if ((state.done_mask & bit_of(item)) == 0) {
    achieved += uint64_t{std::min<uint32_t>(item_percent, 100)} * work_item_weight(item);
  }

  // Only the completed event may show 100; a report never moves the bar back.
  uint64_t percent = total == 0 ? 0 : achieved / total;
  percent = std::min<uint64_t>(percent, 99);
  percent = std::max<uint64_t>(percent, state.last_percent);

  state.last_item = item;
  state.last_completed = completed ? 1 : 0;
  state.last_percent = static_cast<uint8_t>(percent);
  return {item, state.last_completed, state.last_percent};
}

}  // namespace zox
