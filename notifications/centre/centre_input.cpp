/*
 * Feeds terminal bytes to the shared key decoder one at a time and filters each completed key
 * through centre_event into a quit, scroll or mouse event.
 */
#include "notifications/centre/centre_input.h"

namespace zox {

std::optional<InputEvent> centre_event(const DecodedKey& key) noexcept {
  // Absent and pasted keys give nothing. Text counts only when it is one byte long, so multibyte
  // characters never match q, k or j.
  if (!key.present || key.pasted) return std::nullopt;
  switch (key.kind) {
    case DecodedKeyKind::ctrl_c:
      return InputEvent{InputKind::quit};
    case DecodedKeyKind::mouse:
      return InputEvent{InputKind::mouse, key.mouse.button, key.mouse.column, key.mouse.row,
                        key.mouse.press != 0};
    case DecodedKeyKind::text:
      if (key.text_length != 1) return std::nullopt;
      switch (key.text_bytes[0]) {
        case 'q': return InputEvent{InputKind::quit};
        case 'k': return InputEvent{InputKind::scroll_up};
        case 'j': return InputEvent{InputKind::scroll_down};
        default: return std::nullopt;
      }
    default:
      return std::nullopt;
  }
}

std::optional<InputEvent> decode_input_byte(CentreInput& input, uint8_t byte) noexcept {
  return centre_event(key_decoder_feed(input.decoder, byte));
}

// The loop calls this after kLoneEscapeDropMs without input; the key the decoder hands back is
// thrown away.
void drop_pending_escape(CentreInput& input) noexcept {
  // A lone ESC comes out as the Escape key, which the centre has no use for.
  (void)key_decoder_pending(input.decoder);
}

}  // namespace zox
