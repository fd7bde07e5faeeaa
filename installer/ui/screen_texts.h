#pragma once
// The per-screen words of the chrome: panel titles, help lines, the labels
// of the text fields, and the six installation stages of the stage line.

#include <cstdint>
#include <optional>
#include <string_view>

#include "installer/ui/ui_model.h"

namespace zox {

// " WELCOME TO ZOX " and the like: one blank on each side, for the panel's
// top border.
std::string_view screen_title(Screen screen) noexcept;

// The line above a text field or a choice list; empty on screens without one.
std::string_view screen_help_text(Screen screen) noexcept;

// The seven screens whose whole panel is one text field.
bool is_text_field_screen(Screen screen) noexcept;

// The field box's title on a text-field screen, empty elsewhere.
std::string_view screen_field_label(Screen screen) noexcept;

inline constexpr uint8_t kInstallStepCount = 6;

struct InstallStep {
  std::string_view wide;    // "01 LIVE"
  std::string_view narrow;  // "LIVE"
};

InstallStep install_step(uint8_t stage) noexcept;

// The stage a screen belongs to; none for the diagnostics screens.
std::optional<uint8_t> screen_stage(Screen screen) noexcept;

}  // namespace zox
