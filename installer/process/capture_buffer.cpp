/*
 * Implements CaptureBuffer, filled through prepare and commit or through append. Every change of
 * storage goes through move_to_storage, which wipes a sensitive buffer's old block before freeing
 * it. Truncation and reset wipe what they drop under the same rule. Moves carry the sensitivity
 * along and leave the source empty.
 */
#include "installer/process/capture_buffer.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/secret.h"

namespace zox {

CaptureBuffer::CaptureBuffer(CaptureBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      sensitivity_(other.sensitivity_) {}

CaptureBuffer& CaptureBuffer::operator=(CaptureBuffer&& other) noexcept {
  if (this != &other) {
    // The target's own storage is released first, and wiped if it was sensitive.
    reset();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    sensitivity_ = other.sensitivity_;
  }
  return *this;
}

// New storage is always taken fresh rather than by realloc, which could move
// the bytes and leave the old copy behind unwiped.
Result<void> CaptureBuffer::move_to_storage(size_t capacity) {
  char* fresh = nullptr;
  if (capacity != 0) {
    fresh = static_cast<char*>(std::malloc(capacity));
    if (fresh == nullptr) return fail(Error::OutOfMemory);
    if (size_ != 0) std::memcpy(fresh, data_, size_);
  }
  // The whole old capacity is wiped, not just the used bytes, since slack may hold bytes an
  // earlier truncate left.
  if (sensitivity_ == Sensitivity::sensitive) secure_zero(data_, capacity_);
  std::free(data_);
  data_ = fresh;
  capacity_ = capacity;
  return {};
}

Result<char*> CaptureBuffer::prepare(size_t extra) {
  // Growth starts at 4096 and doubles: appending 5000 bytes to an empty buffer gives 8192. Near
  // SIZE_MAX it takes exactly the wanted size.
  if (capacity_ - size_ < extra) {
    size_t wanted = size_ + extra;
    // An unsigned wrap of size plus extra is reported as OutOfMemory.
    if (wanted < size_) return fail(Error::OutOfMemory);
    size_t grown = capacity_ < 4096 ? 4096 : capacity_;
    while (grown < wanted) grown = grown > SIZE_MAX / 2 ? wanted : grown * 2;
    TRY(move_to_storage(grown));
  }
  return data_ + size_;
}

Result<void> CaptureBuffer::append(std::string_view bytes) {
  char* at = TRY(prepare(bytes.size()));
  if (!bytes.empty()) std::memcpy(at, bytes.data(), bytes.size());
  commit(bytes.size());
  return {};
}

void CaptureBuffer::truncate(size_t size) noexcept {
  // Asking for a size at or past the current one changes nothing.
  if (size >= size_) return;
  if (sensitivity_ == Sensitivity::sensitive) secure_zero(data_ + size, size_ - size);
  size_ = size;
}

Result<void> CaptureBuffer::shrink_to_fit() {
  if (capacity_ == size_) return {};
  return move_to_storage(size_);
}

void CaptureBuffer::reset() noexcept {
  if (sensitivity_ == Sensitivity::sensitive) secure_zero(data_, capacity_);
  std::free(data_);
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

}  // namespace zox
