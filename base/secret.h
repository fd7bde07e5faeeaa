#pragma once
// Secret: a move-only byte buffer for passwords, passphrases and key material.
// Its whole capacity is zero-filled when it is released, cleared, or before
// its storage is replaced by a larger one, with a wipe the optimiser keeps.
// The storage behind the contents is always zero.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/result.h"

namespace zox {

// Zero-fills memory in a way the compiler cannot drop as a dead store.
void secure_zero(void* data, size_t size) noexcept;

class Secret {
 public:
  Secret() = default;
  ~Secret() { reset(); }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  Secret(Secret&& other) noexcept;
  Secret& operator=(Secret&& other) noexcept;

  static Result<Secret> from(std::string_view text);

  [[nodiscard]] Result<void> append(std::string_view bytes);
  // Puts `bytes` at offset `at` (the end when `at` is past it), growing as
  // append does.
  [[nodiscard]] Result<void> insert(size_t at, std::string_view bytes);
  // Removes up to `count` bytes from offset `at` and wipes the bytes the
  // shorter contents leave behind.
  void erase(size_t at, size_t count) noexcept;
  [[nodiscard]] Result<void> reserve(size_t capacity);
  // Shortens the contents to `size` bytes and wipes the bytes cut off.
  void truncate(size_t size) noexcept;
  // Wipes the contents and keeps the storage.
  void clear() noexcept;
  // Wipes and frees the storage.
  void reset() noexcept;

  std::string_view view() const noexcept { return {data_, size_}; }
  std::span<const uint8_t> bytes() const noexcept {
    return {reinterpret_cast<const uint8_t*>(data_), size_};
  }
  const char* data() const noexcept { return data_; }
  size_t size() const noexcept { return size_; }
  size_t capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return size_ == 0; }
  // True when it holds nothing and every byte of its storage is zero.
  bool wiped() const noexcept;

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace zox
