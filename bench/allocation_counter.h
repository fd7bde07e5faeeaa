#pragma once
// Counts every allocation made through operator new in a benchmark program,
// so a benchmark can report allocations per call. Include it in exactly one
// source file of the program: it replaces the global allocation functions.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace zox::bench {
inline std::atomic<uint64_t> g_allocations{0};
}  // namespace zox::bench

// None is inlined: g++ 12 would otherwise pair the malloc it sees with the
// free in a sized delete and warn about a mismatch that is not there.
__attribute__((noinline)) void* operator new(size_t size) {
  zox::bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
__attribute__((noinline)) void* operator new(size_t size, const std::nothrow_t&) noexcept {
  zox::bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p, size_t) noexcept { std::free(p); }
