#pragma once
// The key hints of the footer row: the screen's own from its traits, or the
// one its rule picks from the model.

#include <string_view>

#include "installer/ui/screen_layout.h"
#include "installer/ui/screen_traits.h"
#include "installer/ui/ui_model.h"

namespace zox {

FooterHint footer_hint(const ScreenGeometry& geometry, const UiModel& model) noexcept;

// The disk screen's hint, which says which way its list scrolls; it uses the
// same window as the list itself.
std::string_view key_hint_text(const ScreenGeometry& geometry, const UiModel& model, bool short_form) noexcept;

}  // namespace zox
