/*
 * Binds the shared terminal library to the centre's modes and size limits: opening and restoring
 * use kCentreTerminalModes, and the window size read back is clamped, never refused.
 */
#include "notifications/centre/centre_terminal.h"

#include <algorithm>

namespace zox {

Result<void> open_notify_terminal(TerminalHandle& terminal) {
  return open_raw_terminal(terminal, kCentreTerminalModes);
}

void restore_notify_terminal(TerminalHandle& terminal) noexcept { console_restore_terminal(terminal); }

// A 0x0 window becomes 1x1; 600x300 becomes 512x256.
TerminalSize clamp_terminal_size(uint32_t columns, uint32_t rows) noexcept {
  return TerminalSize{std::clamp<uint32_t>(columns, 1, kCentreMaxColumns),
                      std::clamp<uint32_t>(rows, 1, kCentreMaxRows)};
}

Result<TerminalSize> notify_ui_terminal_size(const TerminalHandle& terminal) {
  const TerminalSize size = TRY(read_window_size(terminal.fd));
  return clamp_terminal_size(size.columns, size.rows);
}

}  // namespace zox
