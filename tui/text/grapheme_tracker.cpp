/*
 * Keeps a count per gid in the map and calls the grapheme pool only when a gid enters or leaves
 * it, so each tracker holds one pool reference per distinct gid. Failures go to
 * panic_tracker_failure instead of being returned.
 */
#include "tui/text/grapheme_tracker.h"

#include "tui/text/text_panic.h"

namespace zox {

void GraphemeTracker::add(Gid gid) {
  auto slot = counts_.get_or_put(gid);
  if (!slot) panic_tracker_failure("GraphemeTracker.add failed: ", slot.error());
  ++*slot->count;
  // Only a newly inserted key takes the pool reference.
  if (!slot->inserted) return;
  if (auto taken = grapheme_pool_incref(*pool_, gid); !taken)
    panic_tracker_failure("GraphemeTracker.add incref failed: ", taken.error());
}

void GraphemeTracker::remove(Gid gid) {
  uint32_t* count = counts_.find(gid);
  if (!count) return;
  // Counts of two or more just drop by one. A count of one means this was the last cell, so the
  // key is erased and the reference given back.
  if (*count >= 2) {
    --*count;
    return;
  }
  counts_.erase(gid);
  if (auto dropped = grapheme_pool_decref(*pool_, gid); !dropped)
    panic_tracker_failure("GraphemeTracker.remove decref failed: ", dropped.error());
}

void GraphemeTracker::decRefAll() {
  counts_.for_each([this](uint32_t gid, uint32_t) {
    if (auto dropped = grapheme_pool_decref(*pool_, gid); !dropped)
      panic_tracker_failure("GraphemeTracker.decRefAll decref failed: ", dropped.error());
  });
  counts_.clear();
}

uint32_t GraphemeTracker::count(Gid gid) const {
  const uint32_t* count = counts_.find(gid);
  return count ? *count : 0;
}

void grapheme_tracker_replace(GraphemeTracker& tracker, std::optional<Gid> old_gid,
                              std::optional<Gid> new_gid) {
  if (old_gid == new_gid) return;
  if (new_gid) tracker.add(*new_gid);
  if (old_gid) tracker.remove(*old_gid);
}

}  // namespace zox
