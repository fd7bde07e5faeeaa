#pragma once
// The text buffer refers to its caller's bytes instead of copying them: each
// text is registered here under a small id that the buffer's segments carry.
// Registration stores the caller's pointer; the caller keeps the bytes valid
// and unchanged while the buffer shows them.

#include <cstdint>
#include <memory_resource>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zox {

using MemId = uint8_t;

inline constexpr size_t kMemRegistryMaxEntries = 255;  // ids 0..254

struct MemEntry {
  const char* data = nullptr;
  size_t length = 0;
  bool owned = false;  // freed with the registry; no registration of this system sets it
  bool in_use = false;
};

struct MemRegistry {
  explicit MemRegistry(std::pmr::memory_resource* allocator)
      : entries(allocator), free_ids(allocator), allocator(allocator) {}
  ~MemRegistry();
  MemRegistry(const MemRegistry&) = delete;
  MemRegistry& operator=(const MemRegistry&) = delete;

  std::pmr::vector<MemEntry> entries;  // indexed by id
  std::pmr::vector<MemId> free_ids;    // stack of given-back ids
  std::pmr::memory_resource* allocator;
};

// The most recently given-back id, else a new entry; OutOfMemory when all
// 255 ids are taken.
[[nodiscard]] Result<MemId> mem_registry_register(MemRegistry& registry, std::string_view bytes);

// Gives an id back for reuse.
void mem_registry_unregister(MemRegistry& registry, MemId id);

// Nothing when the id is beyond the list or not in use.
std::optional<std::string_view> mem_registry_get(const MemRegistry& registry, MemId id);

}  // namespace zox
