/*
 * Tests the reference counting between per-buffer trackers and the grapheme and link pools, the
 * fatal stops of failed pool calls, and the count map the trackers rely on. The expectations show
 * that a tracker counts cells per id but holds one pool reference per tracked id, and that it
 * gives references back on release or destruction. A randomized test drives two model grids that
 * share the pools and recounts every cell against tracker and pool state.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tui/text/cell_char.h"
#include "tui/text/grapheme_tracker.h"
#include "tui/text/link_tracker.h"
#include "tui/text/text_panic.h"

namespace zox {
namespace {

// Three cells of one gid give a count of 3 but a pool refcount of 1. Only the third remove drops
// that reference and frees the slot.
TEST(GraphemeTracker, CountsCellsAndHoldsOnePoolReference) {
  GraphemePool pool;
  GraphemeTracker tracker(pool);
  const Gid gid = grapheme_pool_alloc(pool, "é").value();
  for (int i = 0; i < 3; ++i) tracker.add(gid);
  EXPECT_EQ(tracker.count(gid), 3u);
  EXPECT_EQ(grapheme_pool_refcount(pool, gid).value(), 1u);
  // Recorded so the test can see class 0's free list grow by one once the cluster is freed.
  const size_t free_before = pool.classes[0].free_list.size();

  tracker.remove(gid);
  tracker.remove(gid);
  EXPECT_EQ(grapheme_pool_refcount(pool, gid).value(), 1u);
  tracker.remove(gid);
  EXPECT_TRUE(tracker.is_empty());
  EXPECT_EQ(grapheme_pool_get_bytes(pool, gid).error(), Error::InvalidId);
  EXPECT_EQ(pool.classes[0].free_list.size(), free_before + 1);
  tracker.remove(gid);  // no longer counted: ignored
}

// The pool refcount counts trackers, not cells, so one cluster shown by two buffers has refcount
// 2.
TEST(GraphemeTracker, TwoBuffersShareOneCluster) {
  GraphemePool pool;
  GraphemeTracker first(pool), second(pool);
  const Gid gid = grapheme_pool_alloc(pool, "👍🏽").value();
  first.add(gid);
  second.add(gid);
  EXPECT_EQ(grapheme_pool_refcount(pool, gid).value(), 2u);
  first.decRefAll();
  EXPECT_TRUE(first.is_empty());
  EXPECT_EQ(grapheme_pool_refcount(pool, gid).value(), 1u);
  EXPECT_EQ(grapheme_pool_find(pool, "👍🏽"), gid);
  // Allocating bytes that are still interned returns the existing gid. As the next block shows,
  // this does not raise the refcount; only a tracker add does.
  EXPECT_EQ(grapheme_pool_alloc(pool, "👍🏽").value(), gid);
  {
    GraphemeTracker third(pool);
    third.add(gid);
    EXPECT_EQ(grapheme_pool_refcount(pool, gid).value(), 2u);
  }
  // A destroyed tracker gives its reference back.
  EXPECT_EQ(grapheme_pool_refcount(pool, gid).value(), 1u);
}

// Walks the replace shapes. None to none and a to a change nothing, a to b moves the single count
// and frees a, and b to none empties the tracker.
TEST(GraphemeTracker, ReplaceCases) {
  GraphemePool pool;
  GraphemeTracker tracker(pool);
  const Gid a = grapheme_pool_alloc(pool, "é").value();
  const Gid b = grapheme_pool_alloc(pool, "ö").value();
  grapheme_tracker_replace(tracker, std::nullopt, std::nullopt);
  EXPECT_TRUE(tracker.is_empty());
  grapheme_tracker_replace(tracker, std::nullopt, a);
  EXPECT_EQ(tracker.count(a), 1u);
  grapheme_tracker_replace(tracker, a, a);
  EXPECT_EQ(tracker.count(a), 1u);
  grapheme_tracker_replace(tracker, a, b);
  EXPECT_EQ(tracker.count(a), 0u);
  EXPECT_EQ(tracker.count(b), 1u);
  EXPECT_EQ(grapheme_pool_get_bytes(pool, a).error(), Error::InvalidId);
  grapheme_tracker_replace(tracker, b, std::nullopt);
  EXPECT_TRUE(tracker.is_empty());
  grapheme_tracker_replace(tracker, b, std::nullopt);  // not counted: ignored
}

// Each EXPECT_DEATH block runs in a child process and must end with the given fatal message.
TEST(GraphemeTrackerDeath, FailuresStopWithTheirMessage) {
  EXPECT_DEATH(
      {
        GraphemePool pool;
        GraphemeTracker tracker(pool);
        tracker.add(make_gid(5, 1, 0));
      },
      "panic: GraphemeTracker.add incref failed: error.InvalidId");
  // The tracker still counts gid, but its slot was freed and reused, so the decref sees a newer
  // generation.
  EXPECT_DEATH(
      {
        GraphemePool pool;
        GraphemeTracker tracker(pool);
        const Gid gid = grapheme_pool_alloc(pool, "é").value();
        tracker.add(gid);
        (void)grapheme_pool_decref(pool, gid);  // someone else dropped our reference
        (void)grapheme_pool_alloc(pool, "ö");   // and the slot was reused
        tracker.remove(gid);
      },
      "GraphemeTracker.remove decref failed: error.WrongGeneration");
  // Without reuse, the freed slot answers InvalidId instead of WrongGeneration.
  EXPECT_DEATH(
      {
        GraphemePool pool;
        GraphemeTracker tracker(pool);
        const Gid gid = grapheme_pool_alloc(pool, "é").value();
        tracker.add(gid);
        (void)grapheme_pool_decref(pool, gid);
        tracker.decRefAll();
      },
      "GraphemeTracker.decRefAll decref failed: error.InvalidId");
  EXPECT_DEATH(panic_no_grapheme_bytes(make_gid(0, 3, 7), Error::WrongGeneration),
               "Fatal: no grapheme bytes in pool for gid 196615: error.WrongGeneration");
}

// A tracker counts a link id even when the pool has no slots, and it takes no pool reference for
// it. A second remove of an uncounted id is ignored.
TEST(LinkTracker, EmptyPoolCountsWithoutReferences) {
  LinkPool pool;
  LinkTracker tracker(pool);
  tracker.addCellRef(make_link_id(1, 0));
  EXPECT_EQ(tracker.count(make_link_id(1, 0)), 1u);
  EXPECT_EQ(pool.slot_count, 0u);
  link_tracker_remove_cell_ref(tracker, make_link_id(1, 0));
  EXPECT_TRUE(tracker.is_empty());
  EXPECT_EQ(pool.slot_count, 0u);
  link_tracker_remove_cell_ref(tracker, make_link_id(1, 0));
}

TEST(LinkPool, EmptyPoolAnswersInvalidId) {
  LinkPool pool;
  // Zero, small values and ids built from large field values are all rejected, and decref on them
  // leaves the pool unchanged.
  for (LinkId id : {0u, 1u, make_link_id(1, 0), make_link_id(255, 65535)}) {
    EXPECT_EQ(link_pool_get_url(pool, id).error(), Error::InvalidId);
    link_pool_decref(pool, id);
  }
  EXPECT_EQ(pool.slot_count, 0u);
  EXPECT_EQ(pool.retired, 0u);
}

TEST(LinkPool, TrackedUrlsAreInternedAndGivenBack) {
  LinkPool pool;
  auto first = std::make_unique<LinkTracker>(pool);
  LinkTracker second(pool);
  const LinkId id = link_pool_alloc(pool, "https://example.org/").value();
  EXPECT_EQ(link_id_slot(id), 63u);
  EXPECT_EQ(link_id_generation(id), 1u);
  // A 513-byte URL is refused with InputTooLong.
  EXPECT_EQ(link_pool_alloc(pool, std::string(513, 'u')).error(), Error::InputTooLong);

  first->addCellRef(id);
  first->addCellRef(id);
  second.addCellRef(id);
  EXPECT_EQ(link_pool_refcount(pool, id).value(), 2u);
  EXPECT_EQ(link_pool_alloc(pool, "https://example.org/").value(), id);

  first.reset();  // a destroyed tracker gives its reference back
  EXPECT_EQ(link_pool_refcount(pool, id).value(), 1u);
  link_tracker_release_all(second);
  EXPECT_TRUE(second.is_empty());
  // Releasing the last reference frees the slot and drops the URL from the intern table.
  EXPECT_EQ(link_pool_refcount(pool, id).value(), 0u);
  EXPECT_EQ(link_pool_find(pool, "https://example.org/"), std::nullopt);

  // The freed slot comes back with the next generation; the old id is stale.
  const LinkId again = link_pool_alloc(pool, "https://example.net/").value();
  EXPECT_EQ(link_id_slot(again), 63u);
  EXPECT_EQ(link_id_generation(again), 2u);
  EXPECT_EQ(link_pool_get_url(pool, id).error(), Error::WrongGeneration);
  // A stale id takes no reference on the reused slot.
  second.addCellRef(id);
  EXPECT_EQ(link_pool_refcount(pool, again).value(), 0u);
}

// Each pass frees slot 63 at once, so the next allocation reuses it with the next generation.
// After generation 255 the slot is retired and allocation moves to slot 62.
TEST(LinkPool, SlotIsRetiredAfterItsLastGeneration) {
  LinkPool pool;
  LinkTracker tracker(pool);
  LinkId id = 0;
  for (uint32_t generation = 1; generation <= 255; ++generation) {
    id = link_pool_alloc(pool, "https://example.org/" + std::to_string(generation)).value();
    ASSERT_EQ(link_id_slot(id), 63u);
    ASSERT_EQ(link_id_generation(id), generation);
    tracker.addCellRef(id);
    link_tracker_remove_cell_ref(tracker, id);
  }
  EXPECT_EQ(pool.retired, 1u);
  EXPECT_EQ(link_pool_get_url(pool, id).error(), Error::WrongGeneration);
  EXPECT_EQ(link_id_slot(link_pool_alloc(pool, "https://example.org/").value()), 62u);
}

// Cell buffers (tui/render) sit in a layer above this one; this grid stands
// in for one: every write tells the tracker what the cell held before and
// holds now, as a buffer does.
struct ModelGrid {
  // Mirrors a cell buffer: one CellChar and one link id per cell of a 40 by 12 grid, where a link
  // id of 0 means no link, plus the two trackers that every write feeds.
  ModelGrid(GraphemePool& pool, LinkPool& links) : graphemes(pool), link_tracker(links) {}
  std::vector<CellChar> cells = std::vector<CellChar>(40 * 12, ' ');
  std::vector<LinkId> cell_links = std::vector<LinkId>(40 * 12, 0);
  GraphemeTracker graphemes;
  LinkTracker link_tracker;

  // Only a grapheme_start cell carries a gid; every other kind of cell counts for nothing.
  static std::optional<Gid> gid_of(CellChar c) {
    if (cell_char_kind(c) != CellCharKind::grapheme_start) return std::nullopt;
    return cell_char_gid(c);
  }
  void write(size_t index, CellChar c, LinkId link) {
    // The tracker is told the old and the new cluster before the cell is overwritten, because the
    // old value is read from the cell.
    grapheme_tracker_replace(graphemes, gid_of(cells[index]), gid_of(c));
    // Link counts change only when the link differs, so rewriting a cell with its own link keeps
    // its count.
    if (cell_links[index] != link) {
      if (cell_links[index] != 0) link_tracker_remove_cell_ref(link_tracker, cell_links[index]);
      if (link != 0) link_tracker.addCellRef(link);
    }
    cells[index] = c;
    cell_links[index] = link;
  }
  void clear() {
    // Pool references are given back before the maps, cells and links are reset to blanks with no
    // link.
    link_tracker_release_all(link_tracker);
    link_tracker.clear();
    graphemes.decRefAll();
    graphemes.clear();
    std::fill(cells.begin(), cells.end(), ' ');
    std::fill(cell_links.begin(), cell_links.end(), 0);
  }
};

TEST(Trackers, FollowAModelGridThroughWritesAndClears) {
  GraphemePool pool;
  LinkPool links;
  std::vector<std::string> clusters = {"é", "👍🏽", "🇩🇪", "ö", "ñ", "👨‍👩‍👧", "中", "a\u0301"};
  std::vector<LinkId> link_ids;
  for (const char* url : {"https://a.example/", "https://b.example/"})
    link_ids.push_back(link_pool_alloc(links, url).value());
  ModelGrid grids[2] = {ModelGrid(pool, links), ModelGrid(pool, links)};
  std::mt19937 rng(7);

  auto check = [&] {
    // Recounts every cell of both grids and requires each tracker map to match those counts
    // exactly. It then requires each pool refcount to equal the number of grids that show the id.
    std::map<Gid, uint32_t> buffers_showing;
    std::map<LinkId, uint32_t> buffers_linking;
    for (ModelGrid& grid : grids) {
      std::map<Gid, uint32_t> counts;
      std::map<LinkId, uint32_t> link_counts;
      for (size_t i = 0; i < grid.cells.size(); ++i) {
        if (auto gid = ModelGrid::gid_of(grid.cells[i])) ++counts[*gid];
        if (grid.cell_links[i] != 0) ++link_counts[grid.cell_links[i]];
      }
      ASSERT_EQ(grid.graphemes.map().size(), counts.size());
      for (const auto& [gid, n] : counts) {
        ASSERT_EQ(grid.graphemes.count(gid), n);
        ++buffers_showing[gid];
      }
      ASSERT_EQ(grid.link_tracker.map().size(), link_counts.size());
      for (const auto& [id, n] : link_counts) {
        ASSERT_EQ(grid.link_tracker.count(id), n);
        ++buffers_linking[id];
      }
    }
    for (const auto& [gid, n] : buffers_showing) {
      ASSERT_EQ(grapheme_pool_refcount(pool, gid).value(), n);
      // Each live cluster's bytes must still look up to the same gid.
      ASSERT_EQ(grapheme_pool_find(pool, std::string(grapheme_pool_get_bytes(pool, gid).value())),
                gid);
    }
    // operator[] yields 0 for a link that no grid shows, and the pool must report 0 for it as
    // well.
    for (LinkId id : link_ids) ASSERT_EQ(link_pool_refcount(links, id).value(), buffers_linking[id]);
  };

  for (int round = 0; round < 20; ++round) {
    for (int step = 0; step < 500; ++step) {
      ModelGrid& grid = grids[rng() % 2];
      const size_t index = rng() % grid.cells.size();
      CellChar c = 'a' + rng() % 26;
      // Two writes in three place a cluster; the rest place an ASCII letter.
      if (rng() % 3 != 0) {
        const Gid gid = grapheme_pool_alloc(pool, clusters[rng() % clusters.size()]).value();
        c = cell_char_grapheme_start(gid, 2);
      }
      // With two link ids, picks 0 and 1 attach a link and picks 2 and 3 write none.
      const uint32_t pick = rng() % 4;
      grid.write(index, c, pick < link_ids.size() ? link_ids[pick] : 0);
    }
    ASSERT_NO_FATAL_FAILURE(check());
    // Alternate rounds clear one grid while the other keeps its references, and check confirms
    // both states.
    grids[round % 2].clear();
    EXPECT_TRUE(grids[round % 2].graphemes.is_empty());
    EXPECT_TRUE(grids[round % 2].link_tracker.is_empty());
    ASSERT_NO_FATAL_FAILURE(check());
  }

  // Once every buffer is cleared every pool reference has been given back.
  grids[0].clear();
  // With both grids cleared nothing holds a reference, so both intern tables must be empty.
  grids[1].clear();
  EXPECT_TRUE(pool.intern.empty());
  EXPECT_TRUE(links.urls.empty());
  for (LinkId id : link_ids) EXPECT_EQ(link_pool_refcount(links, id).value(), 0u);
  for (const std::string& cluster : clusters) EXPECT_EQ(grapheme_pool_find(pool, cluster), std::nullopt);
}

// Random inserts and erases over 700 keys are checked step by step against std::map, including
// whether get_or_put reported an insertion.
TEST(U32CountMap, SurvivesGrowthAndDeletionRuns) {
  U32CountMap map;
  std::map<uint32_t, uint32_t> model;
  std::mt19937 rng(3);
  for (int i = 0; i < 50000; ++i) {
    const uint32_t key = rng() % 700;  // dense keys make long probe runs
    if (rng() % 3 == 0) {
      ASSERT_EQ(map.erase(key), model.erase(key) == 1);
    } else {
      auto slot = map.get_or_put(key).value();
      ASSERT_EQ(slot.inserted, model.count(key) == 0);
      *slot.count += 1;
      model[key] += 1;
    }
  }
  ASSERT_EQ(map.size(), model.size());
  for (const auto& [key, count] : model) ASSERT_EQ(*map.find(key), count);
  const size_t capacity = map.capacity();
  map.clear();
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(map.capacity(), capacity);
  EXPECT_EQ(map.find(1), nullptr);
}

}  // namespace
}  // namespace zox
