#include "tui/render/scissor.h"

#include <algorithm>
#include <new>

namespace zox {

namespace {

// Edges are computed as the signed 32-bit sums the clip rules are written in;
// widths come from the terminal's 16-bit sizes, so the sums wrap only for
// rectangles no caller builds. Wrapping is done on unsigned values to keep
// the arithmetic defined.
int32_t edge(int32_t origin, uint32_t extent) {
  return static_cast<int32_t>(static_cast<uint32_t>(origin) + extent);
}

}  // namespace

std::optional<ScissorRect> ScissorStack::intersect(int32_t x, int32_t y, uint32_t width,
                                                   uint32_t height) const {
  if (rects_.empty()) return ScissorRect{x, y, width, height};
  const ScissorRect& t = rects_.back();
  int32_t x0 = std::max(x, t.x);
  int32_t y0 = std::max(y, t.y);
  int32_t x1 = std::min(edge(x, width), edge(t.x, t.width));
  int32_t y1 = std::min(edge(y, height), edge(t.y, t.height));
  if (x1 <= x0 || y1 <= y0) return std::nullopt;
  return ScissorRect{x0, y0, static_cast<uint32_t>(x1) - static_cast<uint32_t>(x0),
                     static_cast<uint32_t>(y1) - static_cast<uint32_t>(y0)};
}

Result<void> ScissorStack::push(int32_t x, int32_t y, uint32_t width, uint32_t height) {
  ScissorRect rect = intersect(x, y, width, height).value_or(ScissorRect{});
  try {
    rects_.push_back(rect);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  return {};
}

void ScissorStack::pop() {
  if (!rects_.empty()) rects_.pop_back();
}

bool ScissorStack::contains(int32_t x, int32_t y) const {
  if (rects_.empty()) return true;
  const ScissorRect& t = rects_.back();
  return x >= t.x && y >= t.y && x < edge(t.x, t.width) && y < edge(t.y, t.height);
}

bool ScissorStack::overlaps(int32_t x, int32_t y, uint32_t width, uint32_t height) const {
  if (rects_.empty()) return true;
  const ScissorRect& t = rects_.back();
  return x < edge(t.x, t.width) && edge(x, width) > t.x && y < edge(t.y, t.height) &&
         edge(y, height) > t.y;
}

}  // namespace zox
