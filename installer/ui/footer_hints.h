#pragma once
// The key hints of the footer row: a long form and a short form for the
// screens that also show the sound state, one fixed text for the keyboard
// and diagnostics screens.

#include <string_view>

#include "installer/ui/screen_layout.h"
#include "installer/ui/ui_model.h"

namespace zox {

struct FooterHint {
  std::string_view long_text;
  std::string_view short_text;  // equal to long_text where it is never shortened
  bool shows_sound = true;      // false on the keyboard and diagnostics screens
};

FooterHint footer_hint(const ScreenGeometry& geometry, const UiModel& model) noexcept;

// The disk screen's hint, which says which way its list scrolls; it uses the
// same window as the list itself.
std::string_view key_hint_text(const ScreenGeometry& geometry, const UiModel& model, bool short_form) noexcept;

}  // namespace zox
