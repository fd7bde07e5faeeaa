#include "tui/text/grapheme_pool.h"

#include <cstring>
#include <new>

#include "base/fatal.h"
#include "base/secret.h"

namespace zox {
namespace {

// Word offsets of a slot's header fields; the cluster's bytes follow.
enum SlotField : uint32_t { kLength = 0, kRefcount, kGeneration, kInline, kInUse, kHeaderWords };

uint32_t* slot_words(GraphemeSlotClass& cls, uint32_t slot) {
  return cls.storage.data() + slot * (cls.slot_size / 4);
}
const uint32_t* slot_words(const GraphemeSlotClass& cls, uint32_t slot) {
  return cls.storage.data() + slot * (cls.slot_size / 4);
}

std::string_view slot_bytes(const uint32_t* words) {
  return {reinterpret_cast<const char*>(words + kHeaderWords), words[kLength]};
}

// The checks every gid-taking operation shares, in the order that makes a
// freed slot read as InvalidId until it is reused and WrongGeneration after.
Result<const uint32_t*> validate(const GraphemeSlotClass& cls, uint32_t slot, uint32_t generation) {
  if (slot >= cls.slot_count) return fail(Error::InvalidId);
  const uint32_t* words = slot_words(cls, slot);
  if (words[kGeneration] != generation) return fail(Error::WrongGeneration);
  if (words[kInUse] == 0) return fail(Error::InvalidId);
  return words;
}

Result<uint32_t*> validate_gid(GraphemePool& pool, Gid gid) {
  const uint32_t size_class = gid_size_class(gid);
  if (size_class >= kGraphemeClassCount) return fail(Error::InvalidId);
  const uint32_t* words = TRY(validate(pool.classes[size_class], gid_slot(gid), gid_generation(gid)));
  return const_cast<uint32_t*>(words);
}

uint32_t size_class_for(size_t length) {
  if (length <= 8) return 0;
  if (length <= 16) return 1;
  if (length <= 32) return 2;
  if (length <= 64) return 3;
  return 4;
}

// Adds one page of free slots. The free list is reserved first and the
// storage resized second, so a failure leaves the class as it was.
Result<void> grow_class(GraphemeSlotClass& cls) {
  const uint64_t new_count = uint64_t{cls.slot_count} + cls.slots_per_page;
  if (new_count > kGraphemeMaxSlotsPerClass) return fail(Error::OutOfMemory);
  try {
    cls.free_list.reserve(new_count);
    cls.storage.resize(new_count * (cls.slot_size / 4), 0);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  for (uint32_t i = cls.slot_count; i < new_count; ++i) cls.free_list.push_back(i);
  cls.slot_count = static_cast<uint32_t>(new_count);
  return {};
}

// Clusters may be characters of a password shown with Ctrl-P, so nothing
// of them stays behind in freed memory: an intern entry is wiped as it goes,
// and so is a slot when it goes back on the free list.
void erase_intern_entry(GraphemePool& pool, InternMap::iterator it) {
  auto node = pool.intern.extract(it);
  secure_zero(node.key().data(), node.key().size());
}

void erase_intern_if(GraphemePool& pool, std::string_view bytes, Gid gid) {
  auto it = pool.intern.find(bytes);
  if (it != pool.intern.end() && it->second == gid) erase_intern_entry(pool, it);
}

}  // namespace

GraphemePool::GraphemePool(const std::array<GraphemeClassSpec, kGraphemeClassCount>& specs) {
  for (uint32_t i = 0; i < kGraphemeClassCount; ++i) {
    if (specs[i].slots_per_page == 0) fatal_stop("GraphemePool: slots_per_page must be non-zero");
    GraphemeSlotClass& cls = classes[i];
    cls.max_len = specs[i].max_len;
    cls.slots_per_page = specs[i].slots_per_page;
    cls.slot_size = (uint64_t{cls.max_len} + 20 + 3) / 4 * 4;
  }
}

GraphemePool::~GraphemePool() { grapheme_pool_clear(*this); }

Result<std::string_view> grapheme_class_get_bytes(const GraphemeSlotClass& cls, uint32_t slot,
                                                  uint32_t generation) {
  return slot_bytes(TRY(validate(cls, slot, generation)));
}

Result<uint32_t> grapheme_class_refcount(const GraphemeSlotClass& cls, uint32_t slot,
                                         uint32_t generation) {
  return TRY(validate(cls, slot, generation))[kRefcount];
}

Result<bool> grapheme_slot_is_inline(const GraphemeSlotClass& cls, uint32_t slot,
                                     uint32_t generation) {
  return TRY(validate(cls, slot, generation))[kInline] != 0;
}

Result<std::string_view> grapheme_pool_get_bytes(const GraphemePool& pool, Gid gid) {
  const uint32_t size_class = gid_size_class(gid);
  if (size_class >= kGraphemeClassCount) return fail(Error::InvalidId);
  return grapheme_class_get_bytes(pool.classes[size_class], gid_slot(gid), gid_generation(gid));
}

Result<uint32_t> grapheme_pool_refcount(const GraphemePool& pool, Gid gid) {
  const uint32_t size_class = gid_size_class(gid);
  if (size_class >= kGraphemeClassCount) return fail(Error::InvalidId);
  return grapheme_class_refcount(pool.classes[size_class], gid_slot(gid), gid_generation(gid));
}

std::optional<Gid> grapheme_pool_find(GraphemePool& pool, std::string_view bytes) {
  auto it = pool.intern.find(bytes);
  if (it == pool.intern.end()) return std::nullopt;
  const Gid gid = it->second;
  auto words = validate_gid(pool, gid);
  if (!words || (*words)[kRefcount] == 0 || slot_bytes(*words) != bytes) {
    erase_intern_entry(pool, it);
    return std::nullopt;
  }
  return gid;
}

void grapheme_pool_unintern(GraphemePool& pool, std::string_view bytes, Gid gid) {
  erase_intern_if(pool, bytes, gid);
}

Result<Gid> grapheme_pool_alloc(GraphemePool& pool, std::string_view bytes) {
  if (bytes.size() > kGraphemeMaxBytes) return fail(Error::GraphemeTooLong);
  if (auto existing = grapheme_pool_find(pool, bytes)) return *existing;

  const uint32_t size_class = size_class_for(bytes.size());
  GraphemeSlotClass& cls = pool.classes[size_class];
  // A pool created with narrower classes than the standard ones must still
  // refuse what does not fit instead of writing past the slot.
  if (bytes.size() > cls.max_len) return fail(Error::GraphemeTooLong);
  if (cls.free_list.empty()) TRY(grow_class(cls));

  const uint32_t slot = cls.free_list.back();
  cls.free_list.pop_back();
  uint32_t* words = slot_words(cls, slot);
  const uint32_t generation = (words[kGeneration] + 1) % kGraphemeGenerations;
  words[kLength] = static_cast<uint32_t>(bytes.size());
  words[kRefcount] = 0;
  words[kGeneration] = generation;
  words[kInline] = 1;
  words[kInUse] = 1;
  if (!bytes.empty()) std::memcpy(words + kHeaderWords, bytes.data(), bytes.size());
  return make_gid(size_class, generation, slot);
}

Result<void> grapheme_pool_incref(GraphemePool& pool, Gid gid) {
  uint32_t* words = TRY(validate_gid(pool, gid));
  if (words[kRefcount] == 0 && words[kInline] != 0) {
    const std::string_view bytes = slot_bytes(words);
    if (!grapheme_pool_find(pool, bytes)) {
      try {
        pool.intern.insert_or_assign(std::string(bytes), gid);
      } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
      }
    }
  }
  // Validate again: the lookup above may have touched the map, never the
  // slot, but the check is cheap and keeps the rule in one place.
  words = TRY(validate_gid(pool, gid));
  ++words[kRefcount];
  return {};
}

Result<void> grapheme_pool_decref(GraphemePool& pool, Gid gid) {
  uint32_t* words = TRY(validate_gid(pool, gid));
  if (words[kRefcount] == 1 && words[kInline] != 0) erase_intern_if(pool, slot_bytes(words), gid);
  if (words[kRefcount] == 0) return fail(Error::InvalidId);
  if (--words[kRefcount] == 0) {
    words[kInUse] = 0;
    GraphemeSlotClass& cls = pool.classes[gid_size_class(gid)];
    secure_zero(words + kHeaderWords, cls.slot_size - kHeaderWords * sizeof(uint32_t));
    cls.free_list.push_back(gid_slot(gid));  // never allocates: capacity covers every slot
  }
  return {};
}

void grapheme_pool_clear(GraphemePool& pool) {
  while (!pool.intern.empty()) erase_intern_entry(pool, pool.intern.begin());
  InternMap().swap(pool.intern);
  for (GraphemeSlotClass& cls : pool.classes) {
    secure_zero(cls.storage.data(), cls.storage.size() * sizeof(uint32_t));
    std::vector<uint32_t>().swap(cls.storage);
    std::vector<uint32_t>().swap(cls.free_list);
    cls.slot_count = 0;
  }
}

}  // namespace zox
