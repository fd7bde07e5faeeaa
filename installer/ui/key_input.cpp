#include "installer/ui/key_input.h"

#include <algorithm>
#include <cstring>

#include "installer/ui/screen_state.h"
#include "installer/ui/screen_traits.h"

namespace zox {
namespace {

// Indexed by the decoder's tag (DecodedKeyKind).
constexpr KeyKind kKindOfTag[] = {
    KeyKind::up,        KeyKind::down,  KeyKind::page_up,  KeyKind::page_down, KeyKind::right,
    KeyKind::left,      KeyKind::enter, KeyKind::escape,   KeyKind::backspace, KeyKind::toggle_password,
    KeyKind::focus_lost, KeyKind::interrupt, KeyKind::f2,  KeyKind::text,
};

MediumRawKey ground_byte(MediumRawState& state, uint8_t byte) noexcept {
  state.phase = 0;
  state.release = (byte & 0x80) != 0;
  uint16_t low = byte & 0x7F;
  if (low != 0) return MediumRawKey{low, state.release, true};
  state.phase = 1;
  return {};
}

}  // namespace

KeyEvent KeyEvent::typed(std::string_view text) noexcept {
  KeyEvent event = of(KeyKind::text);
  size_t n = std::min<size_t>(text.size(), event.bytes.size());
  std::memcpy(event.bytes.data(), text.data(), n);
  event.length = static_cast<uint8_t>(n);
  return event;
}

KeyEvent KeyEvent::console_keycode(uint16_t code) noexcept {
  KeyEvent event = of(KeyKind::keycode);
  event.bytes[0] = static_cast<uint8_t>(code & 0xFF);
  event.bytes[1] = static_cast<uint8_t>(code >> 8);
  return event;
}

KeyEvent key_event_from_decoded(const DecodedKey& key) noexcept {
  auto tag = static_cast<size_t>(key.kind);
  // The decoder has no tag past text; anything else would be a decoder fault,
  // and an up key harms nothing.
  if (tag >= std::size(kKindOfTag)) return KeyEvent::of(KeyKind::up);
  KeyEvent event = KeyEvent::of(kKindOfTag[tag]);
  if (event.kind == KeyKind::text) {
    event.length = std::min<uint8_t>(key.text_length, 4);
    std::memcpy(event.bytes.data(), key.text_bytes.data(), event.length);
  }
  return event;
}

bool is_mute_key(const UiModel& model, const DecodedKey& key) noexcept {
  if (key.kind != DecodedKeyKind::text || key.text_length != 1) return false;
  if (key.text_bytes[0] != 'm' && key.text_bytes[0] != 'M') return false;
  return !screen_traits(model.screen).types_text;
}

ExitAction dispatch_input_event(UiModel& model, AudioControl& audio, const DecodedKey& key) noexcept {
  // The installer asks for no mouse reports; one that arrives anyway is no key.
  if (key.kind == DecodedKeyKind::mouse) return ExitAction::none;
  if (is_mute_key(model, key)) {
    audio_toggle_mute(audio);
    return ExitAction::none;
  }
  return handle_key(model, key_event_from_decoded(key));
}

MediumRawKey decode_mediumraw_key(MediumRawState& state, uint8_t byte) noexcept {
  // A byte with bit 7 clear cannot continue a long keycode: start over with it.
  if (state.phase == 0 || (byte & 0x80) == 0) return ground_byte(state, byte);
  if (state.phase == 1) {
    state.high = static_cast<uint16_t>((byte & 0x7F) * 128);
    state.phase = 2;
    return {};
  }
  state.phase = 0;
  return MediumRawKey{static_cast<uint16_t>(state.high | (byte & 0x7F)), state.release, true};
}

}  // namespace zox
