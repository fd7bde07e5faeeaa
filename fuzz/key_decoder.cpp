// deps: zox_input
// Feeds arbitrary terminal input through the key decoder and the edit buffer
// the line reader builds from it. Some bytes are also followed by a poll
// timeout. Nothing may crash, the decoder's state must stay inside its
// ranges, and bytes past a key's or the buffer's length must stay zero.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tui/input/edit_buffer.h"
#include "tui/input/key_decoder.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void check_decoder(const zox::KeyDecoder& d) {
  check(static_cast<uint8_t>(d.state) <= static_cast<uint8_t>(zox::KeyDecoderState::paste));
  check(d.csi_count <= zox::kKeyDecoderCsiCapacity);
  check(d.utf8_length <= 4);
  check(d.utf8_count <= 4);
  check(d.utf8_count == 0 || d.utf8_count < d.utf8_length);
  check(d.paste_match < 6);
  if (d.state == zox::KeyDecoderState::string) check(d.string_count < zox::kKeyDecoderStringLimit);
  if (d.state == zox::KeyDecoderState::ground) {
    check(d.string_count == 0 && d.csi_count == 0 && d.paste_match == 0);
  }
}

void check_key(const zox::DecodedKey& key) {
  if (!key.present) return;
  check(static_cast<uint8_t>(key.kind) <= static_cast<uint8_t>(zox::DecodedKeyKind::mouse));
  check(!key.pasted || key.kind == zox::DecodedKeyKind::text);
  if (key.kind == zox::DecodedKeyKind::mouse) {
    check(key.mouse.column >= 1 && key.mouse.row >= 1 && key.mouse.press <= 1);
    return;
  }
  if (key.kind != zox::DecodedKeyKind::text) return;
  check(key.text_length >= 1 && key.text_length <= 4);
  for (size_t i = key.text_length; i < key.text_bytes.size(); ++i) check(key.text_bytes[i] == 0);
  check(key.text_bytes[0] >= 0x20 && key.text_bytes[0] != 0x7F);
}

void check_buffer(const zox::EditBuffer& buffer) {
  check(buffer.length <= zox::kEditBufferCapacity);
  for (size_t i = buffer.length; i < buffer.bytes.size(); ++i) check(buffer.bytes[i] == 0);
}

void apply(zox::EditBuffer& buffer, const zox::DecodedKey& key) {
  check_key(key);
  if (!key.present) return;
  if (key.kind == zox::DecodedKeyKind::text) zox::edit_buffer_append(buffer, key);
  if (key.kind == zox::DecodedKeyKind::backspace) zox::edit_buffer_backspace(buffer);
  if (key.kind == zox::DecodedKeyKind::enter) zox::edit_buffer_clear(buffer);
  check_buffer(buffer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zox::KeyDecoder decoder;
  zox::EditBuffer buffer;
  const uint8_t quiet_after = size > 0 ? data[0] : 0;
  for (size_t i = 0; i < size; ++i) {
    apply(buffer, zox::key_decoder_feed(decoder, data[i]));
    check_decoder(decoder);
    if (quiet_after != 0 && data[i] == quiet_after) {
      apply(buffer, zox::key_decoder_pending(decoder));
      check_decoder(decoder);
    }
  }
  return 0;
}
