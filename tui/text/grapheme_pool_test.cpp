/*
 * Exercises GraphemePool through its free functions: where allocations land in a fresh page, how
 * length picks a size class, when equal bytes share a slot, how freed ids fail, the per-class slot
 * limit, stale intern entries, clearing and wiping. PoolModel keeps the expected slot and intern
 * state in ordered maps. A seeded run of 100000 random operations compares every answer and error
 * with the model, then checks the pool's own invariants. One test covers the CellChar encoding of
 * cells spanned by a wide cluster.
 */
#include "tui/text/grapheme_pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tui/text/cell_char.h"
#include "tui/text/grapheme_tracker.h"

namespace zox {
namespace {

std::string bytes_of(size_t n, char fill = 'x') { return std::string(n, fill); }

// A growth pushes slots 0 to 255 onto the free list and allocation pops from the back, so the
// first cluster gets slot 255 and the next 254. Storage starts zeroed, so the first generation is
// 0 + 1 = 1. Nine bytes go to class 1, whose 128-slot page hands out 127 first.
TEST(GraphemePool, FirstAllocationsComeFromTheTopOfANewPage) {
  GraphemePool pool;
  const Gid a = grapheme_pool_alloc(pool, "\xc3\xa9").value();
  EXPECT_EQ(gid_size_class(a), 0u);
  EXPECT_EQ(gid_slot(a), 255u);
  EXPECT_EQ(gid_generation(a), 1u);
  EXPECT_EQ(pool.classes[0].slot_count, 256u);

  const Gid b = grapheme_pool_alloc(pool, "\xc3\xb6").value();
  EXPECT_EQ(gid_slot(b), 254u);

  const Gid nine = grapheme_pool_alloc(pool, bytes_of(9)).value();
  EXPECT_EQ(nine, make_gid(1, 1, 127));
  EXPECT_EQ(nine >> 23, 1u);
}

// Each length sits at a class's limit or one past the limit below; the first slot is
// slots_per_page - 1 (255, 127, 63, 15, 7). 129 bytes fail before any class grows, so class 4
// keeps slot_count 0.
TEST(GraphemePool, SizeClassesByLength) {
  struct Case {
    size_t length;
    uint32_t size_class;
    uint32_t first_slot;
  };
  const Case cases[] = {{1, 0, 255}, {8, 0, 255}, {9, 1, 127}, {16, 1, 127}, {17, 2, 63},
                        {32, 2, 63}, {33, 3, 15}, {64, 3, 15}, {65, 4, 7},   {128, 4, 7}};
  for (const Case& c : cases) {
    GraphemePool pool;
    const Gid gid = grapheme_pool_alloc(pool, bytes_of(c.length)).value();
    EXPECT_EQ(gid, make_gid(c.size_class, 1, c.first_slot)) << c.length;
    EXPECT_EQ(grapheme_pool_get_bytes(pool, gid).value(), bytes_of(c.length));
  }
  GraphemePool pool;
  EXPECT_EQ(grapheme_pool_alloc(pool, bytes_of(129)).error(), Error::GraphemeTooLong);
  EXPECT_EQ(pool.classes[4].slot_count, 0u);
}

// max_len plus five 4-byte header words, rounded up to 4: 8 + 20 = 28 through 128 + 20 = 148.
TEST(GraphemePool, SlotSizesFollowTheClassTable) {
  GraphemePool pool;
  const uint64_t sizes[] = {28, 36, 52, 84, 148};
  for (uint32_t i = 0; i < kGraphemeClassCount; ++i) EXPECT_EQ(pool.classes[i].slot_size, sizes[i]);
}

// A fresh allocation has refcount 0 and is not interned, so a second allocation of the same bytes
// gets its own slot. Only after the tracker's reference (refcount 1 below) do later allocations
// return first.
TEST(GraphemePool, SameBytesShareASlotOnlyOnceReferenced) {
  GraphemePool pool;
  GraphemeTracker tracker(pool);
  const Gid first = grapheme_pool_alloc(pool, "👍🏽").value();
  const Gid second = grapheme_pool_alloc(pool, "👍🏽").value();
  EXPECT_NE(first, second);

  tracker.add(first);
  EXPECT_EQ(grapheme_pool_alloc(pool, "👍🏽").value(), first);
  EXPECT_EQ(grapheme_pool_find(pool, "👍🏽"), first);
  EXPECT_EQ(grapheme_pool_refcount(pool, first).value(), 1u);
}

// Decref to 0 clears in_use but keeps the generation, so the old id reads as InvalidId. The freed
// slot is back on top of the free list, so the next class 0 allocation reuses it with generation
// 2. The generation check runs before in_use, so the old id now gives WrongGeneration.
TEST(GraphemePool, FreedIdsAreInvalidThenWrongGeneration) {
  GraphemePool pool;
  const Gid gid = grapheme_pool_alloc(pool, "é").value();
  ASSERT_TRUE(grapheme_pool_incref(pool, gid));
  ASSERT_TRUE(grapheme_pool_decref(pool, gid));
  EXPECT_EQ(grapheme_pool_get_bytes(pool, gid).error(), Error::InvalidId);
  EXPECT_EQ(grapheme_pool_find(pool, "é"), std::nullopt);

  const Gid reused = grapheme_pool_alloc(pool, "ö").value();
  EXPECT_EQ(gid_slot(reused), gid_slot(gid));
  EXPECT_EQ(gid_generation(reused), 2u);
  EXPECT_EQ(grapheme_pool_get_bytes(pool, gid).error(), Error::WrongGeneration);
  EXPECT_EQ(grapheme_pool_refcount(pool, gid).error(), Error::WrongGeneration);
  EXPECT_EQ(grapheme_pool_decref(pool, gid).error(), Error::WrongGeneration);
}

// The class field is three bits wide, so 5 to 7 are encodable but not below kGraphemeClassCount;
// every entry point refuses them before reading a slot.
TEST(GraphemePool, SizeClassAboveFourIsInvalidEverywhere) {
  GraphemePool pool;
  ASSERT_TRUE(grapheme_pool_alloc(pool, "é"));
  for (uint32_t size_class : {5u, 6u, 7u}) {
    const Gid gid = make_gid(size_class, 1, 255);
    EXPECT_EQ(grapheme_pool_get_bytes(pool, gid).error(), Error::InvalidId);
    EXPECT_EQ(grapheme_pool_refcount(pool, gid).error(), Error::InvalidId);
    EXPECT_EQ(grapheme_pool_decref(pool, gid).error(), Error::InvalidId);
    EXPECT_EQ(grapheme_pool_incref(pool, gid).error(), Error::InvalidId);
  }
}

// decref fails on refcount 0 before decrementing, so the slot is not pushed onto the free list a
// second time.
TEST(GraphemePool, DecrefAtZeroIsInvalidAndChangesNothing) {
  GraphemePool pool;
  const Gid gid = grapheme_pool_alloc(pool, "é").value();
  const size_t free_before = pool.classes[0].free_list.size();
  EXPECT_EQ(grapheme_pool_decref(pool, gid).error(), Error::InvalidId);
  EXPECT_EQ(grapheme_pool_get_bytes(pool, gid).value(), "é");
  EXPECT_EQ(pool.classes[0].free_list.size(), free_before);
}

// 100 bytes fall in class 4, which grows 8 slots at a time; 8192 growths reach 65536. The next
// growth would need 65544, so it fails and leaves slot_count unchanged. The loop index written
// over the first bytes keeps the clusters distinct.
TEST(GraphemePool, ClassHoldsAtMost65536Slots) {
  GraphemePool pool;
  std::string bytes = bytes_of(100);
  for (uint32_t i = 0; i < kGraphemeMaxSlotsPerClass; ++i) {
    std::memcpy(bytes.data(), &i, sizeof i);
    ASSERT_TRUE(grapheme_pool_alloc(pool, bytes)) << i;
  }
  EXPECT_EQ(pool.classes[4].slot_count, 65536u);
  EXPECT_EQ(grapheme_pool_alloc(pool, bytes_of(128, 'y')).error(), Error::OutOfMemory);
  EXPECT_EQ(pool.classes[4].slot_count, 65536u);
  // Other classes are not affected.
  EXPECT_TRUE(grapheme_pool_alloc(pool, "é"));
}

// find compares the slot's bytes with the key, so an entry naming a live slot under other bytes is
// dropped. unintern removes only an entry with a matching gid, so gid + 1 leaves the é entry in
// place.
TEST(GraphemePool, StaleInternEntriesAreDroppedWhenMet) {
  GraphemePool pool;
  const Gid gid = grapheme_pool_alloc(pool, "é").value();
  ASSERT_TRUE(grapheme_pool_incref(pool, gid));
  // An entry whose bytes differ from the slot's is stale.
  pool.intern.insert_or_assign("ö", gid);
  EXPECT_EQ(grapheme_pool_find(pool, "ö"), std::nullopt);
  EXPECT_EQ(pool.intern.count("ö"), 0u);
  grapheme_pool_unintern(pool, "é", gid + 1);
  EXPECT_EQ(grapheme_pool_find(pool, "é"), gid);
  grapheme_pool_unintern(pool, "é", gid);
  EXPECT_EQ(grapheme_pool_find(pool, "é"), std::nullopt);
}

// Clear leaves every class at slot_count 0, so the old id fails the slot range check, and the next
// allocation grows a new page.
TEST(GraphemePool, ClearEmptiesThePoolAndLeavesItUsable) {
  GraphemePool pool;
  const Gid gid = grapheme_pool_alloc(pool, "é").value();
  ASSERT_TRUE(grapheme_pool_incref(pool, gid));
  grapheme_pool_clear(pool);
  EXPECT_TRUE(pool.intern.empty());
  EXPECT_EQ(grapheme_pool_get_bytes(pool, gid).error(), Error::InvalidId);
  const Gid again = grapheme_pool_alloc(pool, "ö").value();
  EXPECT_EQ(grapheme_pool_get_bytes(pool, again).value(), "ö");
}

TEST(GraphemePoolDeath, ZeroSlotsPerPageStops) {
  auto specs = kGraphemeClassSpecs;
  specs[3].slots_per_page = 0;
  EXPECT_DEATH(GraphemePool pool(specs), "GraphemePool: slots_per_page must be non-zero");
}

// For width 2, the start cell has 2 in its top two bits and one cell to its right; the
// continuation has 3 there and one cell to its left. Widths 4 and 9 both record 3 cells to the
// right, and each continuation's counts add up to a span of 4.
TEST(CellChar, WideClusterCells) {
  const Gid g = make_gid(2, 5, 42);
  const CellChar first = cell_char_grapheme_start(g, 2);
  EXPECT_EQ(cell_char_kind(first), CellCharKind::grapheme_start);
  EXPECT_EQ(first >> 30, 2u);
  EXPECT_EQ(cell_char_right(first), 1u);
  EXPECT_EQ(cell_char_left(first), 0u);
  EXPECT_EQ(cell_char_gid(first), g);
  const CellChar next = cell_char_grapheme_continuation(g, 1, 0);
  EXPECT_EQ(next >> 30, 3u);
  EXPECT_EQ(cell_char_left(next), 1u);
  EXPECT_EQ(cell_char_right(next), 0u);
  EXPECT_EQ(cell_char_gid(next), g);

  EXPECT_EQ(cell_char_right(cell_char_grapheme_start(g, 4)), 3u);
  EXPECT_EQ(cell_char_right(cell_char_grapheme_start(g, 9)), 3u);
  for (uint32_t i = 1; i <= 3; ++i) {
    const CellChar c = cell_char_grapheme_continuation(g, i, 3 - i);
    EXPECT_EQ(cell_char_left(c), i);
    EXPECT_EQ(cell_char_right(c), 3 - i);
    EXPECT_EQ(cell_char_left(c) + cell_char_right(c) + 1, 4u);
  }
}

// A reference model of the pool: per class and slot, the state the pool
// should hold, and the intern map as the pool should keep it. Every
// operation's answer is checked against it.
class PoolModel {
 public:
  struct Slot {
    uint32_t generation = 0;
    bool in_use = false;
    uint32_t refcount = 0;
    std::string bytes;
  };

