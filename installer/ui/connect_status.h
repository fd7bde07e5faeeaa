#pragma once
// The Wi-Fi connection check as the screens show it: what the running check
// is doing, or why the last one failed, with a spinner while it runs.

#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "installer/ui/ui_model.h"
#include "tui/render/cell_buffer.h"

namespace zox {

// The failed stage when a result is present, else the running phase, else
// the empty text.
std::string_view connect_status_text(const UiModel& model) noexcept;

// The status line at (x, y), led by a spinner character while a connection
// is pending; after a failure also the way on, two rows below.
[[nodiscard]] Result<void> draw_wifi_spinner(CellBuffer& buffer, uint32_t x, uint32_t y, const UiModel& model,
                                             uint64_t frame_counter);

// The spinner character for a frame: | / - \ in turn.
std::string_view spinner_char(uint64_t frame_counter) noexcept;

}  // namespace zox
