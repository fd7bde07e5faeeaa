#pragma once
// An allocator for the temporary text buffers that may hold a shown password:
// every block is zero-filled before it goes back, so nothing of the secret
// (grapheme spans, chunk lists, line tables) outlives the drawing of the frame
// in freed heap memory.

#include <cstddef>
#include <memory_resource>

namespace zox {

class ZeroingResource final : public std::pmr::memory_resource {
 public:
  explicit ZeroingResource(std::pmr::memory_resource* upstream = std::pmr::new_delete_resource()) noexcept
      : upstream_(upstream) {}

  // Bytes handed out and not yet given back; 0 once every holder is gone.
  size_t outstanding() const noexcept { return outstanding_; }

 private:
  void* do_allocate(size_t bytes, size_t alignment) override;
  void do_deallocate(void* block, size_t bytes, size_t alignment) override;
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }

  std::pmr::memory_resource* upstream_;
  size_t outstanding_ = 0;
};

}  // namespace zox
