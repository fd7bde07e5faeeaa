#include "tui/text/node_arena.h"

#include <cstdint>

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
  const size_t header = (sizeof(Block) + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
  const size_t need = header + bytes + alignment;
  const size_t size = need > kBlockSize ? need : kBlockSize;
  void* memory = upstream_->allocate(size, alignof(std::max_align_t));  // throws bad_alloc
  Block* block = static_cast<Block*>(memory);
  block->next = blocks_;
  block->size = size;
  blocks_ = block;
  char* p = aligned(static_cast<char*>(memory) + header);
  cursor_ = p + bytes;
  end_ = static_cast<char*>(memory) + size;
  return p;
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
