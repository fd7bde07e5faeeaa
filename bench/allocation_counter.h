#pragma once
// Counts every allocation made through operator new in a benchmark program,
// so a benchmark can report allocations per call. Include it in exactly one
// source file of the program: it replaces the global allocation functions.
//
// The over-aligned forms count too. They are not only for types declared
// with a large alignment: the library's polymorphic default resource
// allocates every block through them, so a program that left them out
// would report its pmr containers as allocation-free.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace zox::bench {
inline std::atomic<uint64_t> g_allocations{0};

// Over-aligned memory from the C library, which free() releases like any
// other. aligned_alloc wants the size a multiple of the alignment, and the
// alignment at least that of a pointer.
inline void* counted_aligned_malloc(size_t size, std::align_val_t alignment) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  size_t align = static_cast<size_t>(alignment);
  if (align < sizeof(void*)) align = sizeof(void*);
  if (size == 0) size = 1;
  size_t rounded = (size + align - 1) & ~(align - 1);
  if (rounded < size) return nullptr;
  return std::aligned_alloc(align, rounded);
}
}  // namespace zox::bench

// None is inlined: g++ 12 would otherwise pair the malloc it sees with the
// free in a sized delete (or an array form with the plain one it calls) and
// warn about a mismatch that is not there.
__attribute__((noinline)) void* operator new(size_t size) {
  zox::bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void* operator new[](size_t size) { return operator new(size); }
__attribute__((noinline)) void* operator new(size_t size, const std::nothrow_t&) noexcept {
  zox::bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}
__attribute__((noinline)) void* operator new[](size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p, size_t) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

__attribute__((noinline)) void* operator new(size_t size, std::align_val_t alignment) {
  if (void* p = zox::bench::counted_aligned_malloc(size, alignment)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void* operator new[](size_t size, std::align_val_t alignment) {
  return operator new(size, alignment);
}
__attribute__((noinline)) void* operator new(size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return zox::bench::counted_aligned_malloc(size, alignment);
}
__attribute__((noinline)) void* operator new[](size_t size, std::align_val_t alignment,
                                               const std::nothrow_t& tag) noexcept {
  return operator new(size, alignment, tag);
}
__attribute__((noinline)) void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p, size_t, std::align_val_t) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(p);
}
__attribute__((noinline)) void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(p);
}
