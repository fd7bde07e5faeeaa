#pragma once
// An arena for the text buffer's rope nodes and chunk caches: bump
// allocation in fixed-size blocks taken from the buffer's allocator, freed
// all at once. Fixed blocks below the C library's mmap threshold come back
// from the heap warm when a buffer is rebuilt every frame, instead of as
// fresh pages that must be faulted in.

#include <cstddef>
#include <memory_resource>

#include "base/result.h"

namespace zox {

class NodeArena final : public std::pmr::memory_resource {
 public:
  static constexpr size_t kBlockSize = 64 * 1024;

  explicit NodeArena(std::pmr::memory_resource* upstream) : upstream_(upstream) {}
  ~NodeArena() override { release(); }
  NodeArena(const NodeArena&) = delete;
  NodeArena& operator=(const NodeArena&) = delete;

  // Frees every block; everything allocated from the arena is gone.
  void release() noexcept;

  // Makes room for `bytes` more in the current block, taking a block of its
  // own for them when they do not fit, so that a large build takes its nodes
  // from one allocation. Such a block of kPresentFrom bytes or more has its
  // pages made present at once: one system call instead of a page fault
  // for each 4 KiB page the build would first write, which are most of a
  // large load's time on a machine where a fault is dear. OutOfMemory when
  // the block cannot be had.
  static constexpr size_t kPresentFrom = 2u << 20;  // 2 MiB
  [[nodiscard]] Result<void> reserve(size_t bytes);

 private:
  struct Block {
    Block* next;
    size_t size;  // of the whole block, header included
  };

  // A new current block with room for `bytes` at `alignment`, at least a
  // standard block; throws bad_alloc.
  void* take_block(size_t bytes, size_t alignment);
  void* do_allocate(size_t bytes, size_t alignment) override;
  void do_deallocate(void*, size_t, size_t) override {}  // freed with the arena
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }

  std::pmr::memory_resource* upstream_;
  Block* blocks_ = nullptr;
  char* cursor_ = nullptr;
  char* end_ = nullptr;
};

}  // namespace zox
