#pragma once
// Keys as the screens see them. The console key decoder's events become
// KeyEvents here, the mute key is taken off before the screens see it, and
// while keyboard detection reads physical keys the Linux console's MEDIUMRAW
// bytes are decoded into keycodes.

#include <array>
#include <cstdint>
#include <string_view>

#include "installer/model/exit_action.h"
#include "tui/input/key_decoder.h"
#include "installer/ui/audio_control.h"
#include "installer/ui/ui_model.h"

namespace zox {

enum class KeyKind : uint8_t {
  up = 0,
  down = 1,
  left = 2,
  right = 3,
  page_up = 4,
  page_down = 5,
  enter = 6,
  escape = 7,
  interrupt = 8,  // Ctrl-C
  backspace = 9,
  toggle_password = 10,  // Ctrl-P
  focus_lost = 11,
  f2 = 12,
  keycode = 13,  // a console keycode during physical detection
  text = 14,
};

// A typed character (1 to 4 UTF-8 bytes) or, for `keycode`, a Linux console
// keycode in bytes 0 and 1.
struct KeyEvent {
  std::array<uint8_t, 4> bytes{};
  uint8_t length = 0;
  KeyKind kind = KeyKind::up;

  std::string_view text() const noexcept {
    size_t n = length & 7u;
    return {reinterpret_cast<const char*>(bytes.data()), n > 4 ? 4 : n};
  }
  uint16_t keycode() const noexcept { return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8)); }

  static KeyEvent of(KeyKind kind) noexcept { return KeyEvent{{}, 0, kind}; }
  static KeyEvent typed(std::string_view text) noexcept;
  static KeyEvent console_keycode(uint16_t code) noexcept;
};

// The decoder's tags are ordered apart from the key kinds: right comes
// before left there, and Ctrl-C after focus loss.
KeyEvent key_event_from_decoded(const DecodedKey& key) noexcept;

// Whether a typed "m" or "M" mutes on the current screen: everywhere except
// where typed letters are text (the text fields and type-to-find).
bool is_mute_key(const UiModel& model, const DecodedKey& key) noexcept;

// One decoded terminal event: the mute key toggles the soundtrack (and
// answers none); every other event goes to handle_key as a KeyEvent.
ExitAction dispatch_input_event(UiModel& model, AudioControl& audio, const DecodedKey& key) noexcept;

// The Linux MEDIUMRAW encoding: one byte for keycodes 1 to 127, bit 7 set on
// release; a zero low part announces a long keycode in the next two bytes.
struct MediumRawState {
  uint8_t phase = 0;  // 0 ground, 1 after a zero byte, 2 after the high part
  uint16_t high = 0;
  bool release = false;
};

struct MediumRawKey {
  uint16_t keycode = 0;
  bool release = false;
  bool valid = false;
};

MediumRawKey decode_mediumraw_key(MediumRawState& state, uint8_t byte) noexcept;

}  // namespace zox
