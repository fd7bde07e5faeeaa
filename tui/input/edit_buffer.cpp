/*
 * Holds typed text as UTF-8 bytes in a fixed-capacity array with a byte-sized length. A decoded
 * key's text is appended whole or not at all, and bytes that are removed are wiped with
 * secure_zero, as is the whole array when the buffer is destroyed.
 */
#include "tui/input/edit_buffer.h"

#include <cstring>

#include "base/secret.h"

namespace zox {

EditBuffer::~EditBuffer() { edit_buffer_clear(*this); }

bool edit_buffer_fits(const EditBuffer& buffer, const DecodedKey& key) noexcept {
  return key.text_length <= kEditBufferCapacity - buffer.length;
}

void edit_buffer_append(EditBuffer& buffer, const DecodedKey& key) noexcept {
  if (key.text_length == 0 || key.text_length > key.text_bytes.size()) return;
  if (!edit_buffer_fits(buffer, key)) return;
  std::memcpy(buffer.bytes.data() + buffer.length, key.text_bytes.data(), key.text_length);
  buffer.length = static_cast<uint8_t>(buffer.length + key.text_length);
}

void edit_buffer_backspace(EditBuffer& buffer) noexcept {
  if (buffer.length == 0) return;
  // Drops trailing continuation bytes (0x80..0xBF) and then the lead byte, so one whole character
  // goes: with "aé" stored as 61 C3 A9, the length goes from 3 to 1.
  uint8_t length = buffer.length;
  while (length > 0 && buffer.bytes[length - 1] >= 0x80 && buffer.bytes[length - 1] <= 0xBF)
    --length;
  if (length > 0) --length;  // the lead byte of that character
  buffer.length = length;
  secure_zero(buffer.bytes.data() + length, kEditBufferCapacity - length);
}

void edit_buffer_clear(EditBuffer& buffer) noexcept {
  secure_zero(buffer.bytes.data(), buffer.bytes.size());
  buffer.length = 0;
}

}  // namespace zox
