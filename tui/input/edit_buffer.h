#pragma once
// EditBuffer: the 128-byte line in which answers, passphrases and passwords are
// typed. It never allocates, so a secret never leaves this one buffer, and it
// zero-fills whatever it gives up.

#include <array>
#include <cstdint>
#include <string_view>

#include "tui/input/key_decoder.h"

namespace zox {

inline constexpr uint8_t kEditBufferCapacity = 128;

struct EditBuffer {
  std::array<uint8_t, kEditBufferCapacity> bytes{};
  uint8_t length = 0;

  EditBuffer() = default;
  ~EditBuffer();
  EditBuffer(const EditBuffer&) = delete;
  EditBuffer& operator=(const EditBuffer&) = delete;

  std::string_view view() const noexcept {
    return {reinterpret_cast<const char*>(bytes.data()), length};
  }
};

// True when the key's characters fit into the free room of the buffer.
bool edit_buffer_fits(const EditBuffer& buffer, const DecodedKey& key) noexcept;

// Appends the key's 1 to 4 UTF-8 bytes when they fit; otherwise nothing.
void edit_buffer_append(EditBuffer& buffer, const DecodedKey& key) noexcept;

// Removes the last whole character and zero-fills from the new length on.
void edit_buffer_backspace(EditBuffer& buffer) noexcept;

// Zero-fills all 128 bytes and sets the length to 0.
void edit_buffer_clear(EditBuffer& buffer) noexcept;

}  // namespace zox
