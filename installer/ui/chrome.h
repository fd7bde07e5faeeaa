#pragma once
// The frame every screen of the installer shares: the layout for the
// terminal's size, the header with the backend's label, the stage line, the
// panel with its title, the whole of the text-field screens, the footer with
// key hints and the sound state, and the terminal cursor. The body of every
// other screen is drawn by draw_screen_body inside the panel.

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "installer/ui/audio_control.h"
#include "installer/ui/layout_tree.h"
#include "installer/ui/progress_log_line.h"
#include "installer/ui/screen_layout.h"
#include "installer/ui/ui_model.h"
#include "tui/render/cell_buffer.h"
#include "tui/render/renderer.h"

namespace zox {

struct ChromeFrame {
  uint32_t width = 0;   // terminal columns
  uint32_t height = 0;  // terminal rows
  uint64_t frame_counter = 0;
  uint64_t screen_entry_ns = 0;  // monotonic time the current screen was entered
  std::optional<std::string_view> backend_label;
  AudioState audio_state = AudioState::unavailable;
  // What the loop last logged on this visit of the progress screen; null
  // writes no progress line.
  ProgressLogMemory* progress_log = nullptr;
};

// "Sound: ON", "Sound: MUTED" or "Sound: UNAVAILABLE".
std::string_view sound_state_text(AudioState state) noexcept;

// Draws the whole frame into `next` and sets `cursor` for it: visible as a
// blinking bar where the field or the body asked for one inside the screen,
// hidden otherwise. An error of any drawing step ends the frame.
[[nodiscard]] Result<void> draw_chrome(CellBuffer& next, UiModel& model, LayoutTree& tree, const ChromeFrame& frame,
                                       CursorRequest& cursor);

}  // namespace zox
