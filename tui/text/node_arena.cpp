#include "tui/text/node_arena.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <new>

namespace zox {

void* NodeArena::do_allocate(size_t bytes, size_t alignment) {
  auto aligned = [alignment](char* p) {
    const uintptr_t v = reinterpret_cast<uintptr_t>(p);
    return reinterpret_cast<char*>((v + alignment - 1) & ~(uintptr_t{alignment} - 1));
  };
  if (cursor_) {
    char* p = aligned(cursor_);
    if (p <= end_ && static_cast<size_t>(end_ - p) >= bytes) {
      cursor_ = p + bytes;
      return p;
    }
  }
  // A request too large for a standard block gets a block of its own.
  char* p = static_cast<char*>(take_block(bytes, alignment));
  cursor_ = p + bytes;
  return p;
}

void* NodeArena::take_block(size_t bytes, size_t alignment) {
  const size_t header = (sizeof(Block) + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
  const size_t need = header + bytes + alignment;
  const size_t size = need > kBlockSize ? need : kBlockSize;
  void* memory = upstream_->allocate(size, alignof(std::max_align_t));  // throws bad_alloc
  Block* block = static_cast<Block*>(memory);
  block->next = blocks_;
  block->size = size;
  blocks_ = block;
  const uintptr_t start = reinterpret_cast<uintptr_t>(memory) + header;
  cursor_ = reinterpret_cast<char*>((start + alignment - 1) & ~(uintptr_t{alignment} - 1));
  end_ = static_cast<char*>(memory) + size;
  return cursor_;
}

Result<void> NodeArena::reserve(size_t bytes) {
  if (cursor_ && static_cast<size_t>(end_ - cursor_) >= bytes + alignof(std::max_align_t)) return {};
  try {
    take_block(bytes, alignof(std::max_align_t));
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  if (bytes < kPresentFrom) return {};
  // Whole pages inside the block only. The request is advice: a kernel
  // without it leaves the pages to be faulted in one by one, as before.
  // No huge pages are asked for: on a virtual machine that hands freed
  // memory back to its host, a fresh huge page is often one the host must
  // back again, and a load right after other programs freed much memory
  // then took 90 to 600 ms of processor time instead of 25 to 35; with
  // small pages it stayed at 29 to 35 ms.
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t first = (reinterpret_cast<uintptr_t>(cursor_) + page - 1) & ~(page - 1);
  const uintptr_t last = reinterpret_cast<uintptr_t>(end_) & ~(page - 1);
  if (last <= first) return {};
  void* pages = reinterpret_cast<void*>(first);
  (void)madvise(pages, last - first, MADV_POPULATE_WRITE);
  return {};
}

void NodeArena::release() noexcept {
  while (blocks_) {
    Block* next = blocks_->next;
    upstream_->deallocate(blocks_, blocks_->size, alignof(std::max_align_t));
    blocks_ = next;
  }
  cursor_ = end_ = nullptr;
}

}  // namespace zox