  // Same order as the pool: class, then existence, then generation before in_use. A missing map
  // entry means the slot was never handed out.
  Result<const Slot*> validate(Gid gid) const {
    if (gid_size_class(gid) >= 5) return fail(Error::InvalidId);
    auto it = slots_.find({gid_size_class(gid), gid_slot(gid)});
    if (it == slots_.end()) return fail(Error::InvalidId);
    if (it->second.generation != gid_generation(gid)) return fail(Error::WrongGeneration);
    if (!it->second.in_use) return fail(Error::InvalidId);
    return &it->second;
  }
  // operator[] inserts a default Slot, generation 0 and free, like the pool's zeroed storage, so a
  // first allocation must carry generation 1.
  Slot& slot(Gid gid) { return slots_[{gid_size_class(gid), gid_slot(gid)}]; }

  // Drops a stale entry the same way grapheme_pool_find does, so both sides lose the same entries.
  std::optional<Gid> find(const std::string& bytes) {
    auto it = intern_.find(bytes);
    if (it == intern_.end()) return std::nullopt;
    auto s = validate(it->second);
    if (!s || (*s)->refcount == 0 || (*s)->bytes != bytes) {
      intern_.erase(it);
      return std::nullopt;
    }
    return it->second;
  }

  // Called only when no shared copy was returned. The generation must be one past the slot's last
  // value, modulo 128.
  void allocated(Gid gid, const std::string& bytes, uint32_t expected_class) {
    ASSERT_EQ(gid_size_class(gid), expected_class);
    Slot& s = slot(gid);
    ASSERT_FALSE(s.in_use) << "handed out a slot in use";
    ASSERT_EQ(gid_generation(gid), (s.generation + 1) % 128);
    s = Slot{gid_generation(gid), true, 0, bytes};
  }

