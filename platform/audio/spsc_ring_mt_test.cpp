/*
 * Runs the ring with a producer thread writing in place and the main thread copying out, with no
 * lock between them, and checks that 200000 stereo frames, each holding its index and its
 * negation, arrive once and in order.
 */
#include "platform/audio/spsc_ring.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace zox {
namespace {

// One producer, one consumer, no lock: every frame arrives once and in order.
TEST(SpscRingThreads, ProducerAndConsumerAgreeOnEveryFrame) {
  SpscRing<float> ring;
  ASSERT_TRUE(ring.init(1000, 2));
  constexpr uint32_t kFrames = 200000;
  std::thread producer([&] {
    uint32_t next = 0;
    while (next < kFrames) {
      // The region can be shorter than asked, cut at the end of the 1000-frame storage or by the
      // free space, so the frame count is taken from its size.
      std::span<float> region = ring.acquire_write(std::min<uint32_t>(kFrames - next, 333));
      uint32_t n = static_cast<uint32_t>(region.size() / 2);
      for (uint32_t i = 0; i < n; ++i) {
        region[2 * i] = static_cast<float>(next + i);
        region[2 * i + 1] = -static_cast<float>(next + i);
      }
      ring.commit_write(n);
      next += n;
      if (n == 0) std::this_thread::yield();
    }
  });
  std::vector<float> out(2 * 257);
  uint32_t expected = 0;
  bool in_order = true;
  while (expected < kFrames) {
    uint32_t n = ring.read(out.data(), 257);
    for (uint32_t i = 0; i < n; ++i) {
      in_order = in_order && out[2 * i] == static_cast<float>(expected) &&
                 out[2 * i + 1] == -static_cast<float>(expected);
      ++expected;
    }
    if (n == 0) std::this_thread::yield();
  }
  producer.join();
  EXPECT_TRUE(in_order);
  EXPECT_EQ(ring.available_read(), 0u);
}

}  // namespace
}  // namespace zox
