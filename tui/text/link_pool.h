#pragma once
// Hyperlink URLs behind generational link ids, the counterpart of the
// grapheme pool for the link id that a cell's attributes carry in bits 8..31
// (0 meaning no link). Slots are counted by the per-buffer link trackers; a
// URL is interned while some tracker holds it. A slot whose 8-bit generation
// is used up is retired for good rather than wrapped, so no link id ever
// names a different URL. Main thread only; no locks.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "tui/text/grapheme_pool.h"

namespace zox {

// generation << 16 | slot index.
using LinkId = uint32_t;

inline constexpr uint32_t kLinkMaxUrlBytes = 512;
inline constexpr uint64_t kLinkSlotSize = 12 + kLinkMaxUrlBytes;
inline constexpr uint32_t kLinkSlotsPerPage = 64;
inline constexpr uint32_t kLinkMaxSlots = 65536;
inline constexpr uint32_t kLinkRetiredGeneration = 256;

constexpr uint32_t link_id_slot(LinkId id) { return id & 0xFFFFu; }
constexpr uint32_t link_id_generation(LinkId id) { return (id >> 16) & 0xFFu; }
constexpr LinkId make_link_id(uint32_t generation, uint32_t slot) {
  return ((generation & 0xFFu) << 16) | (slot & 0xFFFFu);
}

class LinkPool {
 public:
  LinkPool() = default;
  LinkPool(const LinkPool&) = delete;
  LinkPool& operator=(const LinkPool&) = delete;

  // Slot layout (32-bit words): length, refcount, generation, 512 URL bytes.
  std::vector<uint32_t> storage;
  // Whether a slot is handed out (not on the free list and not retired), so
  // that a stale id can never take a reference on a free slot.
  std::vector<uint8_t> in_use;
  std::vector<uint32_t> free_list;
  InternMap urls;  // URL -> link id of a live, referenced slot
  uint64_t slot_size = kLinkSlotSize;
  uint32_t max_len = kLinkMaxUrlBytes;
  uint32_t slots_per_page = kLinkSlotsPerPage;
  uint32_t slot_count = 0;
  uint32_t retired = 0;
};

// The pool that cell buffers created without one share; made on first use.
LinkPool& default_link_pool();

// Stores a URL with refcount 0 (a link tracker takes the first reference)
// or returns the id of a live interned copy. The screens store no links;
// this is the entry point for a future caller and for tests.
[[nodiscard]] Result<LinkId> link_pool_alloc(LinkPool& pool, std::string_view url);

// The URL of a slot (its in-use state is not examined).
[[nodiscard]] Result<std::string_view> link_pool_get_url(const LinkPool& pool, LinkId id);

[[nodiscard]] Result<uint32_t> link_pool_refcount(const LinkPool& pool, LinkId id);

// The id of a live interned copy of the URL; stale entries are removed.
std::optional<LinkId> link_pool_find(LinkPool& pool, std::string_view url);

// Takes one reference when the id names a handed-out slot; the first one
// interns the URL. Ids that name no such slot, and a URL that cannot be
// interned, are ignored: links are decoration and never worth a failure.
void link_pool_incref(LinkPool& pool, LinkId id);

// Drops one reference; ignores ids that name no referenced slot.
void link_pool_decref(LinkPool& pool, LinkId id);

void link_pool_unintern(LinkPool& pool, std::string_view url, LinkId id);

}  // namespace zox
