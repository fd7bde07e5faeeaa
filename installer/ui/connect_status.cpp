/*
 * Turns the Wi-Fi check state held in the UI model into one status line. connect_status_text picks
 * the words: a stored failure result takes precedence over the running phase, and with neither the
 * text is empty. draw_wifi_spinner builds the line in a fixed buffer, with a spinner character and
 * a space in front while a connection is pending. It draws the line bold, in the warning colour
 * after a failure and in the accent colour otherwise, and only after a failure adds the retry hint
 * two rows lower. Any failed write or draw returns its error at once through TRY.
 */
#include "installer/ui/connect_status.h"

#include "installer/ui/fixed_text.h"
#include "installer/ui/screen_palette.h"
#include "tui/render/cell_buffer_draw.h"
#include "tui/render/text_attributes.h"

namespace zox {
namespace {

// A phase value outside these cases falls through to the empty text below.
std::string_view phase_text(ConnectPhase phase) {
  switch (phase) {
    case ConnectPhase::association_auth: return "Connecting and authenticating...";
    case ConnectPhase::address_route: return "Checking address and route...";
    case ConnectPhase::dns: return "Checking repository DNS...";
    case ConnectPhase::https: return "Verifying secure Arch repository access...";
  }
  return {};
}

std::string_view failure_text(ConnectValidationStage stage) {
  switch (stage) {
    case ConnectValidationStage::association_auth:
      return "Could not authenticate or associate. Check the password and retry.";
    case ConnectValidationStage::address_route:
      return "Connected to Wi-Fi, but no usable address or route was obtained.";
    case ConnectValidationStage::dns: return "The repository name could not be resolved.";
    case ConnectValidationStage::tls: return "The repository certificate or TLS connection could not be verified.";
    case ConnectValidationStage::https: return "The secure repository connection failed or timed out.";
    case ConnectValidationStage::http_status: return "The repository returned an unexpected HTTP status.";
  }
  return {};
}

}  // namespace

std::string_view connect_status_text(const UiModel& model) noexcept {
  // The result is checked first, so a failure stays on screen even while wifi_status still holds
  // the phase that was running when it failed.
  if (model.connect_result) return failure_text(*model.connect_result);
  if (model.wifi_status) return phase_text(*model.wifi_status);
  return {};
}

// Cycles through the four characters by frame; for example, frame 5 gives 5 % 4 = 1, which is "/".
std::string_view spinner_char(uint64_t frame_counter) noexcept {
  static constexpr std::string_view kSpinner[] = {"|", "/", "-", "\\"};
  return kSpinner[frame_counter % 4];
}

Result<void> draw_wifi_spinner(CellBuffer& buffer, uint32_t x, uint32_t y, const UiModel& model,
                               uint64_t frame_counter) {
  // If spinner, space and status text together overflow the 160 bytes, the write error ends the
  // draw through TRY.
  FixedText<160> line;
  if (model.connect_pending) {
    TRY(line.write(spinner_char(frame_counter)));
    TRY(line.write(" "));
  }
  TRY(line.write(connect_status_text(model)));
  // Failure depends only on whether a result is stored, not on connect_pending, and it picks both
  // the colour and the extra hint row.
  bool failed = model.connect_result.has_value();
  TRY(buffer_draw_text(buffer, line.text(), x, y, failed ? kPalette.warning_fg : kPalette.accent_fg,
                       kPalette.panel_bg, kAttrBold));
  if (!failed) return {};
  return buffer_draw_text(buffer, "Enter retries - Esc chooses another network.", x, y + 2, kPalette.muted_fg,
                          kPalette.panel_bg, 0);
}

}  // namespace zox
