#pragma once
// Texts the screens compose from several pieces are written into fixed
// buffers on the stack: a frame allocates nothing for them, and a text that
// does not fit fails with NoSpaceLeft instead of being cut silently.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/result.h"

namespace zox {

class TextWriter {
 public:
  explicit TextWriter(std::span<char> storage) noexcept : storage_(storage) {}
  TextWriter(const TextWriter&) = delete;
  TextWriter& operator=(const TextWriter&) = delete;

  // NoSpaceLeft when the piece does not fit; the text written so far stays.
  [[nodiscard]] Result<void> write(std::string_view piece) noexcept;
  [[nodiscard]] Result<void> write_decimal(uint64_t value) noexcept;

  std::string_view text() const noexcept { return {storage_.data(), used_}; }
  size_t capacity() const noexcept { return storage_.size(); }

 private:
  std::span<char> storage_;
  size_t used_ = 0;
};

template <size_t N>
class FixedText : public TextWriter {
 public:
  FixedText() noexcept : TextWriter(std::span<char>(bytes_, N)) {}

 private:
  char bytes_[N];
};

}  // namespace zox
