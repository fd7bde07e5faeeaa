/*
 * Checks the scissor stack: an empty stack clips nothing, edges are half-open with x + width the
 * first column outside, nested pushes only shrink the clip, and a disjoint push blocks everything
 * until it is popped.
 */
#include "tui/render/scissor.h"

#include <gtest/gtest.h>

namespace zox {
namespace {

TEST(ScissorStack, EmptyStackClipsNothing) {
  ScissorStack s;
  EXPECT_TRUE(s.contains(-1, 0));
  EXPECT_TRUE(s.contains(1 << 30, -5));
  EXPECT_TRUE(s.overlaps(-100, -100, 1, 1));
  EXPECT_EQ(s.intersect(-3, 4, 5, 6), (ScissorRect{-3, 4, 5, 6}));
}

// Against the top rectangle {2, 1, 10, 5}, whose right and bottom edges are 12 and 6, the input
// {0, 0, 4, 4} gives x0 = max(0, 2) = 2, y0 = 1, x1 = min(4, 12) = 4 and y1 = min(4, 6) = 4, hence
// {2, 1, 2, 3}.
TEST(ScissorStack, IntersectTable) {
  ScissorStack s;
  ASSERT_TRUE(s.push(2, 1, 10, 5).has_value());  // columns 2..11, rows 1..5
  struct Case { ScissorRect in; std::optional<ScissorRect> out; };
  const Case cases[] = {
      {{0, 0, 4, 4}, ScissorRect{2, 1, 2, 3}},
      {{5, 2, 100, 100}, ScissorRect{5, 2, 7, 4}},
      {{-10, -10, 13, 12}, ScissorRect{2, 1, 1, 1}},
      {{12, 1, 3, 3}, std::nullopt},   // starts right after the last column
      {{0, 0, 2, 10}, std::nullopt},   // ends right before the first column
      {{3, 3, 0, 1}, std::nullopt},    // empty
  };
  for (const Case& c : cases) {
    EXPECT_EQ(s.intersect(c.in.x, c.in.y, c.in.width, c.in.height), c.out)
        << c.in.x << "," << c.in.y << " " << c.in.width << "x" << c.in.height;
  }
}

TEST(ScissorStack, ContainsAndOverlapsUseTopRect) {
  ScissorStack s;
  ASSERT_TRUE(s.push(-2, -2, 4, 4).has_value());  // columns and rows -2..1
  EXPECT_TRUE(s.contains(-2, -2));
  EXPECT_TRUE(s.contains(1, 1));
  EXPECT_FALSE(s.contains(2, 0));
  EXPECT_FALSE(s.contains(0, 2));
  EXPECT_TRUE(s.overlaps(1, 1, 5, 5));
  EXPECT_FALSE(s.overlaps(2, 0, 5, 5));
  // A right edge of -10 + 8 = -2 only touches the top's left edge -2, and overlaps needs it to be
  // greater; width 9 reaches -1 and overlaps.
  EXPECT_FALSE(s.overlaps(-10, 0, 8, 1));
  EXPECT_TRUE(s.overlaps(-10, 0, 9, 1));
}

TEST(ScissorStack, NestedPushNeverWidensAndDisjointPushBlocksAll) {
  ScissorStack s;
  ASSERT_TRUE(s.push(0, 0, 10, 10).has_value());
  ASSERT_TRUE(s.push(5, 5, 100, 100).has_value());
  EXPECT_EQ(*s.top(), (ScissorRect{5, 5, 5, 5}));
  ASSERT_TRUE(s.push(50, 50, 3, 3).has_value());
  EXPECT_EQ(*s.top(), (ScissorRect{0, 0, 0, 0}));
  EXPECT_FALSE(s.contains(0, 0));
  EXPECT_FALSE(s.overlaps(0, 0, 100, 100));
  s.pop();
  EXPECT_TRUE(s.contains(9, 9));
  s.pop();
  s.pop();
  s.pop();  // popping an empty stack does nothing
  EXPECT_TRUE(s.empty());
}

}  // namespace
}  // namespace zox
