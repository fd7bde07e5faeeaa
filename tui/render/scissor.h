#pragma once
// The scissor stack of a cell buffer: the top rectangle clips every write.
// Nested rectangles are intersected with the one below them when pushed, so a
// region drawn inside another can never widen the clip. All edge arithmetic
// is signed 32-bit, so rectangles may start left of or above the buffer.

#include <cstdint>
#include <optional>
#include <vector>

#include "base/result.h"

namespace zox {

struct ScissorRect {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  friend constexpr bool operator==(const ScissorRect&, const ScissorRect&) = default;
};

class ScissorStack {
 public:
  // With an empty stack, the rectangle itself; otherwise its overlap with the
  // top rectangle, or none when they do not overlap.
  std::optional<ScissorRect> intersect(int32_t x, int32_t y, uint32_t width, uint32_t height) const;

  // Pushes the rectangle clipped to the top one. A rectangle that does not
  // overlap the top one is pushed as {0, 0, 0, 0}, which drops every write
  // until it is popped. OutOfMemory leaves the stack unchanged.
  [[nodiscard]] Result<void> push(int32_t x, int32_t y, uint32_t width, uint32_t height);
  // Removes the top rectangle; nothing when the stack is empty.
  void pop();

  bool contains(int32_t x, int32_t y) const;
  bool overlaps(int32_t x, int32_t y, uint32_t width, uint32_t height) const;

  bool empty() const { return rects_.empty(); }
  size_t depth() const { return rects_.size(); }
  const ScissorRect* top() const { return rects_.empty() ? nullptr : &rects_.back(); }

 private:
  std::vector<ScissorRect> rects_;
};

}  // namespace zox
