#pragma once
// A scissor rectangle that is removed again on every way out of a drawing
// step, also when a draw call in between fails.

#include <cstdint>

#include "base/result.h"
#include "tui/render/cell_buffer.h"

namespace zox {

class ScopedScissor {
 public:
  explicit ScopedScissor(CellBuffer& buffer) noexcept : buffer_(buffer) {}
  ~ScopedScissor() { pop(); }
  ScopedScissor(const ScopedScissor&) = delete;
  ScopedScissor& operator=(const ScopedScissor&) = delete;

  [[nodiscard]] Result<void> push(uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
    if (pushed_) pop();
    TRY(buffer_push_scissor_rect(buffer_, static_cast<int32_t>(x), static_cast<int32_t>(y), width, height));
    pushed_ = true;
    return {};
  }

  void pop() noexcept {
    if (!pushed_) return;
    buffer_pop_scissor_rect(buffer_);
    pushed_ = false;
  }

 private:
  CellBuffer& buffer_;
  bool pushed_ = false;
};

}  // namespace zox
