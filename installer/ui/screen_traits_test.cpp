/*
 * Checks rules of the screen table over every value from 0 below kScreenCount. Every row has a
 * title, and field screens carry a label, help and text input. Five screens edit a secret field.
 * Diagnostics screens animate and have no stage. The first value past the enumeration reads as the
 * unknown row.
 */
#include "installer/ui/screen_traits.h"

#include <gtest/gtest.h>

namespace zox {
namespace {

TEST(ScreenTraits, EveryFieldScreenIsLabelledAndTakesText) {
  for (size_t i = 0; i < kScreenCount; ++i) {
    const ScreenTraits& traits = screen_traits(static_cast<Screen>(i));
    EXPECT_FALSE(traits.title.empty()) << traits.name;
    if (traits.field == ScreenField::none) {
      EXPECT_TRUE(traits.field_label.empty()) << traits.name;
      continue;
    }
    EXPECT_FALSE(traits.field_label.empty()) << traits.name;
    EXPECT_FALSE(traits.help.empty()) << traits.name;
    // types_text is what keeps "m" from muting, so a field screen without it would lose that
    // letter to the mute key.
    EXPECT_TRUE(traits.types_text) << traits.name << ": an m typed into a field must not mute";
  }
}

TEST(ScreenTraits, FiveSecretFieldsEachOnOneScreen) {
  int secrets = 0;
  for (size_t i = 0; i < kScreenCount; ++i) {
    if (is_secret_field(screen_traits(static_cast<Screen>(i)).field)) ++secrets;
  }
  EXPECT_EQ(secrets, 5);
}

TEST(ScreenTraits, DiagnosticsScreensHaveNoStageAndAnimate) {
  for (size_t i = 0; i < kScreenCount; ++i) {
    auto screen = static_cast<Screen>(i);
    const ScreenTraits& traits = screen_traits(screen);
    // A stage is present exactly on the screens that are not diagnostics screens.
    EXPECT_EQ(traits.stage.has_value(), !is_debug_screen(screen)) << traits.name;
    if (is_debug_screen(screen)) {
      EXPECT_TRUE(traits.animated) << traits.name;
    }
  }
}

TEST(ScreenTraits, ValueOutsideTheEnumerationReadsAsUnknown) {
  const ScreenTraits& traits = screen_traits(static_cast<Screen>(kScreenCount));
  EXPECT_EQ(traits.name, "unknown");
  EXPECT_EQ(traits.field, ScreenField::none);
  EXPECT_FALSE(traits.stage.has_value());
}

}  // namespace
}  // namespace zox
