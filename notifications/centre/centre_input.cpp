#include "notifications/centre/centre_input.h"

#include <string_view>

namespace zox {
namespace {

constexpr uint8_t kEscape = 0x1B;
constexpr uint8_t kCtrlC = 0x03;

// Parses exactly three decimal numbers separated by ";".
bool parse_three_numbers(std::string_view text, uint32_t (&out)[3]) {
  uint32_t index = 0;
  uint64_t value = 0;
  bool digits = false;
  for (char c : text) {
    if (c == ';') {
      if (!digits || index >= 2) return false;
      out[index++] = static_cast<uint32_t>(value);
      value = 0;
      digits = false;
    } else if (c >= '0' && c <= '9') {
      value = value * 10 + static_cast<uint64_t>(c - '0');
      if (value > 0xFFFFFFFFull) return false;
      digits = true;
    } else {
      return false;
    }
  }
  if (!digits || index != 2) return false;
  out[2] = static_cast<uint32_t>(value);
  return true;
}

std::optional<InputEvent> interpret_sequence(CentreInput& input, std::string_view sequence) {
  if (sequence == "\x1b[200~") {
    input.pasting = true;
    return std::nullopt;
  }
  if (sequence == "\x1b[201~") {
    input.pasting = false;
    return std::nullopt;
  }
  if (input.pasting) return std::nullopt;
  const char final_byte = sequence.back();
  if (sequence.size() < 4 || sequence.substr(0, 3) != "\x1b[<" ||
      (final_byte != 'M' && final_byte != 'm')) {
    return std::nullopt;
  }
  uint32_t numbers[3];
  if (!parse_three_numbers(sequence.substr(3, sequence.size() - 4), numbers)) return std::nullopt;
  const auto [button, column, row] = numbers;
  if (button > 255 || column < 1 || column > 65535 || row < 1 || row > 65535) return std::nullopt;
  return InputEvent{InputKind::mouse, button, column, row, final_byte == 'M'};
}

}  // namespace

void drop_pending_escape(CentreInput& input) noexcept { input.escape_length = 0; }

std::optional<InputEvent> decode_input_byte(CentreInput& input, uint8_t byte) noexcept {
  if (byte == kEscape) {
    input.escape[0] = byte;
    input.escape_length = 1;
    return std::nullopt;
  }
  if (input.escape_length > 0) {
    if (input.escape_length >= input.escape.size() || (input.escape_length == 1 && byte != '[')) {
      drop_pending_escape(input);
      return std::nullopt;
    }
    input.escape[input.escape_length++] = byte;
    if (byte >= 0x40 && byte <= 0x7E && input.escape_length >= 3) {
      std::string_view sequence(reinterpret_cast<const char*>(input.escape.data()),
                                input.escape_length);
      drop_pending_escape(input);
      return interpret_sequence(input, sequence);
    }
    return std::nullopt;
  }
  if (input.pasting) return std::nullopt;
  switch (byte) {
    case kCtrlC:
    case 'q':
      return InputEvent{InputKind::quit};
    case 'k':
      return InputEvent{InputKind::scroll_up};
    case 'j':
      return InputEvent{InputKind::scroll_down};
    default:
      return std::nullopt;
  }
}

}  // namespace zox
