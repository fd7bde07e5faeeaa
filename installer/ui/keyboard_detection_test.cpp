/*
 * Checks the tree's shape: every node reached from the root, no cycles, well-formed nodes, and
 * results that name keymap rows. It also drives detection through handle_key with a demo or
 * scripted backend. The tests cover both key sources, the ask-node shortcut, Escape and F2, and
 * the result screen's cursor when the layout cannot be installed.
 */
#include "installer/ui/keyboard_detection.h"

#include <array>
#include <vector>

#include <gtest/gtest.h>

#include "installer/demo/demo_engine.h"
#include "installer/console/keymap_table.h"
#include "installer/ui/list_lookups.h"
#include "installer/ui/screen_state.h"
#include "installer/ui/text_fields.h"
#include "tests/fakes/scripted_backend.h"

namespace zox {
namespace {

// Ask nodes lead to their yes and no nodes, press nodes to their pair targets, and result nodes to
// nothing.
std::vector<uint8_t> successors(const KeyboardDetectionNode& node) {
  std::vector<uint8_t> out;
  if (node.kind == DetectionKind::ask) out = {node.yes, node.no};
  for (uint8_t i = 0; i < node.pair_count; ++i) out.push_back(node.pairs[i].next);
  return out;
}

TEST(DetectionTree, EveryNodeReachableWithoutCyclesAndEveryResultAKeymapRow) {
  std::array<uint8_t, kDetectionNodeCount> colour{};  // 0 unseen, 1 on the path, 2 done
  std::array<bool, kDetectionNodeCount> reached{};
  // Depth-first walk from the root; meeting a node on the current path is a cycle.
  auto visit = [&](auto&& self, uint8_t n) -> void {
    ASSERT_LT(n, kDetectionNodeCount);
    ASSERT_NE(colour[n], 1) << "cycle through node " << int(n);
    if (colour[n] == 2) return;
    colour[n] = 1;
    reached[n] = true;
    for (uint8_t next : successors(*detection_node_at(n))) self(self, next);
    colour[n] = 2;
  };
  visit(visit, 0);
  for (uint8_t n = 0; n < kDetectionNodeCount; ++n) {
    SCOPED_TRACE(int(n));
    const KeyboardDetectionNode& node = *detection_node_at(n);
    EXPECT_TRUE(reached[n]);
    switch (node.kind) {
      case DetectionKind::press:
        EXPECT_GE(node.pair_count, 1);
        EXPECT_LE(detection_symbol_count(node), kDetectionMaxSymbols);
        EXPECT_GE(detection_symbol_count(node), 1u);
        break;
      case DetectionKind::ask:
        EXPECT_EQ(detection_symbol_count(node), 1u);
        EXPECT_TRUE(is_one_utf8_character(node.symbols));
        break;
      case DetectionKind::result:
        EXPECT_NE(keymap_find(node.layout), nullptr) << node.layout;
        break;
    }
  }
  // One past the last node must give null.
  EXPECT_EQ(detection_node_at(kDetectionNodeCount), nullptr);
}

TEST(DetectionTree, SymbolsSplitOnSpaces) {
  const KeyboardDetectionNode& root = *detection_node_at(0);
  EXPECT_EQ(detection_symbol_count(root), 11u);
  EXPECT_EQ(detection_symbol_at(root, 0), ")");
  EXPECT_EQ(detection_symbol_at(root, 1), "\xd1\x83");  // у
  EXPECT_EQ(detection_symbol_at(root, 10), "\xce\xbd");  // ν
  EXPECT_EQ(detection_symbol_at(root, 11), "");
}

TEST(AsciiToKeycode, UsRowsAndExtras) {
  struct Case {
    std::string_view text;
    std::optional<uint16_t> keycode;
  };
  constexpr Case kCases[] = {
      {"1", 2},  {"0", 11}, {"-", 12}, {"=", 13}, {"q", 16}, {"]", 27}, {"a", 30}, {";", 39},
      {"'", 40}, {"`", 41}, {"\\", 43}, {"z", 44}, {"m", 50}, {"/", 53}, {")", 11}, {"\xc3\xa9", 26},
      {"A", std::nullopt}, {"!", std::nullopt}, {" ", std::nullopt}, {"ab", std::nullopt},
      {"\xc3\xb6", std::nullopt}, {"", std::nullopt},
  };
  for (const Case& c : kCases) EXPECT_EQ(ascii_to_keycode(c.text), c.keycode) << c.text;
  // All 128 ASCII characters are tried: the four rows hold 12+12+12+11=47 characters, plus ")".
  size_t mapped = 0;
  for (int c = 0; c < 128; ++c) {
    char ch = static_cast<char>(c);
    if (ascii_to_keycode(std::string_view(&ch, 1))) ++mapped;
  }
  EXPECT_EQ(mapped, 48u) << "the 47 unshifted characters and \")\"";
}

// Each test starts with the console source at the root, on question 1.
struct DetectionFixture : ::testing::Test {
  DetectionFixture() {
    model.screen = Screen::keyboard;
    model.keyboard_source = KeyboardSource::console_keycodes;
    start_keyboard_detection(model);
  }
  DemoEngine engine = make_demo_engine();
  UiModel model{demo_backend_interface(engine), nullptr};

