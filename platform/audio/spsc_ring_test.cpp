#include "platform/audio/spsc_ring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace zox {
namespace {

void write_frames(SpscRing<float>& ring, float first, uint32_t frames) {
  while (frames > 0) {
    std::span<float> region = ring.acquire_write(frames);
    ASSERT_FALSE(region.empty());
    for (size_t i = 0; i < region.size(); ++i) region[i] = first + static_cast<float>(i / 2);
    uint32_t n = static_cast<uint32_t>(region.size() / 2);
    ring.commit_write(n);
    first += static_cast<float>(n);
    frames -= n;
  }
}

TEST(SpscRing, WrapsAroundWithoutLosingOrder) {
  SpscRing<float> ring;
  ASSERT_TRUE(ring.init(10, 2));
  EXPECT_EQ(ring.available_write(), 10u);
  write_frames(ring, 0, 7);
  std::vector<float> out(20);
  EXPECT_EQ(ring.read(out.data(), 5), 5u);
  EXPECT_EQ(out[8], 4.0f);
  // The next write crosses the end of the storage: two regions.
  EXPECT_EQ(ring.acquire_write(8).size(), 3u * 2);
  write_frames(ring, 7, 8);
  EXPECT_EQ(ring.available_read(), 10u);
  EXPECT_EQ(ring.available_write(), 0u);
  EXPECT_TRUE(ring.acquire_write(1).empty());
  EXPECT_EQ(ring.read(out.data(), 20), 10u);
  for (uint32_t i = 0; i < 10; ++i) {
    EXPECT_EQ(out[2 * i], 5.0f + i);
    EXPECT_EQ(out[2 * i + 1], 5.0f + i);
  }
  EXPECT_EQ(ring.read(out.data(), 1), 0u);
}

// The byte queue's use: copies in and out that cross the end of the storage,
// and a write into a nearly full ring that takes only what fits.
TEST(SpscRing, CopiesInAndOutAcrossTheEnd) {
  SpscRing<uint8_t> ring;
  ASSERT_TRUE(ring.init(8, 1));
  const uint8_t first[] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(ring.write(first, 6), 6u);
  uint8_t out[8] = {};
  EXPECT_EQ(ring.read(out, 5), 5u);
  const uint8_t second[] = {7, 8, 9, 10, 11, 12, 13, 14, 15};
  EXPECT_EQ(ring.write(second, 9), 7u);  // one byte was still unread
  EXPECT_EQ(ring.write(second, 1), 0u);
  EXPECT_EQ(ring.read(out, 8), 8u);
  const uint8_t expected[] = {6, 7, 8, 9, 10, 11, 12, 13};
  EXPECT_TRUE(std::equal(out, out + 8, expected));
  EXPECT_EQ(ring.available_read(), 0u);
  ring.reset();
  EXPECT_EQ(ring.available_write(), 8u);
}

TEST(SpscRing, RejectsEmptySizes) {
  SpscRing<float> ring;
  EXPECT_EQ(ring.init(0, 2).error(), Error::InvalidArgument);
  EXPECT_EQ(ring.init(4, 0).error(), Error::InvalidArgument);
}

}  // namespace
}  // namespace zox
