#pragma once
// The thirteen colours of the installer's screens. Every colour the chrome,
// the bodies and the row helpers draw with is one of these, so the screens
// read as one product whatever the terminal's own palette.

#include "tui/render/color.h"

namespace zox {

struct ScreenPalette {
  Color backdrop;      // whole-frame clear colour
  Color panel_bg;      // panel fill, default text background
  Color band_bg;       // stage line, footer, scroll-bar track, time panel
  Color field_bg;      // text-field fill, filter row, key box
  Color selection_bg;  // selected row, button
  Color frame_fg;      // panel border, separator rule, progress track
  Color text_fg;       // primary text
  Color muted_fg;      // secondary text, key hints
  Color accent_fg;     // header bar, stage line, headings, progress fill
  Color highlight_fg;  // panel titles, selection bar, markers, backend label
  Color warning_fg;    // warnings, empty required field
  Color success_fg;    // "[READY]", saved diagnostics result
  Color ink_fg;        // text on accent or highlight bars
};

inline constexpr ScreenPalette kPalette{
    .backdrop = color_rgba(8, 8, 14),
    .panel_bg = color_rgba(17, 16, 24),
    .band_bg = color_rgba(23, 21, 34),
    .field_bg = color_rgba(33, 29, 44),
    .selection_bg = color_rgba(14, 89, 101),
    .frame_fg = color_rgba(83, 85, 201),
    .text_fg = color_rgba(245, 236, 216),
    .muted_fg = color_rgba(183, 171, 154),
    .accent_fg = color_rgba(37, 217, 232),
    .highlight_fg = color_rgba(255, 42, 138),
    .warning_fg = color_rgba(255, 213, 26),
    .success_fg = color_rgba(43, 229, 102),
    .ink_fg = color_rgba(7, 16, 20),
};

}  // namespace zox