  Result<void> incref(Gid gid) {
    TRY(validate(gid));
    Slot& s = slot(gid);
    if (s.refcount == 0 && !find(s.bytes)) intern_[s.bytes] = gid;
    ++s.refcount;
    return {};
  }

  // The intern entry goes only when the last reference drops and it still names this gid; a count
  // already at 0 fails and changes nothing.
  Result<void> decref(Gid gid) {
    TRY(validate(gid));
    Slot& s = slot(gid);
    if (s.refcount == 1) {
      auto it = intern_.find(s.bytes);
      if (it != intern_.end() && it->second == gid) intern_.erase(it);
    }
    if (s.refcount == 0) return fail(Error::InvalidId);
    if (--s.refcount == 0) s.in_use = false;
    return {};
  }

  const std::map<std::string, Gid>& intern() const { return intern_; }
  uint32_t in_use_count(uint32_t size_class) const {
    uint32_t n = 0;
    for (const auto& [key, s] : slots_) n += key.first == size_class && s.in_use;
    return n;
  }

 private:
  std::map<std::pair<uint32_t, uint32_t>, Slot> slots_;
  std::map<std::string, Gid> intern_;
};

uint32_t class_for(size_t n) { return n <= 8 ? 0 : n <= 16 ? 1 : n <= 32 ? 2 : n <= 64 ? 3 : 4; }

// Texts use only a, b and c, so short ones repeat and allocations meet interned slots. Every 40th
// text exceeds 128 bytes. Of the rest, every 7th is 65 to 128 bytes (class 4), and the others are
// 2 to 31 bytes.
TEST(GraphemePool, AgreesWithAReferenceModelOver100kOperations) {
  std::mt19937 rng(20261214);
  std::vector<std::string> texts;
  for (int i = 0; i < 400; ++i) {
    // Mostly short clusters, some long ones and a few over the limit.
    const size_t n = i % 40 == 0 ? 129 + i % 5 : i % 7 == 0 ? 65 + rng() % 64 : 2 + rng() % 30;
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>('a' + rng() % 3);
    texts.push_back(s);
  }

  GraphemePool pool;
  PoolModel model;
  std::vector<Gid> seen;  // every gid ever handed out, live or not
  // Returns a gid already handed out, live or freed. One time in 50, or when nothing has been
  // allocated yet, it returns a class 5 to 7 gid that every entry point refuses.
  auto pick_gid = [&]() -> Gid {
    if (seen.empty() || rng() % 50 == 0) return make_gid(5 + rng() % 3, 1, rng() % 300);
    return seen[rng() % seen.size()];
  };

  for (int op = 0; op < 100000; ++op) {
    const uint32_t roll = rng() % 100;
    if (roll < 30) {
      const std::string& text = texts[rng() % texts.size()];
      // The model is asked first because the pool's allocation runs find itself; both sides then
      // drop the same stale entries.
      const std::optional<Gid> shared = model.find(text);
      auto gid = grapheme_pool_alloc(pool, text);
      if (text.size() > 128) {
        ASSERT_EQ(gid.error(), Error::GraphemeTooLong);
      } else if (shared) {
        ASSERT_EQ(gid.value(), *shared) << op;
      } else {
        ASSERT_TRUE(gid) << op;
        model.allocated(*gid, text, class_for(text.size()));
        seen.push_back(*gid);
      }
    } else if (roll < 55) {
      const Gid gid = pick_gid();
      auto expected = model.incref(gid);
      auto actual = grapheme_pool_incref(pool, gid);
      ASSERT_EQ(actual.has_value(), expected.has_value()) << op;
      if (!expected) {
        ASSERT_EQ(actual.error(), expected.error());
      }
    } else if (roll < 85) {
      const Gid gid = pick_gid();
      auto expected = model.decref(gid);
      auto actual = grapheme_pool_decref(pool, gid);
      ASSERT_EQ(actual.has_value(), expected.has_value()) << op;
      if (!expected) {
        ASSERT_EQ(actual.error(), expected.error());
      }
    } else if (roll < 92) {
      const std::string& text = texts[rng() % texts.size()];
      ASSERT_EQ(grapheme_pool_find(pool, text), model.find(text)) << op;
    } else {
      const Gid gid = pick_gid();
      auto expected = model.validate(gid);
      auto bytes = grapheme_pool_get_bytes(pool, gid);
      auto refcount = grapheme_pool_refcount(pool, gid);
      ASSERT_EQ(bytes.has_value(), expected.has_value()) << op;
      if (expected) {
        ASSERT_EQ(*bytes, (*expected)->bytes);
        ASSERT_EQ(*refcount, (*expected)->refcount);
      } else {
        ASSERT_EQ(bytes.error(), expected.error());
        ASSERT_EQ(refcount.error(), expected.error());
      }
    }
  }

  // The pool's own invariants: a slot is on the free list exactly when it is
  // not in use, and the intern map names only live, referenced slots.
  for (uint32_t c = 0; c < kGraphemeClassCount; ++c) {
    const GraphemeSlotClass& cls = pool.classes[c];
    // decref pushes freed slots without allocating, which relies on this capacity.
    EXPECT_GE(cls.free_list.capacity(), cls.slot_count);
    // Free plus in use must equal slot_count, and the bitmap below catches a slot listed twice.
    EXPECT_EQ(cls.free_list.size() + model.in_use_count(c), cls.slot_count) << c;
    std::vector<bool> free(cls.slot_count);
    for (uint32_t index : cls.free_list) {
      ASSERT_FALSE(free[index]) << "slot on the free list twice";
      free[index] = true;
    }
  }
  // Each pool entry must name a referenced slot holding exactly its key, and every model entry
  // must be found in the pool.
  for (const auto& [bytes, gid] : pool.intern) {
    EXPECT_EQ(grapheme_pool_get_bytes(pool, gid).value(), bytes);
    EXPECT_GE(grapheme_pool_refcount(pool, gid).value(), 1u);
  }
  for (const auto& [bytes, gid] : model.intern()) EXPECT_EQ(grapheme_pool_find(pool, bytes), gid);
}

}  // namespace
}  // namespace zox

