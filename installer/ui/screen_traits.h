#pragma once
// What each screen is, in one table: its words, the field it edits, whether
// typed letters are text there, whether it animates, its installation stage
// and its footer hints. The state machine, key input, text fields, chrome and
// main loop all read it instead of listing screens of their own.

#include <cstdint>
#include <optional>
#include <string_view>

#include "installer/ui/ui_model.h"

namespace zox {

// The field a text-field screen edits; none on every other screen.
enum class ScreenField : uint8_t {
  none,
  hostname,
  username,
  wifi_password,
  user_password,
  root_password,
  encryption_passphrase,
  debug_passphrase,
};

// The five fields that hold a password or passphrase.
constexpr bool is_secret_field(ScreenField field) noexcept {
  return field >= ScreenField::wifi_password && field <= ScreenField::debug_passphrase;
}

// The key hints of the footer row: a long form and a short form for the
// screens that also show the sound state, one fixed text on the others.
struct FooterHint {
  std::string_view long_text;
  std::string_view short_text;  // equal to long_text where it is never shortened
  bool shows_sound = true;      // false on the keyboard and diagnostics screens
};

// Where the footer hint comes from: the table's text, or a rule over the
// model for the screens whose hint follows their state.
enum class FooterRule : uint8_t {
  fixed,
  keyboard_state,  // the keyboard screen's menu, list or detection
  disk_scroll,     // which way the disk list scrolls
  failure_kind,    // back to the USB menu or to the review
};

struct ScreenTraits {
  Screen screen;
  std::string_view name;         // the word of the "ui=screen_changed" lines
  std::string_view title;        // the panel's top border, one blank each side
  std::string_view help;         // the line above a field or list; may be empty
  std::string_view field_label;  // the field box's title on a text-field screen
  ScreenField field = ScreenField::none;
  // Typed letters are text here (a field or type-to-find), so "m" does not mute.
  bool types_text = false;
  // The frame counter advances and the screen redraws on every idle timeout.
  bool animated = false;
  std::optional<uint8_t> stage;  // installation stage 0 to 5; none for diagnostics
  FooterRule footer_rule = FooterRule::fixed;
  FooterHint footer;  // the hint itself, or its default under a rule
};

const ScreenTraits& screen_traits(Screen screen) noexcept;

// Whether the whole panel is one text field.
inline bool is_text_field_screen(Screen screen) noexcept {
  return screen_traits(screen).field != ScreenField::none;
}

}  // namespace zox
