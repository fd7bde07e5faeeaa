#pragma once
// The terminal input decoder of both full-screen programs: a pure state
// machine fed one byte at a time (and told when the input went quiet) that
// turns terminal input into keys, bracketed pastes and SGR mouse reports. It
// does no I/O; the readers own it and zero it whenever a new reader starts,
// and each reader acts on the keys it knows and ignores the rest.

#include <array>
#include <cstdint>

namespace zox {

enum class KeyDecoderState : uint8_t {
  ground = 0,
  escape = 1,
  csi = 2,
  csi_ignore = 3,
  ss3 = 4,
  string = 5,
  string_escape = 6,
  string_overflow = 7,
  string_overflow_escape = 8,
  paste = 9,
};

enum class DecodedKeyKind : uint8_t {
  up = 0,
  down = 1,
  page_up = 2,
  page_down = 3,
  right = 4,
  left = 5,
  enter = 6,
  escape = 7,
  backspace = 8,
  ctrl_p = 9,
  focus_out = 10,
  ctrl_c = 11,
  f2 = 12,
  text = 13,
  // CSI "<" button ";" column ";" row and "M" (press) or "m" (release): an
  // SGR mouse report, from a terminal that was asked for them.
  mouse = 14,
};

// A mouse report: the button code (0 the left button, 64 and 65 the wheel)
// and the 1-based cell.
struct MouseReport {
  uint8_t button = 0;
  uint16_t column = 0;
  uint16_t row = 0;
  uint8_t press = 0;  // 1 for a press, 0 for a release
};

// One decoded key. `present` 0 means the byte gave no key; for a `text` key
// `text_bytes` holds the 1 to 4 UTF-8 bytes of one character, zero-padded.
// `pasted` marks text that arrived inside a bracketed paste.
struct DecodedKey {
  DecodedKeyKind kind = DecodedKeyKind::up;
  std::array<uint8_t, 4> text_bytes{};
  uint8_t text_length = 0;
  uint8_t present = 0;
  uint8_t pasted = 0;
  MouseReport mouse;
};

inline constexpr uint16_t kKeyDecoderStringLimit = 65535;
inline constexpr uint8_t kKeyDecoderCsiCapacity = 64;

struct KeyDecoder {
  uint16_t string_count = 0;
  KeyDecoderState state = KeyDecoderState::ground;
  std::array<uint8_t, kKeyDecoderCsiCapacity> csi_bytes{};
  uint8_t csi_count = 0;
  std::array<uint8_t, 4> utf8_bytes{};
  uint8_t utf8_count = 0;
  uint8_t utf8_length = 0;
  // Bytes of the paste end marker ESC "[201~" matched so far (0 to 5).
  uint8_t paste_match = 0;
};

DecodedKey key_decoder_feed(KeyDecoder& decoder, uint8_t byte) noexcept;

// Called when no input arrived within the reader's poll timeout: a lone ESC
// becomes the Escape key, a cut-off sequence is skipped to its final byte and
// a cut-off string is swallowed to its end.
DecodedKey key_decoder_pending(KeyDecoder& decoder) noexcept;

// The name of a key kind as the test tools and logs print it ("page_up").
const char* decoded_key_kind_name(DecodedKeyKind kind) noexcept;

}  // namespace zox
