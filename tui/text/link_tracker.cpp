/*
 * Counts cells per link id and calls the link pool only when an id is first counted or when its
 * count falls to zero. link_pool_incref and link_pool_decref ignore ids that name no live slot.
 */
#include "tui/text/link_tracker.h"

#include "tui/text/text_panic.h"

namespace zox {

LinkTracker::~LinkTracker() { link_tracker_release_all(*this); }

void LinkTracker::addCellRef(LinkId id) {
  auto slot = counts_.get_or_put(id);
  if (!slot) panic_tracker_failure("LinkTracker.addCellRef getOrPut failed: ", slot.error());
  ++*slot->count;
  if (slot->inserted) link_pool_incref(*pool_, id);
}

uint32_t LinkTracker::count(LinkId id) const {
  const uint32_t* count = counts_.find(id);
  return count ? *count : 0;
}

void link_tracker_remove_cell_ref(LinkTracker& tracker, LinkId id) {
  uint32_t* count = tracker.map().find(id);
  // Unknown ids and zero counts are ignored, so an extra remove cannot underflow the count.
  if (!count || *count == 0) return;
  if (--*count != 0) return;
  tracker.map().erase(id);
  link_pool_decref(tracker.pool(), id);
}

void link_tracker_release_all(LinkTracker& tracker) {
  LinkPool& pool = tracker.pool();
  tracker.map().for_each([&pool](uint32_t id, uint32_t) { link_pool_decref(pool, id); });
  tracker.clear();
}

}  // namespace zox