  // Goes through handle_key, as the screens do, so the keyboard screen's routing is exercised too.
  void press(uint16_t keycode) { handle_key(model, KeyEvent::console_keycode(keycode)); }
};

TEST_F(DetectionFixture, RootKeysAndResult) {
  EXPECT_TRUE(is_detecting_keyboard(model));
  EXPECT_EQ(model.detection_steps, 1u);
  // Root pair 11→39.
  press(11);
  EXPECT_EQ(model.detection_node, 39);
  press(33);  // node 39: 33 -> 40, us:dvorak
  EXPECT_EQ(model.detection_state, KeyboardScreenState::result);
  EXPECT_FALSE(is_detecting_keyboard(model));
  ASSERT_TRUE(model.detected_keymap.has_value());
  EXPECT_EQ(inventory_snapshot(model).keymaps[*model.detected_keymap].id, "zox-us-dvorak");
  // Cursor 0 because the layout is installable; Enter then selects it and moves on to timezone.
  EXPECT_EQ(model.cursor, 0u);
  handle_key(model, KeyEvent::of(KeyKind::enter));
  EXPECT_EQ(model.screen, Screen::timezone);
  EXPECT_EQ(model.selected_keymap, *model.detected_keymap);
  EXPECT_TRUE(model.keymap_chosen);
}

TEST_F(DetectionFixture, KeycodeThirtyLeadsStraightToTurkishF) {
  press(30);
  EXPECT_EQ(model.detection_node, 2);
  EXPECT_EQ(model.detection_state, KeyboardScreenState::result);
  EXPECT_EQ(inventory_snapshot(model).keymaps[*model.detected_keymap].id, "zox-tr-f");
}

// Keycode 2 is not among the root's pairs, so the node stays put. A later valid key clears the
// flag and counts question 2.
TEST_F(DetectionFixture, UnexpectedKeyOnPressNodeOnlyFlagsIt) {
  press(2);
  EXPECT_EQ(model.detection_node, 0);
  EXPECT_TRUE(model.detection_key_missing);
  press(11);
  EXPECT_FALSE(model.detection_key_missing);
  EXPECT_EQ(model.detection_steps, 2u);
}

// Navigation keys and non-yes keycodes leave an ask node alone; only Space (57) moves it to its no
// node.
TEST_F(DetectionFixture, AskNodeSpaceIsNoAndOtherKeysAreIgnored) {
  detection_enter_node(model, 85);  // ask ö, yes 92 (press ö), no 86
  for (KeyKind kind : {KeyKind::enter, KeyKind::up, KeyKind::down, KeyKind::page_up, KeyKind::left}) {
    handle_key(model, KeyEvent::of(kind));
    EXPECT_EQ(model.detection_node, 85);
  }
  press(59);  // F1: not a yes key
  EXPECT_EQ(model.detection_node, 85);
  press(57);
  EXPECT_EQ(model.detection_node, 86);
}

// 39 is listed by node 92, so it goes on to 93. 30 and 86 are not listed, and neither is a missing
// keycode, so each stops at 92. Node 3's yes node is a result, so no shortcut applies.
TEST_F(DetectionFixture, PressingTheAskedSymbolAnswersBothQuestions) {
  detection_enter_node(model, 85);
  press(39);
  EXPECT_EQ(model.detection_node, 93);
  detection_enter_node(model, 85);
  press(30);
  EXPECT_EQ(model.detection_node, 92);
  EXPECT_EQ(detection_match_key(85, std::nullopt), 92);
  EXPECT_EQ(detection_match_key(85, 86), 92);
  // Node 3's yes node is a result, never a shortcut.
  EXPECT_EQ(detection_match_key(3, 39), 5);
}

TEST_F(DetectionFixture, EscapeReturnsToMenuAndF2OpensTheList) {
  handle_key(model, KeyEvent::of(KeyKind::escape));
  EXPECT_EQ(model.detection_state, KeyboardScreenState::menu);
  EXPECT_EQ(model.screen, Screen::keyboard);
  start_keyboard_detection(model);
  handle_key(model, KeyEvent::of(KeyKind::f2));
  EXPECT_EQ(model.detection_state, KeyboardScreenState::manual_list);
  handle_key(model, KeyEvent::of(KeyKind::f2));
  EXPECT_EQ(model.detection_state, KeyboardScreenState::menu);
}

TEST_F(DetectionFixture, TypedTextIsIgnoredWithConsoleKeycodes) {
  handle_key(model, KeyEvent::typed("0"));
  EXPECT_EQ(model.detection_node, 0);
  EXPECT_EQ(model.detection_steps, 1u);
}

// With the typed source a console keycode is ignored, while ")" maps to 11 and reaches node 39,
// and "é" maps to 26 and reaches node 25.
TEST(DetectionTyped, CharactersAnswerQuestions) {
  DemoEngine engine = make_demo_engine();
  UiModel model{demo_backend_interface(engine), nullptr};
  model.keyboard_source = KeyboardSource::typed_characters;
  model.screen = Screen::keyboard;
  start_keyboard_detection(model);
  handle_key(model, KeyEvent::console_keycode(11));
  EXPECT_EQ(model.detection_node, 0) << "keycodes need the console source";
  handle_key(model, KeyEvent::typed(")"));
  EXPECT_EQ(model.detection_node, 39);
  detection_enter_node(model, 103);  // press é: 26 -> 25 (it)
  handle_key(model, KeyEvent::typed("\xc3\xa9"));
  EXPECT_EQ(model.detection_node, 25);
  detection_enter_node(model, 85);
  // Entering result node 25 left the result state, so detecting is set again before the typed
  // answers.
  model.detection_state = KeyboardScreenState::detecting;
  handle_key(model, KeyEvent::typed("x"));
  EXPECT_EQ(model.detection_node, 85) << "only the asked symbol is a yes";
  handle_key(model, KeyEvent::typed("\xc3\xb6"));
  EXPECT_EQ(model.detection_node, 92);
  detection_enter_node(model, 3);
  handle_key(model, KeyEvent::typed(" "));
  EXPECT_EQ(model.detection_node, 4);
}

// The only listed id does not match the "us" row's console_keymap, so the result clears the preset
// index 0 and puts the cursor on "Choose manually". Enter on row 0 then does nothing, and row 1
// opens the manual list.
TEST(DetectionResult, MissingLayoutPutsCursorOnChooseManually) {
  // A snapshot that lists no distribution keymap: the result is not installable.
  constexpr std::array<ChoiceEntry, 1> kKeymaps = {{{"us", "us", std::nullopt, 0}}};
  fakes::ScriptedBackend backend;
  backend.snapshot.keymaps = kKeymaps;
  UiModel model{fakes::scripted_backend_interface(backend), nullptr};
  model.screen = Screen::keyboard;
  model.keyboard_source = KeyboardSource::console_keycodes;
  model.detected_keymap = 0;
  start_keyboard_detection(model);
  detection_enter_node(model, 60);
  EXPECT_EQ(model.detection_state, KeyboardScreenState::result);
  EXPECT_FALSE(model.detected_keymap.has_value());
  EXPECT_EQ(model.cursor, 1u);
  handle_key(model, KeyEvent::of(KeyKind::up));
  handle_key(model, KeyEvent::of(KeyKind::enter));
  EXPECT_EQ(model.screen, Screen::keyboard) << "row 0 without a layout does nothing";
  handle_key(model, KeyEvent::of(KeyKind::down));
  handle_key(model, KeyEvent::of(KeyKind::enter));
  EXPECT_EQ(model.detection_state, KeyboardScreenState::manual_list);
}

}  // namespace
}  // namespace zox
