/*
 * Holds the layout detection decision tree as a constexpr table and walks it.
 * start_keyboard_detection enters the root. Each answer goes through detection_handle_key: a typed
 * character is first turned into the keycode it has on a US keyboard, so both key sources use the
 * same pairs. detection_handle_keycode then picks the next node from a press node's pairs or from
 * an ask node's yes or no. detection_enter_node writes the UiModel fields the screen reads: node,
 * cursor, missing-key flag and step count. A result node resolves its layout through the keymap
 * table and the inventory snapshot, then switches the screen state to result.
 */
#include "installer/ui/keyboard_detection.h"

#include <initializer_list>

#include "installer/console/keymap_table.h"
#include "installer/ui/list_lookups.h"

namespace zox {
namespace {

// Space is the "no" answer on ask nodes.
constexpr uint16_t kSpaceKeycode = 57;
constexpr uint16_t kIsoExtraKeycode = 86;  // between left Shift and Z

// Pairs are copied in order, so the list may hold at most kDetectionMaxPairs entries, and
// pair_count ends equal to its length.
constexpr KeyboardDetectionNode press(std::string_view symbols, std::initializer_list<DetectionPair> pairs) {
  KeyboardDetectionNode node;
  node.kind = DetectionKind::press;
  node.symbols = symbols;
  for (const DetectionPair& pair : pairs) node.pairs[node.pair_count++] = pair;
  return node;
}

constexpr KeyboardDetectionNode ask(std::string_view symbol, uint8_t yes, uint8_t no) {
  KeyboardDetectionNode node;
  node.kind = DetectionKind::ask;
  node.symbols = symbol;
  node.yes = yes;
  node.no = no;
  return node;
}

constexpr KeyboardDetectionNode result(std::string_view layout) {
  KeyboardDetectionNode node;
  node.kind = DetectionKind::result;
  node.layout = layout;
  return node;
}

// A node's number is its position in this array, as the trailing comments show, and every yes, no
// and pair target refers to these positions. Inserting a node therefore renumbers everything after
// it, and kDetectionNodeCount must match. Each pair is {keycode, next node}, and within a node
// only the first pair with a given keycode is ever used.
constexpr std::array<KeyboardDetectionNode, kDetectionNodeCount> kTree = {
    press(") у υ г n γ u ה v y ν", {{10, 1}, {11, 39}, {12, 76}, {17, 44}, {18, 63}, {20, 40}, {21, 83}, {22, 104}, {23, 2}, {27, 108}, {30, 2}, {33, 40}, {34, 41}, {35, 44}, {38, 40}, {39, 2}, {41, 44}, {43, 91}, {44, 106}, {45, 68}, {46, 2}, {47, 104}, {49, 104}, {52, 40}}),  // 0
    press("b ß y v u ה n", {{39, 2}, {40, 3}, {44, 6}, {12, 9}, {46, 2}, {47, 11}, {48, 11}, {49, 11}, {51, 2}, {21, 12}, {22, 11}, {23, 2}, {30, 2}, {31, 34}}),  // 1
    result("tr:f"),  // 2
    ask("ö", 5, 4),  // 3
    result("hr"),  // 4
    result("hu"),  // 5
    ask("ö", 7, 4),  // 6
    press("ö", {{11, 5}, {39, 8}}),  // 7
    ask("é", 10, 9),  // 8
    result("de:nodeadkeys"),  // 9
    result("ch"),  // 10
    press("z", {{44, 12}, {21, 6}}),  // 11
    ask("ö", 26, 13),  // 12
    ask("ç", 21, 14),  // 13
    ask("æ", 18, 15),  // 14
    ask("ñ", 17, 16),  // 15
    result("il"),  // 16
    result("latam"),  // 17
    press("æ", {{40, 19}, {39, 20}}),  // 18
    result("no"),  // 19
    result("dk"),  // 20
    press("ç", {{43, 22}, {39, 23}}),  // 21
    result("es"),  // 22
    ask("è", 25, 24),  // 23
    result("pt"),  // 24
    result("it"),  // 25
    press("ö", {{51, 27}, {12, 28}, {39, 29}}),  // 26
    result("tr"),  // 27
    result("is"),  // 28
    ask("å", 31, 30),  // 29
    result("ee"),  // 30
    ask("ə", 33, 32),  // 31
    result("se"),  // 32
    result("fi"),  // 33
    press("z", {{44, 35}, {21, 8}}),  // 34
    ask("ö", 38, 36),  // 35
    ask("ç", 21, 37),  // 36
    press("æ", {{40, 19}, {30, 17}, {39, 20}}),  // 37
    press("ö", {{12, 28}, {39, 31}}),  // 38
    press("r у υ г n γ u ה v y ν", {{33, 40}, {34, 41}, {35, 44}, {38, 40}, {17, 44}, {47, 45}, {49, 45}, {18, 63}, {19, 45}, {20, 40}, {21, 45}, {22, 45}, {24, 40}, {52, 40}}),  // 39
    result("us:dvorak"),  // 40
    ask("ч", 43, 42),  // 41
    result("gr"),  // 42
    result("mk"),  // 43
    result("bg"),  // 44
    ask("ș", 75, 46),  // 45
    ask("é", 74, 47),  // 46
    ask("ç", 73, 48),  // 47
    ask("š", 72, 49),  // 48
    ask("£", 71, 50),  // 49
    ask("¨", 70, 51),  // 50
    ask("ѝ", 44, 52),  // 51
    ask("ș", 69, 53),  // 52
    ask("ψ", 42, 54),  // 53
    ask("ב", 16, 55),  // 54
    ask("љ", 43, 56),  // 55
    ask("ภ", 68, 57),  // 56
    ask("ч", 63, 58),  // 57
    ask("ə", 62, 59),  // 58
    ask("š", 61, 60),  // 59
    result("us"),  // 60
    result("lv"),  // 61
    result("pl"),  // 62
    ask("ы", 65, 64),  // 63
    result("ua"),  // 64
    ask("и", 67, 66),  // 65
    result("by"),  // 66
    result("ru"),  // 67
    result("th:tis"),  // 68
    result("ro"),  // 69
    result("us:intl"),  // 70
    result("gb"),  // 71
    result("lt"),  // 72
    result("br"),  // 73
    result("ca"),  // 74
    result("ro:std"),  // 75
    ask("œ", 82, 77),  // 76
    ask("º", 79, 78),  // 77
    result("fr:oss"),  // 78
    ask("œ", 81, 80),  // 79
    result("fr"),  // 80
    result("be"),  // 81
    result("fr:latin9"),  // 82
    press("ω w", {{16, 84}, {17, 94}, {44, 76}, {30, 80}, {47, 42}}),  // 83
    press("q", {{16, 85}, {30, 81}}),  // 84
    ask("ö", 92, 86),  // 85
    ask("ç", 21, 87),  // 86
    ask("å", 18, 88),  // 87
    ask("ä", 91, 89),  // 88
    ask("ñ", 17, 90),  // 89
    press("@", {{16, 71}, {40, 71}, {3, 62}}),  // 90
    result("sk:qwerty"),  // 91
    press("ö", {{51, 27}, {12, 28}, {39, 93}}),  // 92
    ask("ü", 30, 32),  // 93
    ask("ö", 26, 95),  // 94
    ask("é", 103, 96),  // 95
    ask("ç", 101, 97),  // 96
    ask("æ", 18, 98),  // 97
    ask("ș", 75, 99),  // 98
    ask("š", 72, 100),  // 99
    ask("ñ", 17, 49),  // 100
    press("º", {{40, 24}, {41, 22}, {50, 102}, {43, 73}, {86, 73}}),  // 101
    press("ç", {{43, 22}, {39, 24}}),  // 102
    press("é", {{26, 25}, {11, 91}, {53, 74}}),  // 103
    press("ω w", {{16, 105}, {17, 109}, {44, 76}, {30, 80}, {47, 42}}),  // 104
    press("z", {{17, 81}, {44, 85}, {21, 106}}),  // 105
    ask("ö", 7, 107),  // 106
    press("š", {{26, 4}, {4, 108}}),  // 107
    result("cz"),  // 108
    press("z ζ", {{44, 94}, {21, 106}}),  // 109
};

// Keys that answer "yes" to an ask question: the alphanumeric block and the
// extra ISO key.
bool is_yes_keycode(uint16_t keycode) noexcept {
  // Uses Linux console keycodes: 2–13 is the number row, 16–27 the top letter row, 30–41 the home
  // row, 43–53 the bottom row, and 86 the ISO key. This leaves out Backspace, Tab, Enter, Ctrl,
  // the Shifts, Space and the function keys (F1 is 59).
  return keycode == kIsoExtraKeycode || (keycode >= 2 && keycode <= 13) || (keycode >= 16 && keycode <= 27) ||
         (keycode >= 30 && keycode <= 41) || (keycode >= 43 && keycode <= 53);
}

// Linear scan where the first match wins. Nothing returned means this node does not offer that
// key.
std::optional<uint8_t> pair_target(const KeyboardDetectionNode& node, uint16_t keycode) noexcept {
  for (uint8_t i = 0; i < node.pair_count; ++i) {
    if (node.pairs[i].keycode == keycode) return node.pairs[i].next;
  }
  return std::nullopt;
}

// The US keyboard's unshifted alphanumeric rows, each with its first keycode.
struct KeyRow {
  std::string_view characters;
  uint16_t first;
};
// A character's keycode is its row's first keycode plus its index in the row: "z" is index 1 of
// the last row, so 43+1=44.
constexpr KeyRow kUsRows[] = {
    {"1234567890-=", 2},
    {"qwertyuiop[]", 16},
    {"asdfghjkl;'`", 30},
    {"\\zxcvbnm,./", 43},
};

}  // namespace

// Node numbers are uint8_t, so any value from kTree.size() up to 255 gives null.
const KeyboardDetectionNode* detection_node_at(uint8_t node) noexcept {
  return node < kTree.size() ? &kTree[node] : nullptr;
}

// Counts the spaces plus one, which is right only while symbols are separated by single spaces. An
// empty string counts as zero.
size_t detection_symbol_count(const KeyboardDetectionNode& node) noexcept {
  if (node.symbols.empty()) return 0;
  size_t count = 1;
  for (char c : node.symbols) count += c == ' ' ? 1 : 0;
  return count;
}

// Walks the space-separated pieces up to the one at `index`. An index past the last piece returns
// an empty view; for example, index 11 on the root's 11 symbols gives "".
std::string_view detection_symbol_at(const KeyboardDetectionNode& node, size_t index) noexcept {
  std::string_view rest = node.symbols;
  for (size_t i = 0;; ++i) {
    size_t space = rest.find(' ');
    if (i == index) return rest.substr(0, space);
    if (space == std::string_view::npos) return {};
    rest.remove_prefix(space + 1);
  }
}

bool is_detecting_keyboard(const UiModel& model) noexcept {
  return model.screen == Screen::keyboard && model.keyboard_source == KeyboardSource::console_keycodes &&
         model.detection_state == KeyboardScreenState::detecting;
}

// The step count is reset before entering the root, because entering the root counts it as
// question 1.
void start_keyboard_detection(UiModel& model) noexcept {
  model.detection_state = KeyboardScreenState::detecting;
  model.detection_steps = 0;
  detection_enter_node(model, 0);
}

// An out-of-range node number leaves the model unchanged. Question nodes only bump the step count.
// A result first clears detected_keymap, so an index left over from an earlier run never survives.
// It then searches the snapshot for the entry whose id equals the table row's console_keymap and
// keeps that entry's position.
void detection_enter_node(UiModel& model, uint8_t node_number) noexcept {
  const KeyboardDetectionNode* node = detection_node_at(node_number);
  if (node == nullptr) return;
  model.detection_node = node_number;
  model.cursor = 0;
  model.detection_key_missing = false;
  if (node->kind != DetectionKind::result) {
    ++model.detection_steps;
    return;
  }
  model.detected_keymap.reset();
  if (const KeymapRow* row = keymap_find(node->layout)) {
    auto keymaps = inventory_snapshot(model).keymaps;
    for (uint64_t i = 0; i < keymaps.size(); ++i) {
      if (keymaps[i].id == row->console_keymap) {
        model.detected_keymap = i;
        break;
      }
    }
  }
  model.detection_state = KeyboardScreenState::result;
  // Without an installable layout Enter should offer "Choose manually".
  model.cursor = model.detected_keymap ? 0 : 1;
}

// On a press node an unlisted key only sets detection_key_missing. On an ask node Space means no,
// any yes key goes through detection_match_key, and every other keycode, such as F1, is ignored.
// On a result node keycodes do nothing.
void detection_handle_keycode(UiModel& model, uint16_t keycode) noexcept {
  const KeyboardDetectionNode* node = detection_node_at(model.detection_node);
  if (node == nullptr) return;
  if (node->kind == DetectionKind::press) {
    if (std::optional<uint8_t> next = pair_target(*node, keycode)) {
      detection_enter_node(model, *next);
    } else {
      model.detection_key_missing = true;
    }
  } else if (node->kind == DetectionKind::ask) {
    if (keycode == kSpaceKeycode) {
      detection_enter_node(model, node->no);
    } else if (is_yes_keycode(keycode)) {
      detection_enter_node(model, detection_match_key(model.detection_node, keycode));
    }
  }
}

// When the yes node is a press node asking for the same single symbol, the key just pressed also
// answers that press node. For example, node 85 asks ö and its yes is node 92, a press ö node with
// pairs 51→27, 12→28, 39→93: key 39 jumps straight to 93. A key that node 92 does not list, or no
// keycode at all, lands on node 92 itself. Any node that is not an ask node is returned unchanged.
uint8_t detection_match_key(uint8_t node_number, std::optional<uint16_t> keycode) noexcept {
  const KeyboardDetectionNode* node = detection_node_at(node_number);
  if (node == nullptr || node->kind != DetectionKind::ask) return node_number;
  const KeyboardDetectionNode* yes = detection_node_at(node->yes);
  if (keycode && yes != nullptr && yes->kind == DetectionKind::press && detection_symbol_count(*yes) == 1 &&
      yes->symbols == node->symbols) {
    if (std::optional<uint8_t> next = pair_target(*yes, *keycode)) return *next;
  }
  return node->yes;
}

// ")" and the two-byte é are checked before the one-byte test. ")" is taken as the key it shares
// with "0" on a US keyboard (keycode 11). Uppercase and other shifted characters map to nothing.
std::optional<uint16_t> ascii_to_keycode(std::string_view text) noexcept {
  if (text == ")") return 11;
  if (text == "\xc3\xa9") return 26;  // é
  if (text.size() != 1) return std::nullopt;
  for (const KeyRow& row : kUsRows) {
    size_t at = row.characters.find(text[0]);
    if (at != std::string_view::npos) return static_cast<uint16_t>(row.first + at);
  }
  return std::nullopt;
}

// Escape works with either key source. Keycodes count only with the console source and text only
// with the typed source. On an ask node only text exactly equal to the asked symbol is a yes, and
// its US keycode, if any, lets it skip the next question. On a press node unmapped text is ignored
// without setting the missing flag.
void detection_handle_key(UiModel& model, const KeyEvent& key) noexcept {
  if (key.kind == KeyKind::escape) {
    model.detection_state = KeyboardScreenState::menu;
    model.cursor = 0;
    return;
  }
  if (key.kind == KeyKind::keycode) {
    if (model.keyboard_source == KeyboardSource::console_keycodes) detection_handle_keycode(model, key.keycode());
    return;
  }
  if (key.kind != KeyKind::text || model.keyboard_source != KeyboardSource::typed_characters) return;
  const KeyboardDetectionNode* node = detection_node_at(model.detection_node);
  if (node == nullptr) return;
  std::string_view text = key.text();
  if (node->kind == DetectionKind::ask) {
    if (text == " ") {
      detection_enter_node(model, node->no);
    } else if (text == node->symbols) {
      detection_enter_node(model, detection_match_key(model.detection_node, ascii_to_keycode(text)));
    }
  } else if (node->kind == DetectionKind::press) {
    if (std::optional<uint16_t> keycode = ascii_to_keycode(text)) detection_handle_keycode(model, *keycode);
  }
}

}  // namespace zox
