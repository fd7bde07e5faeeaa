/*
 * Keeps two monotonic 64-bit frame counters over one float array. The producer reserves a
 * contiguous span, fills it and commits with release. The consumer copies out in up to two pieces
 * and then publishes its counter with release. Each side loads its own counter relaxed and the
 * other's with acquire, so it sees the other side's data.
 */
#include "platform/audio/pcm_ring.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace zox {

Result<void> PcmRing::init(uint32_t capacity_frames, uint32_t channels) {
  if (capacity_frames == 0 || channels == 0) return fail(Error::InvalidArgument);
  // The size is computed in size_t so that frames × channels cannot overflow 32 bits. The trailing
  // () zero-fills the storage.
  storage_.reset(new (std::nothrow) float[size_t{capacity_frames} * channels]());
  if (!storage_) return fail(Error::OutOfMemory);
  capacity_ = capacity_frames;
  channels_ = channels;
  reset();
  return {};
}

uint32_t PcmRing::available_read() const noexcept {
  uint64_t written = write_pos_.load(std::memory_order_acquire);
  uint64_t read = read_pos_.load(std::memory_order_relaxed);
  // The gap between the counters never exceeds the capacity, so it fits in 32 bits.
  return static_cast<uint32_t>(written - read);
}

uint32_t PcmRing::available_write() const noexcept {
  uint64_t written = write_pos_.load(std::memory_order_relaxed);
  uint64_t read = read_pos_.load(std::memory_order_acquire);
  return capacity_ - static_cast<uint32_t>(written - read);
}

std::span<float> PcmRing::acquire_write(uint32_t frames) noexcept {
  uint64_t written = write_pos_.load(std::memory_order_relaxed);
  uint32_t slot = static_cast<uint32_t>(written % capacity_);
  // For example, with capacity 10, 7 written and 5 read: slot 7, 8 free, 3 to the end of the
  // storage, so 3 frames.
  uint32_t n = std::min({frames, available_write(), capacity_ - slot});
  return {storage_.get() + size_t{slot} * channels_, size_t{n} * channels_};
}

void PcmRing::commit_write(uint32_t frames) noexcept {
  write_pos_.fetch_add(frames, std::memory_order_release);
}

uint32_t PcmRing::read(float* out, uint32_t frames) noexcept {
  uint64_t read = read_pos_.load(std::memory_order_relaxed);
  uint32_t n = std::min(frames, available_read());
  uint32_t slot = static_cast<uint32_t>(read % capacity_);
  // The first copy runs to the end of the storage and the second copies the rest from slot 0.
  // Without a wrap the second copy moves 0 bytes.
  uint32_t first = std::min(n, capacity_ - slot);
  std::memcpy(out, storage_.get() + size_t{slot} * channels_, size_t{first} * channels_ * sizeof(float));
  std::memcpy(out + size_t{first} * channels_, storage_.get(),
              size_t{n - first} * channels_ * sizeof(float));
  // The counter moves only after both copies, so the producer cannot overwrite frames still being
  // read.
  read_pos_.store(read + n, std::memory_order_release);
  return n;
}

void PcmRing::reset() noexcept {
  write_pos_.store(0, std::memory_order_relaxed);
  read_pos_.store(0, std::memory_order_relaxed);
}

}  // namespace zox