namespace zox {
namespace {

// A cluster may be a character of a password shown on screen: once its last
// reference goes, nothing of its bytes stays in the pool's memory.
TEST(GraphemePoolWipe, FreedSlotKeepsNoBytes) {
  GraphemePool pool;
  const std::string secret = "\xc3\xa9\xc3\xa9\xc3\xa9";  // "ééé"
  auto gid = grapheme_pool_alloc(pool, secret);
  ASSERT_TRUE(gid.has_value());
  // The reference interns the cluster, so decref must wipe the map's copy of the key as well as
  // the slot.
  ASSERT_TRUE(grapheme_pool_incref(pool, *gid).has_value());
  ASSERT_TRUE(grapheme_pool_find(pool, secret).has_value());
  ASSERT_TRUE(grapheme_pool_decref(pool, *gid).has_value());
  const GraphemeSlotClass& cls = pool.classes[gid_size_class(*gid)];
  // Views the whole class storage, headers included, as bytes (4 per word), so the search covers
  // every slot.
  std::string_view storage(reinterpret_cast<const char*>(cls.storage.data()), cls.storage.size() * 4);
  EXPECT_EQ(storage.find(secret), std::string_view::npos);
  EXPECT_FALSE(grapheme_pool_find(pool, secret).has_value());
}

}  // namespace
}  // namespace zox
