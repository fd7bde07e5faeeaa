#pragma once
// Counts, for one cell buffer, how many of its cells hold each gid, and
// holds exactly one pool reference per distinct gid: the pool's count is the
// number of buffers showing a cluster, and writing or clearing cells costs a
// map update instead of a pool operation. A failure would leave the counts
// wrong, so it is a fatal stop rather than an error value.

#include <cstdint>
#include <optional>

#include "tui/text/grapheme_pool.h"
#include "tui/text/u32_count_map.h"

namespace zox {

class GraphemeTracker {
 public:
  explicit GraphemeTracker(GraphemePool& pool) : pool_(&pool) {}
  // Gives back the reference of every gid still counted; the pool must
  // outlive its trackers.
  ~GraphemeTracker() { decRefAll(); }
  GraphemeTracker(const GraphemeTracker&) = delete;
  GraphemeTracker& operator=(const GraphemeTracker&) = delete;

  // One more cell holds gid; the first one takes the pool reference.
  void add(Gid gid);
  // One cell less holds gid; the last one drops the pool reference. A gid
  // the tracker does not count is ignored.
  void remove(Gid gid);
  // Drops the pool reference of every counted gid and empties the map,
  // keeping its capacity.
  void decRefAll();

  bool is_empty() const { return counts_.empty(); }
  // Empties the map and keeps its capacity (a frame's clear must not allocate).
  void clear() { counts_.clear(); }
  uint32_t count(Gid gid) const;
  GraphemePool& pool() const { return *pool_; }
  U32CountMap& map() { return counts_; }
  const U32CountMap& map() const { return counts_; }

 private:
  GraphemePool* pool_;
  U32CountMap counts_;
};

// A cell changes from old to new: add new first, then remove old, so a
// cluster moving within one buffer never drops to zero on the way.
void grapheme_tracker_replace(GraphemeTracker& tracker, std::optional<Gid> old_gid,
                              std::optional<Gid> new_gid);

}  // namespace zox
