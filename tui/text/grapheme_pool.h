#pragma once
// The program's one store of grapheme clusters. A cell holds a 26-bit
// grapheme id (gid) instead of the cluster's bytes; the id carries the slot's
// generation, so an id kept past the slot's reuse is recognised instead of
// showing another cluster. Slots are reference counted by the per-buffer
// trackers, and a cluster is interned (findable by its bytes) while at least
// one tracker holds it, so every buffer showing it shares one slot.
// Main thread only; no locks.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"

namespace zox {

// size class << 23 | generation << 16 | slot index.
using Gid = uint32_t;

inline constexpr uint32_t kGraphemeClassCount = 5;
inline constexpr uint32_t kGraphemeMaxBytes = 128;
inline constexpr uint32_t kGraphemeMaxSlotsPerClass = 65536;
inline constexpr uint32_t kGraphemeGenerations = 128;

constexpr uint32_t gid_size_class(Gid gid) { return (gid >> 23) & 7u; }
constexpr uint32_t gid_generation(Gid gid) { return (gid >> 16) & 0x7Fu; }
constexpr uint32_t gid_slot(Gid gid) { return gid & 0xFFFFu; }
constexpr Gid make_gid(uint32_t size_class, uint32_t generation, uint32_t slot) {
  return (size_class << 23) | ((generation & 0x7Fu) << 16) | (slot & 0xFFFFu);
}

struct GraphemeClassSpec {
  uint32_t max_len;         // longest cluster in bytes
  uint32_t slots_per_page;  // slots added by one growth
};

// The five classes every program creates its pool with.
inline constexpr std::array<GraphemeClassSpec, kGraphemeClassCount> kGraphemeClassSpecs = {{
    {8, 256}, {16, 128}, {32, 64}, {64, 16}, {128, 8}}};

// One size class: fixed-size slots in one array, grown a page at a time.
// Slot layout (in 32-bit words): length, refcount, generation, inline,
// in_use, then the cluster's bytes; slot_size is max_len + 20 rounded up
// to a multiple of 4 bytes.
struct GraphemeSlotClass {
  std::vector<uint32_t> storage;    // slot_count * slot_size bytes
  std::vector<uint32_t> free_list;  // stack; capacity always covers slot_count
  uint64_t slot_size = 0;
  uint32_t max_len = 0;
  uint32_t slots_per_page = 0;
  uint32_t slot_count = 0;
};

struct BytesHash {
  using is_transparent = void;
  size_t operator()(std::string_view bytes) const { return std::hash<std::string_view>{}(bytes); }
};
using InternMap = std::unordered_map<std::string, Gid, BytesHash, std::equal_to<>>;

class GraphemePool {
 public:
  // A class whose slots_per_page is 0 is a fatal stop of the program.
  explicit GraphemePool(const std::array<GraphemeClassSpec, kGraphemeClassCount>& specs =
                            kGraphemeClassSpecs);
  ~GraphemePool();  // wipes every cluster it still holds
  GraphemePool(const GraphemePool&) = delete;
  GraphemePool& operator=(const GraphemePool&) = delete;

  std::array<GraphemeSlotClass, kGraphemeClassCount> classes;
  InternMap intern;  // bytes -> gid of a live, referenced slot
};

// Stores a cluster with refcount 0 (a tracker takes the first reference) and
// returns its id; a live interned copy of the same bytes is returned instead.
[[nodiscard]] Result<Gid> grapheme_pool_alloc(GraphemePool& pool, std::string_view bytes);

// The cluster's bytes; valid until the slot is freed or its class grows.
[[nodiscard]] Result<std::string_view> grapheme_pool_get_bytes(const GraphemePool& pool, Gid gid);

[[nodiscard]] Result<uint32_t> grapheme_pool_refcount(const GraphemePool& pool, Gid gid);

// The gid of a live interned copy of the bytes. Stale entries met on the
// way are removed, which is why the lookup changes the pool.
std::optional<Gid> grapheme_pool_find(GraphemePool& pool, std::string_view bytes);

// Removes the intern entry for the bytes when it maps to gid.
void grapheme_pool_unintern(GraphemePool& pool, std::string_view bytes, Gid gid);

// Takes one reference; the drop from 0 to 1 interns the cluster unless a
// live copy of its bytes is interned under another gid. Used by the
// grapheme tracker when a buffer first shows a gid.
[[nodiscard]] Result<void> grapheme_pool_incref(GraphemePool& pool, Gid gid);

// Drops one reference; at 0 the slot leaves the intern map and goes back on
// its class's free list (its generation advances when it is handed out again).
[[nodiscard]] Result<void> grapheme_pool_decref(GraphemePool& pool, Gid gid);

// Frees the intern map and every class's storage, wiped; the pool is empty
// and usable after. The destructor does the same.
void grapheme_pool_clear(GraphemePool& pool);

// Per-class access with the slot index and generation taken from a gid.
[[nodiscard]] Result<std::string_view> grapheme_class_get_bytes(const GraphemeSlotClass& cls,
                                                                uint32_t slot, uint32_t generation);
[[nodiscard]] Result<uint32_t> grapheme_class_refcount(const GraphemeSlotClass& cls, uint32_t slot,
                                                       uint32_t generation);
[[nodiscard]] Result<bool> grapheme_slot_is_inline(const GraphemeSlotClass& cls, uint32_t slot,
                                                   uint32_t generation);

}  // namespace zox
