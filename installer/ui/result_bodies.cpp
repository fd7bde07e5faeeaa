// The two ends of an installation: the completion screen, and the failure
// screen, which offers a retry of the boot setup alone when the root was
// installed and only the boot setup failed.

#include <string_view>

#include "installer/ui/body_parts.h"
#include "installer/ui/list_rows.h"
#include "installer/ui/text_views.h"

namespace zox {
namespace {

// Gives each listed failure reason its own headline. operation_failed, and any value the switch
// does not list, fall through to the generic text.
std::string_view failure_headline(FailureReason reason) {
  switch (reason) {
    case FailureReason::validation_changed:
      return "Target or boot order changed. Review again; no alternate area was selected.";
    case FailureReason::connectivity_lost: return "Internet validation failed before target changes began.";
    case FailureReason::operation_failed: break;
  }
  return "Installation could not continue.";
}

// Layout of the completion body: a bold headline at y, two notes at y + 3 and y + 5, and a
// 24-column bracket mark at y + 8.
Result<void> draw_complete(CellBuffer& buffer, const CellRect& body) {
  const uint32_t x = body.x;
  const uint32_t y = body.y;
  TRY(draw_body_text(buffer, "Installation completed successfully.", x, y, kPalette.text_fg, kAttrBold));
  TRY(draw_body_text(buffer, "Keep USB connected until the removal prompt.", x, y + 3, kPalette.accent_fg));
  TRY(draw_body_text(buffer, "USB installs show the prompt during restart.", x, y + 5, kPalette.muted_fg));
  return draw_bracket_mark(buffer, x, y + 8, 24, "Restart Now");
}

// The root is in place; only the boot setup can be retried, and only when
// the backend said it is safe.
Result<void> draw_retry_menu(CellBuffer& buffer, const CellRect& body, const UiModel& model) {
  // The headline, the boot-files line, the two warnings and the first menu row are drawn in every
  // case. Only the lines after the first menu row depend on retry_possible.
  const uint32_t x = body.x;
  const uint32_t y = body.y;
  TRY(draw_body_text(buffer, "Root installed; boot setup is incomplete.", x, y, kPalette.warning_fg, kAttrBold));
  // retry_boot_files_ready decides which part of the boot setup the second line calls incomplete.
  TRY(draw_body_text(buffer,
                     model.retry_boot_files_ready ? "Boot files verified; firmware registration incomplete."
                                                  : "Zox-owned boot files are not yet verified.",
                     x, y + 2, kPalette.text_fg));
  TRY(draw_body_text(buffer, "Do not reinstall or remove the USB yet.", x, y + 4, kPalette.warning_fg));
  TRY(draw_body_text(buffer, "Check ZOXLOGS and correct the reported cause first.", x, y + 5, kPalette.muted_fg));
  // Row 0 is always "Open live system", and cursor 0 selects it. Cursor 1 shows as selected only
  // when the retry row below is drawn.
  TRY(draw_list_row(buffer, x, y + 8, body.width, "Open live system", model.cursor == 0));
  // Without a possible retry, the second row is left out and the explanation moves up to y + 10,
  // so row y + 9 stays empty.
  if (model.retry_possible) {
    TRY(draw_list_row(buffer, x, y + 9, body.width, "Retry only Zox boot setup", model.cursor == 1));
    return draw_body_text(buffer, "No repartitioning, root copy or account replay.", x, y + 11, kPalette.muted_fg);
  }
  return draw_body_text(buffer, "No safe same-attempt retry is available for this failure.", x, y + 10,
                        kPalette.muted_fg);
}

Result<void> draw_failure(CellBuffer& buffer, const CellRect& body, const UiModel& model) {
  // A known retry status replaces the whole failure body with the retry menu, whatever the failure
  // reason.
  if (model.retry_status_known) return draw_retry_menu(buffer, body, model);
  const uint32_t x = body.x;
  const uint32_t y = body.y;
  // worker_start_failed takes precedence over any failure_reason. With neither set, the generic
  // headline shows.
  std::string_view headline = model.worker_start_failed ? "System discovery could not continue."
                              : model.failure_reason    ? failure_headline(*model.failure_reason)
                                                        : "Installation could not continue.";
  // The headline wraps within two rows of the body's width, so the advice line at y + 3 never
  // overlaps it.
  TRY(draw_wrapped_text(buffer, CellRect{x, y, body.width, 2}, headline, kPalette.warning_fg));
  TRY(draw_body_text(buffer,
                     model.worker_start_failed ? "Open the live system and check ZOXLOGS on this USB."
                                               : "Review your settings or check ZOXLOGS on this USB.",
                     x, y + 3, kPalette.muted_fg));
  // The mark follows the same choice as the headline: a failed worker start leads back to the USB
  // menu, anything else to disk selection.
  return draw_bracket_mark(buffer, x, y + 7, 26,
                           model.worker_start_failed ? "Return to USB Menu" : "Return to Disk Selection");
}

}  // namespace

// Only Screen::complete draws the completion body. Every other screen that reaches here gets the
// failure body.
Result<void> draw_result_body(CellBuffer& buffer, const CellRect& body, const UiModel& model) {
  if (model.screen == Screen::complete) return draw_complete(buffer, body);
  return draw_failure(buffer, body, model);
}

}  // namespace zox
