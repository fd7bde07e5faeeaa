/*
 * Wraps an upstream memory resource, counting the bytes outstanding and zero-filling every block
 * with secure_zero before passing it upstream.
 */
#include "installer/ui/zeroing_resource.h"

#include "base/secret.h"

namespace zox {

void* ZeroingResource::do_allocate(size_t bytes, size_t alignment) {
  void* block = upstream_->allocate(bytes, alignment);
  outstanding_ += bytes;
  return block;
}

void ZeroingResource::do_deallocate(void* block, size_t bytes, size_t alignment) {
  secure_zero(block, bytes);
  outstanding_ -= bytes;
  upstream_->deallocate(block, bytes, alignment);
}

}  // namespace zox
