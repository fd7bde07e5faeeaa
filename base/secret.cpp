/*
 * Holds secret bytes in a malloc'd buffer that is zeroed before being freed or handed on, and
 * keeps every byte past the contents zero as well. Growth goes through reserve, which copies into
 * a fresh zeroed block and wipes the old one; shrinking goes through truncate, which wipes the
 * dropped tail. A move hands over the buffer and leaves the source empty with no storage.
 */
#include "base/secret.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace zox {

void secure_zero(void* data, size_t size) noexcept {
  // A null or empty range does nothing, so a Secret that has no storage yet can be cleared or
  // reset.
  if (data == nullptr || size == 0) return;
  std::memset(data, 0, size);
  // The barrier tells the compiler the zeroed memory is read afterwards.
  __asm__ __volatile__("" : : "r"(data) : "memory");
}

Secret::Secret(Secret&& other) noexcept
    : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
  other.data_ = nullptr;
  other.size_ = 0;
  other.capacity_ = 0;
}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    // This object's old buffer is wiped and freed before the other's is taken over.
    reset();
    data_ = other.data_;
    size_ = other.size_;
    capacity_ = other.capacity_;
    other.data_ = nullptr;
    other.size_ = 0;
    other.capacity_ = 0;
  }
  return *this;
}

Result<Secret> Secret::from(std::string_view text) {
  Secret secret;
  TRY(secret.append(text));
  return secret;
}

Result<void> Secret::reserve(size_t capacity) {
  if (capacity <= capacity_) return {};
  auto* grown = static_cast<char*>(std::malloc(capacity));
  if (grown == nullptr) return fail(Error::OutOfMemory);
  if (size_ != 0) std::memcpy(grown, data_, size_);
  // Storage behind the contents is always zero, as after a wipe.
  std::memset(grown + size_, 0, capacity - size_);
  // On the first growth data_ is null, which secure_zero skips and free accepts.
  secure_zero(data_, capacity_);
  std::free(data_);
  data_ = grown;
  capacity_ = capacity;
  return {};
}

Result<void> Secret::append(std::string_view bytes) {
  if (bytes.empty()) return {};
  if (bytes.size() > SIZE_MAX - size_) return fail(Error::Overflow);
  size_t needed = size_ + bytes.size();
  if (needed > capacity_) {
    // Capacity starts at 32 and doubles: appending 40 bytes to an empty secret reserves 64. Where
    // doubling would overflow, the exact size is taken instead.
    size_t next = capacity_ < 32 ? 32 : capacity_;
    while (next < needed) next = next > SIZE_MAX / 2 ? needed : next * 2;
    TRY(reserve(next));
  }
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ = needed;
  return {};
}

Result<void> Secret::insert(size_t at, std::string_view bytes) {
  // A position past the end is clamped, so the insert becomes an append.
  if (at > size_) at = size_;
  TRY(append(bytes));
  // The new bytes went to the end; turn them round into place.
  std::rotate(data_ + at, data_ + size_ - bytes.size(), data_ + size_);
  return {};
}

void Secret::erase(size_t at, size_t count) noexcept {
  if (at >= size_) return;
  count = std::min(count, size_ - at);
  // Erasing 2 at 1 from "abcde" moves "de" down to give "adede"; truncate to 3 then wipes the
  // stale "de".
  std::memmove(data_ + at, data_ + at + count, size_ - at - count);
  truncate(size_ - count);
}

bool Secret::wiped() const noexcept {
  // A secret counts as wiped only when it is empty and every byte of its capacity is zero; one
  // with no storage at all counts too.
  return size_ == 0 && std::all_of(data_, data_ + capacity_, [](char byte) { return byte == 0; });
}

void Secret::truncate(size_t size) noexcept {
  if (size >= size_) return;
  secure_zero(data_ + size, size_ - size);
  size_ = size;
}

void Secret::clear() noexcept {
  // The whole capacity is wiped but the buffer is kept for reuse.
  secure_zero(data_, capacity_);
  size_ = 0;
}

void Secret::reset() noexcept {
  secure_zero(data_, capacity_);
  std::free(data_);
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

}  // namespace zox
