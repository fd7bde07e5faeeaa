#pragma once
// A single-producer single-consumer ring of fixed-size units (a unit is
// `stride` elements: one interleaved PCM frame, or one byte of compressed
// input). One thread writes, one thread reads; the two positions are
// atomics, so neither side ever waits for the other.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <type_traits>

#include "base/result.h"

namespace zox {

template <typename T>
class SpscRing {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  SpscRing() = default;
  SpscRing(const SpscRing&) = delete;
  SpscRing& operator=(const SpscRing&) = delete;

  // Allocates room for `capacity` units of `stride` elements. InvalidArgument
  // for a zero size, OutOfMemory when the storage is refused.
  [[nodiscard]] Result<void> init(uint32_t capacity, uint32_t stride) {
    if (capacity == 0 || stride == 0) return fail(Error::InvalidArgument);
    storage_.reset(new (std::nothrow) T[size_t{capacity} * stride]());
    if (!storage_) return fail(Error::OutOfMemory);
    capacity_ = capacity;
    stride_ = stride;
    reset();
    return {};
  }

  uint32_t capacity() const noexcept { return capacity_; }
  uint32_t stride() const noexcept { return stride_; }

  // Units the consumer can read now.
  uint32_t available_read() const noexcept {
    uint64_t written = write_pos_.load(std::memory_order_acquire);
    uint64_t read = read_pos_.load(std::memory_order_relaxed);
    return static_cast<uint32_t>(written - read);
  }
  // Units the producer can write now.
  uint32_t available_write() const noexcept {
    uint64_t written = write_pos_.load(std::memory_order_relaxed);
    uint64_t read = read_pos_.load(std::memory_order_acquire);
    return capacity_ - static_cast<uint32_t>(written - read);
  }

  // Producer, in place: a contiguous writable region of at most `units`
  // units (fewer at the end of the storage), then the number written.
  std::span<T> acquire_write(uint32_t units) noexcept {
    uint32_t slot = slot_of(write_pos_.load(std::memory_order_relaxed));
    uint32_t n = std::min({units, available_write(), capacity_ - slot});
    return {at(slot), size_t{n} * stride_};
  }
  void commit_write(uint32_t units) noexcept { write_pos_.fetch_add(units, std::memory_order_release); }

  // Producer, by copy: copies up to `units` units from `in`; returns the
  // number copied.
  uint32_t write(const T* in, uint32_t units) noexcept {
    uint64_t written = write_pos_.load(std::memory_order_relaxed);
    uint32_t n = std::min(units, available_write());
    copy_wrapped(written, n, [&](T* ring, size_t done, size_t count) {
      std::memcpy(ring, in + done, count * sizeof(T));
    });
    write_pos_.store(written + n, std::memory_order_release);
    return n;
  }

  // Consumer: copies up to `units` units into `out` and consumes them;
  // returns the number copied.
  uint32_t read(T* out, uint32_t units) noexcept {
    uint64_t read = read_pos_.load(std::memory_order_relaxed);
    uint32_t n = std::min(units, available_read());
    copy_wrapped(read, n, [&](T* ring, size_t done, size_t count) {
      std::memcpy(out + done, ring, count * sizeof(T));
    });
    read_pos_.store(read + n, std::memory_order_release);
    return n;
  }

  // Empties the ring; only while neither side is active.
  void reset() noexcept {
    write_pos_.store(0, std::memory_order_relaxed);
    read_pos_.store(0, std::memory_order_relaxed);
  }

 private:
  uint32_t slot_of(uint64_t position) const noexcept { return static_cast<uint32_t>(position % capacity_); }
  T* at(uint32_t slot) const noexcept { return storage_.get() + size_t{slot} * stride_; }

  // The one place that knows the storage wraps: `units` units from
  // `position` on are at most two runs, the second from the start.
  // copy(ring run, elements already done, elements in this run).
  template <typename Copy>
  void copy_wrapped(uint64_t position, uint32_t units, Copy copy) const noexcept {
    uint32_t slot = slot_of(position);
    uint32_t first = std::min(units, capacity_ - slot);
    copy(at(slot), 0, size_t{first} * stride_);
    copy(at(0), size_t{first} * stride_, size_t{units - first} * stride_);
  }

  std::unique_ptr<T[]> storage_;
  uint32_t capacity_ = 0;
  uint32_t stride_ = 0;
  // Monotonic unit counters; the slot is the counter modulo the capacity.
  alignas(64) std::atomic<uint64_t> write_pos_{0};
  alignas(64) std::atomic<uint64_t> read_pos_{0};
};

}  // namespace zox
