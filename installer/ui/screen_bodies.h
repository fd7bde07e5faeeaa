#pragma once
// What the chrome hands to the body of the current screen and gets back.

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "installer/ui/screen_layout.h"
#include "installer/ui/ui_model.h"
#include "tui/render/cell_buffer.h"

namespace zox {

struct FrameContext {
  std::optional<std::string_view> backend_label;  // "DEMO" from the demo engine
  std::string_view sound_state;                   // "Sound: ON" and the like
  uint64_t frame_counter = 0;                     // its low two bits pick the spinner character
  uint64_t elapsed_seconds = 0;                   // since the current screen was entered
};

// Where a body wants the terminal cursor.
struct BodyCursor {
  uint32_t x = 0;
  uint32_t y = 0;
  bool visible = false;
};

// Draws the current screen's body inside the body rectangle, under a scissor
// equal to it. Called for every screen but the seven text-field screens; the
// model is changed only by the summary, which stores its largest scroll.
[[nodiscard]] Result<BodyCursor> draw_screen_body(CellBuffer& buffer, const ScreenGeometry& geometry,
                                                  UiModel& model, const FrameContext& frame);

}  // namespace zox
