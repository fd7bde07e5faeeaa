#pragma once
// The growing byte buffer that holds what a command wrote to one of its
// outputs. Output of a command that was given a secret on standard input, or
// of a private run, may echo that secret, so such a buffer is marked
// sensitive: it zero-fills its old storage whenever it grows, zero-fills the
// bytes it cuts off, and zero-fills everything when it is released.

#include <cstddef>
#include <string_view>

#include "base/result.h"

namespace zox {

enum class Sensitivity : bool { plain, sensitive };

class CaptureBuffer {
 public:
  CaptureBuffer() = default;
  explicit CaptureBuffer(Sensitivity sensitivity) noexcept : sensitivity_(sensitivity) {}
  ~CaptureBuffer() { reset(); }
  CaptureBuffer(const CaptureBuffer&) = delete;
  CaptureBuffer& operator=(const CaptureBuffer&) = delete;
  CaptureBuffer(CaptureBuffer&& other) noexcept;
  CaptureBuffer& operator=(CaptureBuffer&& other) noexcept;

  // Makes room for at least `extra` more bytes and returns where they go;
  // commit() then records how many were written there.
  [[nodiscard]] Result<char*> prepare(size_t extra);
  void commit(size_t written) noexcept { size_ += written; }
  [[nodiscard]] Result<void> append(std::string_view bytes);

  // Keeps the first `size` bytes.
  void truncate(size_t size) noexcept;
  // Moves the contents into storage of exactly their length, so that the
  // caller receives no slack.
  [[nodiscard]] Result<void> shrink_to_fit();
  // Frees the storage, wiping it first when sensitive.
  void reset() noexcept;

  std::string_view view() const noexcept { return {data_, size_}; }
  const char* data() const noexcept { return data_; }
  size_t size() const noexcept { return size_; }
  size_t capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return size_ == 0; }
  Sensitivity sensitivity() const noexcept { return sensitivity_; }

 private:
  [[nodiscard]] Result<void> move_to_storage(size_t capacity);

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  Sensitivity sensitivity_ = Sensitivity::plain;
};

}  // namespace zox
