/*
 * Checks that frames keep their order across the wrap and that zero sizes are refused.
 * write_frames gives both samples of each frame the same value, counting up from first. It loops
 * because acquire_write may return less than asked at the end of the storage.
 */
#include "platform/audio/pcm_ring.h"

#include <gtest/gtest.h>

#include <vector>

namespace zox {
namespace {

void write_frames(PcmRing& ring, float first, uint32_t frames) {
  while (frames > 0) {
    std::span<float> region = ring.acquire_write(frames);
    ASSERT_FALSE(region.empty());
    // i / 2 makes both samples of a frame share one value.
    for (size_t i = 0; i < region.size(); ++i) region[i] = first + static_cast<float>(i / 2);
    uint32_t n = static_cast<uint32_t>(region.size() / 2);
    ring.commit_write(n);
    first += static_cast<float>(n);
    frames -= n;
  }
}

TEST(PcmRing, WrapsAroundWithoutLosingOrder) {
  PcmRing ring;
  ASSERT_TRUE(ring.init(10, 2));
  EXPECT_EQ(ring.available_write(), 10u);
  write_frames(ring, 0, 7);
  std::vector<float> out(20);
  EXPECT_EQ(ring.read(out.data(), 5), 5u);
  // out[8] is frame 4's left sample.
  EXPECT_EQ(out[8], 4.0f);
  // The next write crosses the end of the storage: two regions.
  EXPECT_EQ(ring.acquire_write(8).size(), 3u * 2);
  write_frames(ring, 7, 8);
  EXPECT_EQ(ring.available_read(), 10u);
  EXPECT_EQ(ring.available_write(), 0u);
  EXPECT_TRUE(ring.acquire_write(1).empty());
  // Frames 5 to 14 come out: slots 5–9 first, then slots 0–4.
  EXPECT_EQ(ring.read(out.data(), 20), 10u);
  for (uint32_t i = 0; i < 10; ++i) {
    EXPECT_EQ(out[2 * i], 5.0f + i);
    EXPECT_EQ(out[2 * i + 1], 5.0f + i);
  }
  EXPECT_EQ(ring.read(out.data(), 1), 0u);
}

TEST(PcmRing, RejectsEmptySizes) {
  PcmRing ring;
  EXPECT_EQ(ring.init(0, 2).error(), Error::InvalidArgument);
  EXPECT_EQ(ring.init(4, 0).error(), Error::InvalidArgument);
}

}  // namespace
}  // namespace zox
