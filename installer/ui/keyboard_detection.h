#pragma once
// Keyboard layout detection: a fixed decision tree of questions about the
// physical keyboard ("press one of these keys", "is this symbol on your
// keyboard?") whose leaves name a layout. Answers arrive as Linux console
// keycodes of the physical keys or, when the terminal cannot give those, as
// typed characters mapped to the keycode they have on a US keyboard.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "installer/ui/key_input.h"
#include "installer/ui/ui_model.h"

namespace zox {

enum class DetectionKind : uint8_t { press = 0, ask = 1, result = 2 };

struct DetectionPair {
  uint16_t keycode = 0;
  uint8_t next = 0;
};

inline constexpr size_t kDetectionMaxPairs = 32;
inline constexpr size_t kDetectionMaxSymbols = 16;
inline constexpr size_t kDetectionNodeCount = 110;

struct KeyboardDetectionNode {
  DetectionKind kind = DetectionKind::result;
  // press: the symbols the prompt shows, separated by single spaces;
  // ask: the one symbol asked about; result: empty.
  std::string_view symbols;
  std::string_view layout;  // result: "layout" or "layout:variant"
  uint8_t yes = 0;          // ask
  uint8_t no = 0;           // ask
  uint8_t pair_count = 0;   // press
  std::array<DetectionPair, kDetectionMaxPairs> pairs{};
};

// Node 0 is the root. Null for a node number outside the tree.
const KeyboardDetectionNode* detection_node_at(uint8_t node) noexcept;

// The symbols of a node one by one (a press node's up to 16, an ask node's one).
size_t detection_symbol_count(const KeyboardDetectionNode& node) noexcept;
std::string_view detection_symbol_at(const KeyboardDetectionNode& node, size_t index) noexcept;

// True while the keyboard screen runs detection from console keycodes; the
// main loop reads the console in MEDIUMRAW mode exactly then.
bool is_detecting_keyboard(const UiModel& model) noexcept;

// Starts detection at the root.
void start_keyboard_detection(UiModel& model) noexcept;

// Moves detection to `node`; a result node looks its layout up and ends
// detection in the result state.
void detection_enter_node(UiModel& model, uint8_t node) noexcept;

// Answers the current question with a physical key.
void detection_handle_keycode(UiModel& model, uint16_t keycode) noexcept;

// The node a yes answer to ask node `node` leads to; pressing the key that
// carries the asked symbol also answers the press question that follows.
uint8_t detection_match_key(uint8_t node, std::optional<uint16_t> keycode) noexcept;

// The keycode of a typed character on a US keyboard's unshifted
// alphanumeric block (plus ")" and "é"), or nothing.
std::optional<uint16_t> ascii_to_keycode(std::string_view text) noexcept;

// A key while detecting: Esc returns to the menu; keycodes or typed text
// answer the question according to the key source; every other key is
// ignored.
void detection_handle_key(UiModel& model, const KeyEvent& key) noexcept;

}  // namespace zox
