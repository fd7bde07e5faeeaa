/*
 * Drives the text fields through handle_key on a UiModel, the way key presses arrive. After each
 * script it checks the field's text, the model's text cursor and that every storage byte behind
 * the text is zero. Tables cover multi-byte characters, the capacity edges of the host name and
 * the secret fields, and byte sequences that must be refused. Other tests follow the debug
 * passphrase overflow, a refused diagnostics start, password visibility and time-zone type-to-find
 * over a fixed list.
 */
#include "installer/ui/text_fields.h"

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "installer/ui/screen_state.h"
#include "tests/fakes/scripted_backend.h"

namespace zox {
namespace {

// Applies a short script of edits to a field: "+x" inserts x at the cursor,
// "<" and ">" move the cursor, "-" deletes before it.
struct EditCase {
  Screen screen;
  // Inserted straight into the field before the steps run, bypassing the one-character rule.
  std::string prefill;
  std::vector<std::string> steps;
  std::string expect;
  // The expected text cursor, where nullopt means at the end.
  std::optional<uint8_t> cursor;
};

// Any step other than "<", ">" or "-" is typed text with its leading "+" dropped.
void run_steps(UiModel& model, const std::vector<std::string>& steps) {
  for (const std::string& step : steps) {
    if (step == "<") {
      handle_key(model, KeyEvent::of(KeyKind::left));
    } else if (step == ">") {
      handle_key(model, KeyEvent::of(KeyKind::right));
    } else if (step == "-") {
      handle_key(model, KeyEvent::of(KeyKind::backspace));
    } else {
      handle_key(model, KeyEvent::typed(step.substr(1)));
    }
  }
}

void expect_zero_tail(TextField field) {
  std::span<const uint8_t> storage = field.storage();
  for (size_t i = field.length(); i < storage.size(); ++i) ASSERT_EQ(storage[i], 0) << "byte " << i;
}

// For example, "+a" and "+b" give "ab" with no cursor, "<" sets the cursor to 1, and "+X" gives
// "aXb" with the cursor at 2. Backspace with the cursor at 0 deletes nothing and leaves the cursor
// at 0.
TEST(TextFields, EditingTable) {
  const std::string e_acute = "\xc3\xa9";        // 2 bytes
  const std::string euro = "\xe2\x82\xac";        // 3 bytes
  const std::string smile = "\xf0\x9f\x98\x80";   // 4 bytes
  const std::string full_host(64, 'h');
  // The secret cases show a 128-byte capacity: 126 bytes plus a 2-byte character fit, but plus a
  // 3-byte one do not.
  const std::string almost_secret(126, 's');
  const std::vector<EditCase> cases = {
      {Screen::hostname, "", {"+a", "+b", "+c"}, "abc", std::nullopt},
      {Screen::hostname, "", {"+a", "+b", "<", "+X"}, "aXb", 2},
      {Screen::hostname, "", {"+a", "+b", "<", "+X", ">"}, "aXb", std::nullopt},
      {Screen::hostname, "", {"+a", "+b", "<", ">", "-"}, "a", std::nullopt},
      {Screen::hostname, "", {"+a", "+" + e_acute, "-"}, "a", std::nullopt},
      {Screen::hostname, "", {"+" + e_acute, "+" + euro, "<", "<", "-"}, e_acute + euro, 0},
      {Screen::hostname, "", {"+" + e_acute, "+" + euro, "<", "-"}, euro, 0},
      {Screen::hostname, "", {"+" + euro, "+" + smile, "<", "+z"}, euro + "z" + smile, 4},
      {Screen::hostname, "", {"<", "<", "-"}, "", std::nullopt},
      // A sixty-fifth byte in a host name is ignored; so is a character whose
      // bytes do not all fit, at the end or in the middle.
      {Screen::hostname, full_host, {"+x"}, full_host, std::nullopt},
      {Screen::hostname, full_host.substr(0, 63), {"+" + e_acute}, full_host.substr(0, 63), std::nullopt},
      {Screen::hostname, full_host.substr(0, 63), {"<", "+" + e_acute}, full_host.substr(0, 63), 62},
      {Screen::hostname, full_host.substr(0, 63), {"+x"}, full_host.substr(0, 63) + "x", std::nullopt},
      {Screen::user_password, almost_secret, {"+" + e_acute}, almost_secret + e_acute, std::nullopt},
      {Screen::user_password, almost_secret, {"+" + euro}, almost_secret, std::nullopt},
      {Screen::root_password, "", {"+" + smile, "+" + smile, "<", "<", ">"}, smile + smile, 4},
      // Bytes that are not one whole character never enter a field.
      {Screen::hostname, "", {"+\x80", "+\xc3", "+ab"}, "", std::nullopt},
      // Screens without a field ignore typing.
      {Screen::disk, "", {"+a", "<", "-"}, "", std::nullopt},
  };
  for (const EditCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << screen_name(c.screen) << " " << c.prefill.size() << " "
                                      << ::testing::PrintToString(c.steps));
    UiModel model;
    model.screen = c.screen;
    // The host name is emptied first so that every case starts from an empty hostname field.
    short_edit_buffer_clear(model.hostname);
    if (std::optional<TextField> field = active_text_field(model)) {
      ASSERT_TRUE(field->insert(0, c.prefill));
    }
    run_steps(model, c.steps);
    std::optional<TextField> field = active_text_field(model);
    // A screen without a field can only be paired with an empty expectation.
    if (!field) {
      EXPECT_EQ(c.expect, "");
      continue;
    }
    EXPECT_EQ(field->view(), c.expect);
    EXPECT_EQ(model.text_cursor, c.cursor);
    expect_zero_tail(*field);
  }
}

TEST(TextFields, Utf8CharacterCheck) {
  struct Case {
    std::string text;
    bool one;
  };
  // Each false row breaks one of the checks in is_one_utf8_character, and each true row is one
  // whole character of 1 to 4 bytes.
  const Case cases[] = {
      {"a", true},           {"\xc3\xa9", true},         {"\xe2\x82\xac", true}, {"\xf0\x9f\x98\x80", true},
      {"", false},           {"ab", false},              {"\xc0\xaf", false},    {"\xe0\x80\xaf", false},
      {"\xed\xa0\x80", false}, {"\xf4\x90\x80\x80", false}, {"\xc3", false},     {"\x80", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_one_utf8_character(c.text), c.one) << ::testing::PrintToString(c.text);
}

TEST(TextFields, DebugPassphraseOverflowWipesAndBlocksUntilBackspace) {
  UiModel model;
  model.screen = Screen::debug_unlock;
  // 127 bytes leave one byte free, so the 2-byte character that follows cannot fit.
  for (int i = 0; i < 127; ++i) handle_key(model, KeyEvent::typed("p"));
  EXPECT_EQ(model.debug_passphrase.size(), 127u);
  handle_key(model, KeyEvent::typed("\xc3\xa9"));
  // The overflow wipes the passphrase and sets a flag. While the flag is set, typing and Enter are
  // ignored, and the next backspace clears it.
  EXPECT_TRUE(model.debug_passphrase_overflow);
  EXPECT_TRUE(model.debug_passphrase.wiped());
  handle_key(model, KeyEvent::typed("q"));
  EXPECT_TRUE(model.debug_passphrase.wiped());
  handle_key(model, KeyEvent::of(KeyKind::enter));
  EXPECT_EQ(model.screen, Screen::debug_unlock);
  handle_key(model, KeyEvent::of(KeyKind::backspace));
  EXPECT_FALSE(model.debug_passphrase_overflow);
  handle_key(model, KeyEvent::typed("q"));
  EXPECT_EQ(model.debug_passphrase.view(), "q");
}

TEST(TextFields, RefusedDiagnosticsStartLeavesNoCursorPastTheEnd) {
  UiModel model;  // no diagnostics session: the start is refused
  model.screen = Screen::debug_unlock;
  handle_key(model, KeyEvent::typed("a"));
  handle_key(model, KeyEvent::typed("b"));
  handle_key(model, KeyEvent::of(KeyKind::left));
  // The cursor is inside the text before Enter, so the check below shows that wiping does not
  // leave an offset past the now empty passphrase.
  ASSERT_EQ(model.text_cursor, 1);
  handle_key(model, KeyEvent::of(KeyKind::enter));
  EXPECT_EQ(model.screen, Screen::debug_unlock);
  EXPECT_TRUE(model.debug_passphrase.wiped());
  EXPECT_FALSE(model.text_cursor.has_value());
}

TEST(TextFields, PasswordVisibility) {
  UiModel model;
  model.screen = Screen::user_password;
  handle_key(model, KeyEvent::typed("x"));
  handle_key(model, KeyEvent::of(KeyKind::toggle_password));
  EXPECT_TRUE(model.password_visible);
  handle_key(model, KeyEvent::of(KeyKind::backspace));
  // Visibility is dropped when the secret becomes empty, and also on focus loss. Toggling does
  // nothing on a screen that has no secret field.
  EXPECT_FALSE(model.password_visible) << "an emptied secret hides the text again";
  handle_key(model, KeyEvent::of(KeyKind::toggle_password));
  handle_key(model, KeyEvent::of(KeyKind::focus_lost));
  EXPECT_FALSE(model.password_visible);
  model.screen = Screen::hostname;
  handle_key(model, KeyEvent::of(KeyKind::toggle_password));
  EXPECT_FALSE(model.password_visible) << "no secret field here";
}

// The order of the rows sets the expected cursors below, and only the names are searched.
constexpr std::array<TimezoneEntry, 7> kZones = {{
    {"America/Argentina/Salta", "", "", "", "-03:00", "-03", 0},
    {"Atlantic/Azores", "", "", "", "+00:00", "+00", 0},
    {"Etc/UTC", "", "", "", "+00:00", "UTC", 0},
    {"Europe/Amsterdam", "", "", "", "+01:00", "CET", 0},
    {"Europe/Berlin", "", "", "", "+01:00", "CET", 0},
    {"Asia/Tokyo", "", "", "", "+09:00", "JST", 0},
    {"Australia/Sydney", "", "", "", "+10:00", "AEST", 0},
}};

TEST(TypeToFind, Table) {
  struct Case {
    uint64_t start_cursor;
    std::vector<std::string> keys;  // "-" is backspace
    uint64_t cursor;
    std::string find;
  };
  // For example, "a" from 0 matches America at 0. "A" is a repeat, so the search starts again at 1
  // and finds Atlantic. "a" then starts at 2 and finds Asia at 5. For "UTC" from 3, "U" keeps
  // Europe/Amsterdam, but "UT" is not in that row, so the search starts at row 0 and its second
  // pass finds Etc/UTC at 2.
  const Case cases[] = {
      {0, {"a"}, 0, "a"},
      // Typing "a" twice jumps to the second zone that begins with "a".
      {0, {"a", "a"}, 1, "a"},
      {0, {"a", "A", "a"}, 5, "a"},
      {5, {"a", "a", "a"}, 0, "a"},
      {0, {"e", "u", "r", "o", "p", "e", "/", "b"}, 4, "europe/b"},
      // No row begins with the text: the second pass takes one containing it.
      {0, {"b", "e", "r", "l"}, 4, "berl"},
      {0, {"t", "o", "k"}, 5, "tok"},
      {0, {"z", "z", "z"}, 1, "z"},
      // No match anywhere leaves the cursor.
      {2, {"q", "x"}, 2, "qx"},
      // A fresh search keeps a cursor whose row already contains the text.
      {4, {"e"}, 4, "e"},
      {3, {"U", "T", "C"}, 2, "UTC"},
      {0, {"b", "e", "-"}, 4, "b"},
      {0, {"x", "-", "-"}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.keys));
    fakes::ScriptedBackend backend;
    backend.snapshot.timezones.entries = kZones;
    UiModel model{fakes::scripted_backend_interface(backend), nullptr};
    model.screen = Screen::timezone;
    model.cursor = c.start_cursor;
    for (const std::string& key : c.keys) {
      handle_key(model, key == "-" ? KeyEvent::of(KeyKind::backspace) : KeyEvent::typed(key));
    }
    EXPECT_EQ(model.cursor, c.cursor);
    EXPECT_EQ(model.find_text.view(), c.find);
  }
}

TEST(TypeToFind, EmptyListAndFindTextCapacity) {
  UiModel model;
  model.screen = Screen::timezone;
  handle_key(model, KeyEvent::typed("a"));
  // With no time zones, the search returns before moving the cursor.
  EXPECT_EQ(model.cursor, 0u);
  // After "a", each "b" is not a repeat and is appended. Once the find text is full, further
  // characters are refused whole.
  for (int i = 0; i < 80; ++i) handle_key(model, KeyEvent::typed("b"));
  EXPECT_EQ(model.find_text.length, kShortEditBufferCapacity);
}

}  // namespace
}  // namespace zox
