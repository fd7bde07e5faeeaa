#pragma once
// Decoding the centre's terminal input byte by byte: keys (q and Ctrl-C quit,
// k and j scroll), bracketed paste (nothing pasted acts), SGR mouse reports,
// and every other escape sequence dropped whole.

#include <array>
#include <cstdint>
#include <optional>

namespace zox {

inline constexpr uint64_t kLoneEscapeDropMs = 300;

struct CentreInput {
  std::array<uint8_t, 64> escape{};
  uint32_t escape_length = 0;
  bool pasting = false;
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

// Feeds one byte; an event when the byte completes one.
std::optional<InputEvent> decode_input_byte(CentreInput& input, uint8_t byte) noexcept;

// Drops an escape sequence left pending (a lone ESC and the like).
void drop_pending_escape(CentreInput& input) noexcept;

}  // namespace zox
