/*
 * Turns terminal bytes into keys with a state machine kept in KeyDecoder. key_decoder_feed
 * dispatches on the state: ground bytes become control keys or are gathered into UTF-8 characters,
 * and ESC opens a sequence. From there "[" leads to CSI, "O" to SS3, and "]", "^", "_" and "P" to
 * strings that are swallowed. CSI bytes collect until a final byte, and finish_csi maps them to a
 * key, a mouse report or the paste state. key_decoder_pending resolves a sequence that was cut off
 * when input went quiet. Every finished or abandoned sequence passes through return_to_ground, so
 * its counts start from zero next time.
 */
#include "tui/input/key_decoder.h"

#include <algorithm>
#include <string_view>

namespace zox {
namespace {

constexpr uint8_t kEsc = 0x1B;
constexpr uint8_t kBel = 0x07;
// The paste state matches this marker one byte at a time, with paste_match as the index into it.
constexpr uint8_t kPasteEnd[] = {kEsc, '[', '2', '0', '1', '~'};
constexpr uint8_t kPasteEndLength = sizeof(kPasteEnd);

DecodedKey key(DecodedKeyKind kind) noexcept { return DecodedKey{.kind = kind, .present = 1}; }
constexpr DecodedKey kNoKey{};

// Parameter bytes such as digits, ";" and "<" lie below 0x40 and keep a CSI going; any byte in
// this range ends it. "[" is in this range too, which is why the csi state treats a leading "["
// specially.
bool is_final_byte(uint8_t byte) noexcept { return byte >= 0x40 && byte <= 0x7E; }
bool is_continuation(uint8_t byte) noexcept { return byte >= 0x80 && byte <= 0xBF; }

// Drops a partly gathered character; its bytes never become text.
void abandon_character(KeyDecoder& decoder) noexcept {
  decoder.utf8_bytes = {};
  decoder.utf8_count = 0;
  decoder.utf8_length = 0;
}

// Every sequence that ends or is abandoned leaves no partial counts behind.
void return_to_ground(KeyDecoder& decoder) noexcept {
  // Leaves the UTF-8 fields alone; only the callers that must drop a partial character clear them.
  decoder.state = KeyDecoderState::ground;
  decoder.string_count = 0;
  decoder.csi_count = 0;
  decoder.paste_match = 0;
}

// Classifies a lead byte by its high bits, for example 0xE2 gives 3. 0xC0, 0xC1 and 0xF5 to 0xF7
// still get a length here and are refused later by is_valid_character.
uint8_t expected_length(uint8_t lead) noexcept {
  if (lead < 0x80) return 1;
  if (lead >= 0xC0 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF7) return 4;
  return 0;  // a continuation byte or 0xF8 and up: no lead byte
}

// Refuses overlong forms, surrogates and code points past U+10FFFF.
bool is_valid_character(const std::array<uint8_t, 4>& bytes, uint8_t length) noexcept {
  uint32_t cp = 0;
  switch (length) {
    case 1: return true;
    case 2:
      // For "\xc0\xaf" this gives 0 << 6 | 0x2F = 0x2F, below 0x80, so the overlong form is
      // refused.
      cp = (uint32_t{bytes[0]} & 0x1F) << 6 | (bytes[1] & 0x3F);
      return cp >= 0x80;
    case 3:
      cp = (uint32_t{bytes[0]} & 0x0F) << 12 | (uint32_t{bytes[1]} & 0x3F) << 6 | (bytes[2] & 0x3F);
      // For "\xed\xa0\x80" this gives 0xD << 12 | 0x20 << 6 = 0xD800, a surrogate, so it is
      // refused.
      return cp >= 0x800 && !(cp >= 0xD800 && cp <= 0xDFFF);
    case 4:
      cp = (uint32_t{bytes[0]} & 0x07) << 18 | (uint32_t{bytes[1]} & 0x3F) << 12 |
           (uint32_t{bytes[2]} & 0x3F) << 6 | (bytes[3] & 0x3F);
      // For "\xf4\x90\x80\x80" this gives 4 << 18 | 0x10 << 12 = 0x110000, past the limit, so it
      // is refused.
      return cp >= 0x10000 && cp <= 0x10FFFF;
    default: return false;
  }
}

// Gathers one character across calls in utf8_bytes. It returns a text key only on the byte that
// completes a valid character, and no key for every other byte.
DecodedKey decode_utf8_key(KeyDecoder& decoder, uint8_t byte) noexcept {
  // A byte that cannot continue the open character drops that character and is then tried as a new
  // lead byte, so "\xc3" followed by "a" still gives "a".
  if (decoder.utf8_count != 0 && !is_continuation(byte)) abandon_character(decoder);

  if (decoder.utf8_count == 0) {
    // In ground the handled control bytes never reach this point. In a paste, every control byte
    // lands here and gives no key.
    if (byte < 0x20 || byte == 0x7F) return kNoKey;
    uint8_t length = expected_length(byte);
    // A stray continuation byte or 0xF8 and up is dropped on its own.
    if (length == 0) return kNoKey;
    decoder.utf8_bytes = {byte, 0, 0, 0};
    decoder.utf8_count = 1;
    decoder.utf8_length = length;
  } else {
    // utf8_count stays below utf8_length, which is at most 4, because the character is completed
    // and cleared as soon as the two are equal.
    decoder.utf8_bytes[decoder.utf8_count++] = byte;
  }
  if (decoder.utf8_count < decoder.utf8_length) return kNoKey;

  DecodedKey out = kNoKey;
  if (is_valid_character(decoder.utf8_bytes, decoder.utf8_length)) {
    out = key(DecodedKeyKind::text);
    out.text_bytes = decoder.utf8_bytes;
    out.text_length = decoder.utf8_length;
  }
  // Cleared whether the character was valid or not, so a refused character leaves nothing behind.
  abandon_character(decoder);
  return out;
}

// Compares all collected bytes, final byte included: "5~" matches only a sequence of exactly those
// two bytes.
bool csi_is(const KeyDecoder& decoder, std::string_view text) noexcept {
  return decoder.csi_count == text.size() &&
         std::equal(text.begin(), text.end(), decoder.csi_bytes.begin());
}

// The parameters of an SGR mouse report, between "<" and the final byte:
// exactly three decimal numbers separated by ";", none of them empty.
bool parse_mouse_numbers(std::string_view text, uint32_t (&out)[3]) noexcept {
  // For "0;79;1" the loop stores 0 and 79 at the two separators, and the last value 1 is stored
  // after the loop.
  uint32_t index = 0;
  uint32_t value = 0;
  bool digits = false;
  for (char c : text) {
    if (c == ';') {
      // Rejects an empty field such as ";;" and a third separator, which would mean a fourth
      // number.
      if (!digits || index == 2) return false;
      out[index++] = value;
      value = 0;
      digits = false;
    } else if (c >= '0' && c <= '9') {
      // value is at most 65535 before this step, so 65535 * 10 + 9 still fits in 32 bits.
      value = value * 10 + static_cast<uint32_t>(c - '0');
      // Past every valid field already; stops the sum from wrapping.
      if (value > 65535) return false;
      digits = true;
    } else {
      return false;
    }
  }
  // Requires exactly two separators and a non-empty last field.
  if (!digits || index != 2) return false;
  out[2] = value;
  return true;
}

// CSI "<" button ";" column ";" row, then "M" or "m": a button up to 255
// and a cell from 1 to 65535 each way, or no key at all.
DecodedKey mouse_report(const KeyDecoder& decoder) noexcept {
  const uint8_t count = decoder.csi_count;
  // csi_bytes holds "<", the numbers and the final byte, so count - 2 bytes lie between them.
  if (count < 2 || decoder.csi_bytes[0] != '<') return kNoKey;
  const uint8_t final_byte = decoder.csi_bytes[count - 1];
  if (final_byte != 'M' && final_byte != 'm') return kNoKey;
  std::string_view numbers(reinterpret_cast<const char*>(decoder.csi_bytes.data()) + 1, count - 2);
  uint32_t fields[3];
  if (!parse_mouse_numbers(numbers, fields)) return kNoKey;
  const auto [button, column, row] = fields;
  // The parser already limits column and row to 65535, so the casts below cannot cut them; only
  // the button needs its own limit of 255.
  if (button > 255 || column < 1 || row < 1) return kNoKey;
  DecodedKey out = key(DecodedKeyKind::mouse);
  out.mouse = MouseReport{static_cast<uint8_t>(button), static_cast<uint16_t>(column),
                          static_cast<uint16_t>(row), static_cast<uint8_t>(final_byte == 'M')};
  return out;
}

// Maps a completed CSI to a key. Unknown sequences, such as modified arrows "1;5A" or "Z", give no
// key but still end the sequence.
DecodedKey finish_csi(KeyDecoder& decoder) noexcept {
  DecodedKey out = kNoKey;
  bool paste = false;
  // A leading "<" always goes to mouse_report, whatever the final byte, so a malformed report
  // gives no key instead of being matched as another key.
  if (decoder.csi_count > 0 && decoder.csi_bytes[0] == '<') out = mouse_report(decoder);
  else if (csi_is(decoder, "A")) out = key(DecodedKeyKind::up);
  else if (csi_is(decoder, "B")) out = key(DecodedKeyKind::down);
  else if (csi_is(decoder, "C")) out = key(DecodedKeyKind::right);
  else if (csi_is(decoder, "D")) out = key(DecodedKeyKind::left);
  else if (csi_is(decoder, "5~")) out = key(DecodedKeyKind::page_up);
  else if (csi_is(decoder, "6~")) out = key(DecodedKeyKind::page_down);
  else if (csi_is(decoder, "O")) out = key(DecodedKeyKind::focus_out);
  else if (csi_is(decoder, "12~") || csi_is(decoder, "[B")) out = key(DecodedKeyKind::f2);
  else if (csi_is(decoder, "200~")) paste = true;
  // return_to_ground sets the state to ground and clears paste_match. The paste state is set only
  // after it, so the paste starts with no marker bytes matched.
  return_to_ground(decoder);
  if (paste) decoder.state = KeyDecoderState::paste;
  return out;
}

// Saturates at kKeyDecoderStringLimit; reaching the limit moves the decoder to the overflow state,
// which stops counting and only watches for a terminator. Only the count is kept, never the bytes.
void count_string_bytes(KeyDecoder& decoder, uint16_t added) noexcept {
  uint32_t total = uint32_t{decoder.string_count} + added;
  decoder.string_count = static_cast<uint16_t>(std::min<uint32_t>(total, kKeyDecoderStringLimit));
  decoder.state = decoder.string_count >= kKeyDecoderStringLimit ? KeyDecoderState::string_overflow
                                                                 : KeyDecoderState::string;
}

// An ESC inside an unfinished sequence abandons it and begins the next one,
// so a cut-off sequence cannot swallow the start of a whole one and turn its
// tail into typed text.
DecodedKey restart_escape(KeyDecoder& decoder) noexcept {
  // The escape state clears csi_count again on its next byte.
  return_to_ground(decoder);
  decoder.state = KeyDecoderState::escape;
  return kNoKey;
}

DecodedKey feed_ground(KeyDecoder& decoder, uint8_t byte) noexcept {
  DecodedKeyKind kind;
  switch (byte) {
    case 3: kind = DecodedKeyKind::ctrl_c; break;
    case 8:
    case 127: kind = DecodedKeyKind::backspace; break;
    // Tab gives the same key as the down arrow.
    case 9: kind = DecodedKeyKind::down; break;
    case 10:
    case 13: kind = DecodedKeyKind::enter; break;
    case 16: kind = DecodedKeyKind::ctrl_p; break;
    case kEsc:
      // A character cut off by ESC is dropped.
      abandon_character(decoder);
      decoder.state = KeyDecoderState::escape;
      decoder.csi_count = 0;
      return kNoKey;
    default: return decode_utf8_key(decoder, byte);
  }
  // A control key in the middle of a character ends that character.
  abandon_character(decoder);
  return key(kind);
}

}  // namespace

DecodedKey key_decoder_feed(KeyDecoder& decoder, uint8_t byte) noexcept {
  switch (decoder.state) {
    case KeyDecoderState::ground: return feed_ground(decoder, byte);

    case KeyDecoderState::escape:
      // Clears the count on every path out of this state, so a new CSI starts empty.
      decoder.csi_count = 0;
      switch (byte) {
        case '[': decoder.state = KeyDecoderState::csi; return kNoKey;
        case 'O': decoder.state = KeyDecoderState::ss3; return kNoKey;
        case ']':
        case '^':
        case '_':
        case 'P':
          decoder.state = KeyDecoderState::string;
          decoder.string_count = 0;
          return kNoKey;
        // Any other byte after ESC gives the Escape key and is itself consumed: "\x1bqz" gives
        // escape and z, and q is lost. A second ESC takes this path as well.
        default: return_to_ground(decoder); return key(DecodedKeyKind::escape);
      }

    case KeyDecoderState::csi:
      if (byte == kEsc) return restart_escape(decoder);
      // Reached on the 65th byte: 64 bytes fit, so 63 parameters and a final byte are still
      // compared.
      if (decoder.csi_count >= kKeyDecoderCsiCapacity) {
        // Too long to mean anything: skip to its final byte, this one included.
        decoder.csi_count = 0;
        decoder.state = KeyDecoderState::csi_ignore;
        // If the byte that overflows the buffer is itself a final byte, the skip ends at once.
        if (is_final_byte(byte)) return_to_ground(decoder);
        return kNoKey;
      }
      decoder.csi_bytes[decoder.csi_count++] = byte;
      // The Linux console's function keys are CSI "[" and a letter.
      if (byte == '[' && decoder.csi_count == 1) return kNoKey;
      if (is_final_byte(byte)) return finish_csi(decoder);
      return kNoKey;

    case KeyDecoderState::csi_ignore:
      if (byte == kEsc) return restart_escape(decoder);
      if (is_final_byte(byte)) return_to_ground(decoder);
      return kNoKey;

    case KeyDecoderState::ss3:
      if (byte == kEsc) return restart_escape(decoder);
      // The byte after SS3 always ends the sequence, so an unknown letter is consumed and gives no
      // key.
      return_to_ground(decoder);
      switch (byte) {
        case 'A': return key(DecodedKeyKind::up);
        case 'B': return key(DecodedKeyKind::down);
        case 'C': return key(DecodedKeyKind::right);
        case 'D': return key(DecodedKeyKind::left);
        case 'Q': return key(DecodedKeyKind::f2);
        default: return kNoKey;
      }

    case KeyDecoderState::string:
      // ESC may begin the terminator ESC "\\"; BEL ends the string on its own.
      if (byte == kEsc) decoder.state = KeyDecoderState::string_escape;
      else if (byte == kBel) return_to_ground(decoder);
      else count_string_bytes(decoder, 1);
      return kNoKey;

    case KeyDecoderState::string_escape:
      if (byte == '\\') return_to_ground(decoder);
      else count_string_bytes(decoder, 2);
      return kNoKey;

    case KeyDecoderState::string_overflow:
      // Past the limit nothing is counted any more; only the terminators matter.
      if (byte == kEsc) decoder.state = KeyDecoderState::string_overflow_escape;
      else if (byte == kBel) return_to_ground(decoder);
      return kNoKey;

    case KeyDecoderState::string_overflow_escape:
      if (byte == '\\') return_to_ground(decoder);
      else decoder.state = KeyDecoderState::string_overflow;
      return kNoKey;

    case KeyDecoderState::paste:
      // paste_match is at most 5 when it indexes the marker, because reaching 6 returns to ground.
      if (byte == kPasteEnd[decoder.paste_match]) {
        if (++decoder.paste_match == kPasteEndLength) return_to_ground(decoder);
        return kNoKey;
      }
      // A mismatch restarts the match on this byte: after "ESC [ 2" another
      // ESC may itself begin the end marker, and dropping it would leave the
      // decoder pasting for good.
      if (byte == kEsc) {
        // In "\x1b[20" followed by "\x1b[201~", the second ESC restarts the match at 1 and the
        // marker then completes.
        decoder.paste_match = 1;
        return kNoKey;
      }
      // Marker bytes already matched are dropped, not typed: in "a\x1b" "b" the ESC is lost and
      // only a and b come out.
      decoder.paste_match = 0;
      {
        // Pasted control bytes give no key, so a paste can never press Enter.
        DecodedKey pasted = decode_utf8_key(decoder, byte);
        // Only a key that was produced is marked as pasted.
        pasted.pasted = pasted.present;
        return pasted;
      }
  }
  // An impossible state (memory written from outside) starts over.
  decoder = KeyDecoder{};
  return kNoKey;
}

// Only the escape, CSI, SS3 and string states change here; ground, paste, csi_ignore and the
// overflow states are left as they are, so a quiet paste stays a paste.
DecodedKey key_decoder_pending(KeyDecoder& decoder) noexcept {
  switch (decoder.state) {
    case KeyDecoderState::escape:
      // The whole decoder is reset; the open character was already dropped when ESC arrived.
      decoder = KeyDecoder{};
      return key(DecodedKeyKind::escape);
    case KeyDecoderState::csi:
    case KeyDecoderState::ss3:
      // For SS3 the next byte, such as "A", is a final byte, so csi_ignore consumes it: "\x1bO|Az"
      // gives only z.
      decoder.csi_count = 0;
      decoder.state = KeyDecoderState::csi_ignore;
      return kNoKey;
    case KeyDecoderState::string:
    case KeyDecoderState::string_escape:
      decoder.string_count = 0;
      // A cut-off string goes to the overflow state, which swallows everything up to the next BEL
      // or ESC "\\" without counting.
      decoder.state = KeyDecoderState::string_overflow;
      return kNoKey;
    default: return kNoKey;
  }
}

const char* decoded_key_kind_name(DecodedKeyKind kind) noexcept {
  switch (kind) {
    case DecodedKeyKind::up: return "up";
    case DecodedKeyKind::down: return "down";
    case DecodedKeyKind::page_up: return "page_up";
    case DecodedKeyKind::page_down: return "page_down";
    case DecodedKeyKind::right: return "right";
    case DecodedKeyKind::left: return "left";
    case DecodedKeyKind::enter: return "enter";
    case DecodedKeyKind::escape: return "escape";
    case DecodedKeyKind::backspace: return "backspace";
    case DecodedKeyKind::ctrl_p: return "ctrl_p";
    case DecodedKeyKind::focus_out: return "focus_out";
    case DecodedKeyKind::ctrl_c: return "ctrl_c";
    case DecodedKeyKind::f2: return "f2";
    case DecodedKeyKind::text: return "text";
    case DecodedKeyKind::mouse: return "mouse";
  }
  // Reached only for a value outside the enum.
  return "unknown";
}

}  // namespace zox
