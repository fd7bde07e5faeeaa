/*
 * Stores each URL in a fixed-size slot of a flat word vector, handed out from a free list and
 * named by an id that packs an 8-bit generation with a 16-bit slot index. The URL map lets alloc
 * share a slot that is already referenced. A slot's first reference interns its URL, its last
 * reference uninterns it, and find drops stale entries lazily.
 */
#include "tui/text/link_pool.h"

#include <cstring>
#include <memory>
#include <new>

namespace zox {
namespace {

enum SlotField : uint32_t { kLength = 0, kRefcount, kGeneration, kHeaderWords };
// kLinkSlotSize is 12 + 512 bytes, so a slot is 131 words: three header words and then the URL
// bytes.
constexpr uint64_t kSlotWords = kLinkSlotSize / 4;

uint32_t* slot_words(LinkPool& pool, uint32_t slot) { return pool.storage.data() + slot * kSlotWords; }
const uint32_t* slot_words(const LinkPool& pool, uint32_t slot) {
  return pool.storage.data() + slot * kSlotWords;
}

std::string_view slot_url(const uint32_t* words) {
  return {reinterpret_cast<const char*>(words + kHeaderWords), words[kLength]};
}

// Slot in range and generation equal: the id names this slot.
uint32_t* named_slot(LinkPool& pool, LinkId id) {
  const uint32_t slot = link_id_slot(id);
  if (slot >= pool.slot_count) return nullptr;
  uint32_t* words = slot_words(pool, slot);
  return words[kGeneration] == link_id_generation(id) ? words : nullptr;
}

Result<void> grow(LinkPool& pool) {
  // The sum is taken in 64 bits so the limit check cannot wrap. For example, 65472 + 64 = 65536
  // passes, and the page after that fails.
  const uint64_t new_count = uint64_t{pool.slot_count} + pool.slots_per_page;
  if (new_count > kLinkMaxSlots) return fail(Error::OutOfMemory);
  try {
    pool.free_list.reserve(new_count);
    pool.in_use.resize(new_count, 0);
    pool.storage.resize(new_count * kSlotWords, 0);
  } catch (const std::bad_alloc&) {
    pool.in_use.resize(pool.slot_count);
    return fail(Error::OutOfMemory);
  }
  // New slots go on the free list in ascending order, so back() hands out the highest new index
  // first.
  for (uint32_t i = pool.slot_count; i < new_count; ++i) pool.free_list.push_back(i);
  pool.slot_count = static_cast<uint32_t>(new_count);
  return {};
}

}  // namespace

LinkPool& default_link_pool() {
  // Built in static storage (no allocation that could throw) and never
  // destroyed: cell buffers that use it may outlive static teardown.
  alignas(LinkPool) static unsigned char storage[sizeof(LinkPool)];
  static LinkPool* pool = new (storage) LinkPool();
  return *pool;
}

Result<std::string_view> link_pool_get_url(const LinkPool& pool, LinkId id) {
  const uint32_t slot = link_id_slot(id);
  if (slot >= pool.slot_count) return fail(Error::InvalidId);
  const uint32_t* words = slot_words(pool, slot);
  if (words[kGeneration] != link_id_generation(id)) return fail(Error::WrongGeneration);
  return slot_url(words);
}

Result<uint32_t> link_pool_refcount(const LinkPool& pool, LinkId id) {
  TRY(link_pool_get_url(pool, id));
  return slot_words(pool, link_id_slot(id))[kRefcount];
}

std::optional<LinkId> link_pool_find(LinkPool& pool, std::string_view url) {
  auto it = pool.urls.find(url);
  if (it == pool.urls.end()) return std::nullopt;
  const uint32_t* words = named_slot(pool, it->second);
  // An entry is stale when its id's slot was reused under another generation, has no references,
  // or now holds a different URL. Such an entry is erased so that later lookups skip it.
  if (!words || words[kRefcount] == 0 || slot_url(words) != url) {
    pool.urls.erase(it);
    return std::nullopt;
  }
  return it->second;
}

void link_pool_unintern(LinkPool& pool, std::string_view url, LinkId id) {
  auto it = pool.urls.find(url);
  if (it != pool.urls.end() && it->second == id) pool.urls.erase(it);
}

Result<LinkId> link_pool_alloc(LinkPool& pool, std::string_view url) {
  if (url.size() > pool.max_len) return fail(Error::InputTooLong);
  if (auto existing = link_pool_find(pool, url)) return *existing;
  if (pool.free_list.empty()) TRY(grow(pool));
  const uint32_t slot = pool.free_list.back();
  pool.free_list.pop_back();
  uint32_t* words = slot_words(pool, slot);
  // Freed slots are pushed back only below generation 255, so this stays
  // within the 8 bits a link id carries.
  const uint32_t generation = words[kGeneration] + 1;
  words[kLength] = static_cast<uint32_t>(url.size());
  words[kRefcount] = 0;
  words[kGeneration] = generation;
  if (!url.empty()) std::memcpy(words + kHeaderWords, url.data(), url.size());
  pool.in_use[slot] = 1;
  return make_link_id(generation, slot);
}

void link_pool_incref(LinkPool& pool, LinkId id) {
  uint32_t* words = named_slot(pool, id);
  if (!words || !pool.in_use[link_id_slot(id)]) return;
  // Only the step from 0 to 1 interns; later references just count.
  if (words[kRefcount]++ != 0) return;
  const std::string_view url = slot_url(words);
  if (link_pool_find(pool, url)) return;
  try {
    pool.urls.insert_or_assign(std::string(url), id);
  } catch (const std::bad_alloc&) {
    // The link still works; only sharing by URL is lost.
  }
}

void link_pool_decref(LinkPool& pool, LinkId id) {
  uint32_t* words = named_slot(pool, id);
  if (!words || words[kRefcount] == 0) return;
  // The URL leaves the map before the last reference is dropped, while the slot still holds it and
  // the id still matches.
  if (words[kRefcount] == 1) link_pool_unintern(pool, slot_url(words), id);
  if (--words[kRefcount] != 0) return;
  const uint32_t slot = link_id_slot(id);
  pool.in_use[slot] = 0;
  // A slot at generation 255 is marked with kLinkRetiredGeneration (256) and never rejoins the
  // free list. Because link_id_generation yields at most 255, named_slot no longer matches any id
  // for this slot.
  if (words[kGeneration] == 255) {
    words[kGeneration] = kLinkRetiredGeneration;
    ++pool.retired;
    return;
  }
  try {
    pool.free_list.push_back(slot);
  } catch (const std::bad_alloc&) {
    // The slot is simply not reused.
  }
}

}  // namespace zox
