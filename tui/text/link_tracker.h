#pragma once
// Counts, for one cell buffer, how many of its cells carry each link id and
// holds one link-pool reference per distinct id. Links are decoration: an id
// that names no live slot is counted without a reference, and only a count
// map that cannot grow is fatal.

#include <cstdint>

#include "tui/text/link_pool.h"
#include "tui/text/u32_count_map.h"

namespace zox {

class LinkTracker {
 public:
  explicit LinkTracker(LinkPool& pool) : pool_(&pool) {}
  // Gives back the reference of every id still counted; the pool must
  // outlive its trackers.
  ~LinkTracker();
  LinkTracker(const LinkTracker&) = delete;
  LinkTracker& operator=(const LinkTracker&) = delete;

  // One more cell carries the link (the cell buffer never passes id 0).
  void addCellRef(LinkId id);

  bool is_empty() const { return counts_.empty(); }
  // Empties the map and keeps its capacity.
  void clear() { counts_.clear(); }
  uint32_t count(LinkId id) const;
  LinkPool& pool() const { return *pool_; }
  U32CountMap& map() { return counts_; }
  const U32CountMap& map() const { return counts_; }

 private:
  LinkPool* pool_;
  U32CountMap counts_;
};

// One cell less carries the link; the last one drops the pool reference.
void link_tracker_remove_cell_ref(LinkTracker& tracker, LinkId id);

// Drops the pool reference of every counted id and empties the map, keeping
// its capacity.
void link_tracker_release_all(LinkTracker& tracker);

}  // namespace zox
