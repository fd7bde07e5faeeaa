#pragma once
// A single-producer single-consumer ring of interleaved 32-bit float frames.
// One thread writes (the decoder), one thread reads (the audio device); the
// two positions are atomics, so neither side ever waits for the other.

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "base/result.h"

namespace zox {

class PcmRing {
 public:
  PcmRing() = default;
  PcmRing(const PcmRing&) = delete;
  PcmRing& operator=(const PcmRing&) = delete;

  // Allocates room for `capacity_frames` frames of `channels` samples.
  // InvalidArgument for a zero size, OutOfMemory when the storage is refused.
  [[nodiscard]] Result<void> init(uint32_t capacity_frames, uint32_t channels);

  uint32_t capacity() const noexcept { return capacity_; }
  uint32_t channels() const noexcept { return channels_; }

  // Frames the consumer can read now.
  uint32_t available_read() const noexcept;
  // Frames the producer can write now.
  uint32_t available_write() const noexcept;

  // Producer: a contiguous writable region of at most `frames` frames (fewer
  // at the end of the storage), then the number of frames actually written.
  std::span<float> acquire_write(uint32_t frames) noexcept;
  void commit_write(uint32_t frames) noexcept;

  // Consumer: copies up to `frames` frames into `out` and consumes them;
  // returns the number copied.
  uint32_t read(float* out, uint32_t frames) noexcept;

  // Empties the ring; only while neither side is active.
  void reset() noexcept;

 private:
  std::unique_ptr<float[]> storage_;
  uint32_t capacity_ = 0;
  uint32_t channels_ = 0;
  // Monotonic frame counters; the slot is the counter modulo the capacity.
  alignas(64) std::atomic<uint64_t> write_pos_{0};
  alignas(64) std::atomic<uint64_t> read_pos_{0};
};

}  // namespace zox
