/*
 * Tests the key layer end to end: decoder tags become KeyKinds by name rather than by position,
 * the mute key depends on the current screen, dispatch either mutes or passes the key to
 * handle_key, mouse reports are dropped, and the MEDIUMRAW decoder is fed byte sequences one byte
 * at a time. Each test builds its own UiModel and AudioControl, so no state carries from one test
 * to the next.
 */
#include "installer/ui/key_input.h"

#include <gtest/gtest.h>

#include "installer/demo/demo_engine.h"

namespace zox {
namespace {

// Builds a present DecodedKey. At most four text bytes are copied, but text_length keeps the full
// size, so callers pass texts of four bytes or fewer.
DecodedKey decoded(DecodedKeyKind kind, std::string_view text = {}) {
  DecodedKey key{.kind = kind, .present = 1};
  for (size_t i = 0; i < text.size() && i < 4; ++i) key.text_bytes[i] = static_cast<uint8_t>(text[i]);
  key.text_length = static_cast<uint8_t>(text.size());
  return key;
}

TEST(KeyInput, DecoderTagsMapToKeyKinds) {
  // The two orders differ: the decoder has right before left and focus loss
  // before Ctrl-C.
  constexpr std::pair<DecodedKeyKind, KeyKind> kMap[] = {
      {DecodedKeyKind::up, KeyKind::up},
      {DecodedKeyKind::down, KeyKind::down},
      {DecodedKeyKind::page_up, KeyKind::page_up},
      {DecodedKeyKind::page_down, KeyKind::page_down},
      {DecodedKeyKind::right, KeyKind::right},
      {DecodedKeyKind::left, KeyKind::left},
      {DecodedKeyKind::enter, KeyKind::enter},
      {DecodedKeyKind::escape, KeyKind::escape},
      {DecodedKeyKind::backspace, KeyKind::backspace},
      {DecodedKeyKind::ctrl_p, KeyKind::toggle_password},
      {DecodedKeyKind::focus_out, KeyKind::focus_lost},
      {DecodedKeyKind::ctrl_c, KeyKind::interrupt},
      {DecodedKeyKind::f2, KeyKind::f2},
      {DecodedKeyKind::text, KeyKind::text},
  };
  // Each tag is checked on its own, and the failure message names the decoder tag, so a single
  // swapped pair in the mapping shows up directly.
  for (auto [tag, kind] : kMap) {
    KeyEvent event = key_event_from_decoded(decoded(tag));
    EXPECT_EQ(event.kind, kind) << decoded_key_kind_name(tag);
  }
  // A three-byte UTF-8 text must come back whole through text(), with length 3.
  KeyEvent text = key_event_from_decoded(decoded(DecodedKeyKind::text, "\xe2\x82\xac"));
  EXPECT_EQ(text.text(), "\xe2\x82\xac");
  // The low byte goes in bytes[0] and the high byte in bytes[1]: 0x1234 is stored as 0x34, 0x12
  // and read back as 0x1234.
  EXPECT_EQ(KeyEvent::console_keycode(0x1234).keycode(), 0x1234);
}

TEST(KeyInput, MuteKeyByScreen) {
  // "m" types on the text screens, keyboard and timezone; elsewhere it mutes.
  struct Case {
    Screen screen;
    bool mutes;
  };
  constexpr Case kCases[] = {
      {Screen::welcome, true},     {Screen::summary, true},        {Screen::network, true},
      {Screen::disk, true},        {Screen::debug_result, true},   {Screen::progress, true},
      {Screen::hostname, false},   {Screen::username, false},      {Screen::wifi_password, false},
      {Screen::user_password, false}, {Screen::root_password, false}, {Screen::encryption_password, false},
      {Screen::debug_unlock, false}, {Screen::keyboard, false},     {Screen::timezone, false},
  };
  // A fresh UiModel per case means only the screen differs. Both cases of the letter are checked,
  // and "n" must never mute on any screen.
  for (const Case& c : kCases) {
    UiModel model;
    model.screen = c.screen;
    EXPECT_EQ(is_mute_key(model, decoded(DecodedKeyKind::text, "m")), c.mutes) << screen_name(c.screen);
    EXPECT_EQ(is_mute_key(model, decoded(DecodedKeyKind::text, "M")), c.mutes) << screen_name(c.screen);
    EXPECT_FALSE(is_mute_key(model, decoded(DecodedKeyKind::text, "n")));
  }
}

// On hostname the "m" is typed into the field. On welcome it is the mute key: with no player the
// audio state stays unavailable and the cursor does not move, so Enter on row 0 still leaves for
// the live system, as Ctrl-C does.
TEST(KeyInput, DispatchMutesOrTypes) {
  AudioControl audio;  // no player: audio stays unavailable, the key only logs
  UiModel model;
  model.screen = Screen::hostname;
  // The buffer is cleared first so that the view equals exactly the one typed "m".
  short_edit_buffer_clear(model.hostname);
  EXPECT_EQ(dispatch_input_event(model, audio, decoded(DecodedKeyKind::text, "m")), ExitAction::none);
  EXPECT_EQ(model.hostname.view(), "m");
  model.screen = Screen::welcome;
  model.cursor = 0;
  EXPECT_EQ(dispatch_input_event(model, audio, decoded(DecodedKeyKind::text, "m")), ExitAction::none);
  EXPECT_EQ(audio.state, AudioState::unavailable);
  EXPECT_EQ(dispatch_input_event(model, audio, decoded(DecodedKeyKind::enter)), ExitAction::enter_live_system);
  EXPECT_EQ(dispatch_input_event(model, audio, decoded(DecodedKeyKind::ctrl_c)), ExitAction::enter_live_system);
}

TEST(KeyInput, MouseReportsAreNoKeys) {
  AudioControl audio;
  UiModel model;
  model.screen = Screen::welcome;
  model.cursor = 1;
  // A pressed button report at column 1, row 1 is sent as the mouse event.
  DecodedKey mouse = decoded(DecodedKeyKind::mouse);
  mouse.mouse = MouseReport{.button = 0, .column = 1, .row = 1, .press = 1};
  EXPECT_EQ(dispatch_input_event(model, audio, mouse), ExitAction::none);
  EXPECT_EQ(model.cursor, 1u);
  EXPECT_EQ(model.screen, Screen::welcome);
  // An up key in the same place does move, so the report above was ignored.
  EXPECT_EQ(dispatch_input_event(model, audio, decoded(DecodedKeyKind::up)), ExitAction::none);
  // Up from row 1 lands on row 0, which proves the model still takes keys.
  EXPECT_EQ(model.cursor, 0u);
}

// Trace of the long cases: 0x00 (or 0x80 for a release) opens a long code, 0x81 gives a high part
// of 1, and 0x80 gives a low part of 0, so the code is 1*128+0=128. In the release case 0x82 then
// 0x85 gives 2*128+5=261. A byte with bit 7 clear in the middle of a long code is decoded as a
// plain key, and a second zero starts the long code again.
TEST(KeyInput, MediumRawDecoding) {
  struct Step {
    uint8_t byte;
    bool valid;
    uint16_t keycode;
    bool release;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case kCases[] = {
      {"press and release", {{0x1E, true, 30, false}, {0x9E, true, 30, true}}},
      {"long keycode 128", {{0x00, false, 0, false}, {0x81, false, 0, false}, {0x80, true, 128, false}}},
      {"long release", {{0x80, false, 0, false}, {0x82, false, 0, false}, {0x85, true, 261, true}}},
      {"interrupted after zero", {{0x00, false, 0, false}, {0x1E, true, 30, false}}},
      {"interrupted after high", {{0x00, false, 0, false}, {0x81, false, 0, false}, {0x2A, true, 42, false}}},
      {"zero restarts", {{0x00, false, 0, false}, {0x00, false, 0, false}, {0x81, false, 0, false},
                         {0x80, true, 128, false}}},
  };
  for (const Case& c : kCases) {
    MediumRawState state;
    for (const Step& step : c.steps) {
      MediumRawKey key = decode_mediumraw_key(state, step.byte);
      EXPECT_EQ(key.valid, step.valid) << c.name;
      if (!step.valid) continue;
      EXPECT_EQ(key.keycode, step.keycode) << c.name;
      EXPECT_EQ(key.release, step.release) << c.name;
    }
    // Every sequence, whether finished or interrupted, leaves the decoder back in the ground
    // phase.
    EXPECT_EQ(state.phase, 0) << c.name;
  }
}

}  // namespace
}  // namespace zox
