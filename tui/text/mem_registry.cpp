/*
 * Hands out ids for caller byte ranges. Given-back ids are reused from a stack before new entries
 * are appended, up to 255 entries. Only entries marked owned are freed, through the registry's
 * allocator, on unregister or destruction.
 */
#include "tui/text/mem_registry.h"

#include <new>

namespace zox {

MemRegistry::~MemRegistry() {
  for (MemEntry& entry : entries)
    if (entry.owned && entry.data) allocator->deallocate(const_cast<char*>(entry.data), entry.length, 1);
}

Result<MemId> mem_registry_register(MemRegistry& registry, std::string_view bytes) {
  const MemEntry entry{bytes.data(), bytes.size(), /* owned= */ false, /* in_use= */ true};
  if (!registry.free_ids.empty()) {
    const MemId id = registry.free_ids.back();
    registry.free_ids.pop_back();
    // The whole entry of a reused id is overwritten, so nothing of its earlier registration
    // remains.
    registry.entries[id] = entry;
    return id;
  }
  if (registry.entries.size() >= kMemRegistryMaxEntries) return fail(Error::OutOfMemory);
  try {
    registry.entries.push_back(entry);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  // The new entry is last, so its index is the id. The cap of 255 entries keeps the id at 254 or
  // below, within MemId's 8 bits.
  return static_cast<MemId>(registry.entries.size() - 1);
}

void mem_registry_unregister(MemRegistry& registry, MemId id) {
  if (id >= registry.entries.size() || !registry.entries[id].in_use) return;
  try {
    registry.free_ids.push_back(id);
  } catch (const std::bad_alloc&) {
    return;  // the id stays taken rather than being handed out twice
  }
  MemEntry& entry = registry.entries[id];
  if (entry.owned && entry.data) registry.allocator->deallocate(const_cast<char*>(entry.data), entry.length, 1);
  entry = MemEntry{};
}

std::optional<std::string_view> mem_registry_get(const MemRegistry& registry, MemId id) {
  if (id >= registry.entries.size() || !registry.entries[id].in_use) return std::nullopt;
  const MemEntry& entry = registry.entries[id];
  return std::string_view(entry.data, entry.length);
}

}  // namespace zox
