#pragma once
// WipingAllocator: a standard allocator whose blocks are zero-filled before
// they go back to the heap, for containers that must not leave their
// contents in freed memory (a parsed LUKS header, say). It holds no state,
// so a library that default-constructs its allocators (nlohmann-json builds
// every node of a tree that way) still allocates through it.

#include <cstddef>
#include <memory>

#include "base/secret.h"

namespace zox {

template <typename T>
struct WipingAllocator {
  using value_type = T;

  WipingAllocator() noexcept = default;
  template <typename U>
  constexpr WipingAllocator(const WipingAllocator<U>&) noexcept {}

  [[nodiscard]] T* allocate(std::size_t count) { return std::allocator<T>().allocate(count); }
  void deallocate(T* block, std::size_t count) noexcept {
    secure_zero(block, count * sizeof(T));
    std::allocator<T>().deallocate(block, count);
  }

  template <typename U>
  friend constexpr bool operator==(const WipingAllocator&, const WipingAllocator<U>&) noexcept {
    return true;
  }
};

}  // namespace zox
