#pragma once
// What the centre does with its terminal input, decoded by the shared
// terminal input decoder: q and Ctrl-C quit, k and j scroll, SGR mouse
// reports go on to the list; pasted text and every other key do nothing.

#include <cstdint>
#include <optional>

#include "tui/input/key_decoder.h"

namespace zox {

// A sequence cut off for this long without input is dropped.
inline constexpr uint64_t kLoneEscapeDropMs = 300;

struct CentreInput {
  KeyDecoder decoder;
  uint64_t last_read_ms = 0;
};

enum class InputKind : uint8_t { quit, scroll_up, scroll_down, mouse };

struct InputEvent {
  InputKind kind = InputKind::quit;
  // For mouse reports: the button and the 1-based cell, and press or release.
  uint32_t button = 0;
  uint32_t column = 0;
  uint32_t row = 0;
  bool press = false;
};

// The centre's meaning of one decoded key, if it has one.
std::optional<InputEvent> centre_event(const DecodedKey& key) noexcept;

// Feeds one byte; an event when the byte completes one.
std::optional<InputEvent> decode_input_byte(CentreInput& input, uint8_t byte) noexcept;

// Drops an escape sequence left pending (a lone ESC and the like).
void drop_pending_escape(CentreInput& input) noexcept;

}  // namespace zox
