#pragma once
// The bodies of the screens, one group per file, behind draw_screen_body.
// Each draws into the body rectangle only (the dispatcher holds a scissor of
// that rectangle) and reads the model; only the summary writes to it, to
// keep its scroll inside the document.

#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "installer/ui/layout_tree.h"
#include "installer/ui/screen_bodies.h"
#include "installer/ui/screen_palette.h"
#include "installer/ui/ui_model.h"
#include "tui/render/cell_buffer.h"
#include "tui/render/cell_buffer_draw.h"
#include "tui/render/text_attributes.h"

namespace zox {

// Body text on the panel.
[[nodiscard]] inline Result<void> draw_body_text(CellBuffer& buffer, std::string_view text, uint32_t x,
                                                 uint32_t y, Color fg, TextAttributes attributes = 0) {
  return buffer_draw_text(buffer, text, x, y, fg, kPalette.panel_bg, attributes);
}

// Rows that are a list's header, the rest below them, and the rows of the
// rest kept back for what follows the list: min(total - 1, wanted), never
// below 0.
constexpr uint32_t body_rows_upto(uint32_t total, uint32_t wanted) noexcept {
  return total == 0 ? 0 : (total - 1 < wanted ? total - 1 : wanted);
}

// Setup screens: loading, welcome, network, wifi_network, keyboard,
// timezone, disk, disk_confirm, encryption, boot_default.
[[nodiscard]] Result<BodyCursor> draw_setup_body(CellBuffer& buffer, const CellRect& body, const UiModel& model,
                                                 const FrameContext& frame);

// The keyboard screen while detecting and with its result.
[[nodiscard]] Result<void> draw_keyboard_detection(CellBuffer& buffer, const CellRect& body, const UiModel& model);

// The review of the plan; stores summary_max_scroll and clamps summary_scroll.
[[nodiscard]] Result<void> draw_summary_body(CellBuffer& buffer, const CellRect& body, UiModel& model);

[[nodiscard]] Result<void> draw_progress_body(CellBuffer& buffer, const CellRect& body, const UiModel& model,
                                              const FrameContext& frame);

// complete and failure.
[[nodiscard]] Result<void> draw_result_body(CellBuffer& buffer, const CellRect& body, const UiModel& model);

// The diagnostics screens but debug_unlock.
[[nodiscard]] Result<void> draw_debug_body(CellBuffer& buffer, const CellRect& body, const UiModel& model,
                                           const FrameContext& frame);

}  // namespace zox
