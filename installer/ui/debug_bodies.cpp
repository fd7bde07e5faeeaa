// The bodies of the offline diagnostics screens. They only read the session:
// the running task may move its stage, cancel byte and result between two
// frames, and each frame shows what it reads.

#include <algorithm>
#include <array>
#include <string_view>

#include "base/error.h"
#include "installer/ui/body_parts.h"
#include "installer/ui/connect_status.h"
#include "installer/ui/debug_texts.h"
#include "installer/ui/fixed_text.h"
#include "installer/ui/list_rows.h"

namespace zox {
namespace {

// Indexed by the session's stage value; stages 0 and 1 share the same text, and
// debug_activity_text shows the last entry for any stage past the end.
constexpr std::array<std::string_view, 8> kStageTexts = {
    "Finding idle root candidates",
    "Finding idle root candidates",
    "Revalidating and protecting selected source",
    "Checking supported LUKS2; unlocking read-only",
    "Reading available offline system evidence",
    "Verifying and saving ZIP to ZOXLOGS",
    "Releasing owned mounts and encryption",
    "Finishing result",
};

// Indexed by the numeric outcome value; debug_outcome_word gives the first word for any value past
// the end.
constexpr std::array<std::string_view, 4> kOutcomeWords = {"not_started", "partial", "collected", "canceled"};

// draw_confirm draws the first four lines muted and the last two in the warning colour, on rows 2
// to 7 of the body.
constexpr std::array<std::string_view, 6> kPrivacyLines = {
    "Read-only, without journal recovery or repairs.",
    "System logs, image/package/policy and boot facts.",
    "Live hardware and USB logs are labeled separately.",
    "No home files, auth state, keys or raw cores.",
    "Logs may contain private data. Review before sharing.",
    "Anyone holding this USB can read the ZIP.",
};

// A relaxed load, because the running task may change the flag between frames; any nonzero value
// counts as available.
bool zoxlogs_available(const DebugSession& session) {
  return session.zoxlogs_available.load(std::memory_order_relaxed) != 0;
}

// Rows relative to the body top: spinner and activity at +2, elapsed seconds at +4, and two fixed
// notes at +7 and +9.
Result<void> draw_activity(CellBuffer& buffer, const CellRect& body, const DebugSession& session,
                           const FrameContext& frame) {
  FixedText<160> line;
  TRY(line.write(spinner_char(frame.frame_counter)));
  TRY(line.write(" "));
  TRY(line.write(debug_activity_text(session)));
  TRY(draw_body_text(buffer, line.text(), body.x, body.y + 2, kPalette.accent_fg, kAttrBold));
  FixedText<160> elapsed;
  TRY(elapsed.write_decimal(frame.elapsed_seconds));
  TRY(elapsed.write("s elapsed - stages, not estimated percentages"));
  TRY(draw_body_text(buffer, elapsed.text(), body.x, body.y + 4, kPalette.muted_fg));
  TRY(draw_body_text(buffer, "Keep the USB connected. No repairs or uploads.", body.x, body.y + 7,
                     kPalette.text_fg));
  return draw_body_text(buffer, "Blocked disk I/O may delay cancellation.", body.x, body.y + 9, kPalette.muted_fg);
}

// Splits the body height into a rows above the list, v rows for the list, and b rows left below it
// for the footer lines at t+v, t+v+1 and t+v+3, where t is the list's first row.
Result<void> draw_select(CellBuffer& buffer, const CellRect& body, const UiModel& model,
                         const DebugSession& session) {
  const uint32_t x = body.x;
  const uint32_t y = body.y;
  const uint32_t a = body_rows_upto(body.height, 4);
  const uint32_t r = body.height - a;
  const uint32_t b = body_rows_upto(r, 4);
  const uint32_t v = r - b;
  const uint32_t t = y + a;
  TRY(draw_body_text(buffer, "Choose one existing root to inspect.", x, y, kPalette.text_fg, kAttrBold));
  TRY(draw_body_text(buffer, "Candidates are unverified; labels are only hints.", x, y + 1, kPalette.muted_fg));
  const uint64_t n = session.candidates.size();
  // With no candidates, a nonzero stored error code is shown by name instead of the none-found
  // text, and a single preselected retry row is drawn.
  if (n == 0) {
    const uint16_t error = session.result.error;
    TRY(draw_body_text(buffer,
                       error != 0 ? error_name(error_from_code(error)) : "No idle supported root candidates found.",
                       x, y + 4, kPalette.warning_fg));
    TRY(draw_list_row(buffer, x, y + 7, body.width, "Retry discovery", /* selected= */ true));
  } else {
    // The window shows at most v of the n candidates around the cursor; each drawn row's screen
    // position is its offset from window.first.
    ListWindow window = list_window(n, std::min<uint64_t>(n, v), model.cursor);
    for (uint64_t row = window.first; row < window.end; ++row) {
      TRY(draw_list_row(buffer, x, t + static_cast<uint32_t>(row - window.first), body.width,
                        session.candidates[row].label, row == model.cursor));
    }
    TRY(draw_more_markers(buffer, x, t + v, window.first, window.end, n));
    // The model line is drawn only for a cursor inside the list, and the hardware bytes pass
    // through printable_model_text first.
    if (model.cursor < n) {
      FixedText<kDebugModelTextLimit> model_text;
      TRY(printable_model_text(model_text, session.candidates[model.cursor].disk.label));
      TRY(draw_body_text(buffer, model_text.text(), x, t + v + 1, kPalette.muted_fg));
    }
  }
  // The demo text comes before the availability check, but the colour follows availability alone,
  // so a demo session without ZOXLOGS shows the demo text in the warning colour.
  const bool available = zoxlogs_available(session);
  std::string_view output = session.is_demo ? "DEMO: fixture disks and output; no hardware access"
                            : available     ? "Output: verified boot USB ZOXLOGS"
                                            : "Output unavailable: cannot verify ZOXLOGS owner";
  return draw_body_text(buffer, output, x, t + v + 3, available ? kPalette.muted_fg : kPalette.warning_fg);
}

Result<void> draw_confirm(CellBuffer& buffer, const CellRect& body, const UiModel& model,
                          const DebugSession& session) {
  const uint32_t x = body.x;
  const uint32_t y = body.y;
  // The label is drawn only when the selected index is still inside the current candidate list.
  if (model.selected_candidate < session.candidates.size()) {
    TRY(draw_body_text(buffer, session.candidates[model.selected_candidate].label, x, y, kPalette.accent_fg,
                       kAttrBold));
  }
  for (size_t i = 0; i < kPrivacyLines.size(); ++i) {
    TRY(draw_body_text(buffer, kPrivacyLines[i], x, y + 2 + static_cast<uint32_t>(i),
                       i < 4 ? kPalette.muted_fg : kPalette.warning_fg));
  }
  TRY(draw_body_text(buffer,
                     zoxlogs_available(session) ? "Save to this boot USB's verified ZOXLOGS."
                                                : "ZOXLOGS unavailable; collection cannot start.",
                     x, y + 9, kPalette.text_fg));
  // Cursor 0 selects Go Back on row 11 and cursor 1 selects the collect row on row 12.
  TRY(draw_list_row(buffer, x, y + 11, body.width, "Go Back", model.cursor == 0));
  return draw_list_row(buffer, x, y + 12, body.width, "Collect diagnostics", model.cursor == 1);
}

Result<void> draw_export_result(CellBuffer& buffer, const CellRect& body, const UiModel& model,
                                const DebugSession& session) {
  const uint32_t x = body.x;
  const uint32_t y = body.y;
  // Copies the result once, so every line of this frame reads the same values even if the task
  // updates the session meanwhile.
  const DebugExportResult result = session.result;
  DebugHeadline headline = debug_result_headline(result);
  TRY(draw_body_text(buffer, headline.text, x, y, headline.success ? kPalette.success_fg : kPalette.warning_fg,
                     kAttrBold));
  // The stored length is clamped to the array size, so a length larger than the array still yields
  // a view inside it.
  const std::string_view zip_name(result.zip_name.data(), std::min<uint64_t>(result.zip_name_len, result.zip_name.size()));
  // The location line appears only with a file name, and its wording is chosen demo first, then
  // saved, then failed.
  if (!zip_name.empty()) {
    TRY(draw_body_text(buffer, zip_name, x, y + 2, kPalette.accent_fg));
    FixedText<160> where;
    if (session.is_demo) {
      TRY(where.write("DEMO result only; no ZIP or disk writes"));
    } else if (result.saved) {
      TRY(where.write("ZOXLOGS / "));
      TRY(where.write_decimal(result.zip_size));
      TRY(where.write(" bytes / CRC and flush checked"));
    } else {
      TRY(where.write("Export failed; a partial/final file may remain"));
    }
    TRY(draw_body_text(buffer, where.text(), x, y + 3, kPalette.muted_fg));
  }
  // "SHA256 " is 7 characters, so the second half starts at x + 7; the 7 + 32 characters of the
  // first line fit the 40-byte buffer.
  if (result.receipt_ok) {
    // The second half starts under the first digit, so the halves line up.
    const std::string_view digest(result.sha256.data(), result.sha256.size());
    FixedText<40> first;
    TRY(first.write("SHA256 "));
    TRY(first.write(digest.substr(0, 32)));
    TRY(draw_body_text(buffer, first.text(), x, y + 4, kPalette.muted_fg));
    TRY(draw_body_text(buffer, digest.substr(32), x + 7, y + 5, kPalette.muted_fg));
  }
  if (result.error != 0) {
    TRY(draw_body_text(buffer, error_name(error_from_code(result.error)), x, y + 6, kPalette.warning_fg));
  }
  FixedText<160> collection;
  TRY(collection.write("Collection: "));
  TRY(collection.write(debug_outcome_word(result.outcome)));
  TRY(collection.write("   Cleanup: "));
  TRY(collection.write(result.cleanup_clean ? "released" : "FAILED"));
  TRY(draw_body_text(buffer, collection.text(), x, y + 7, kPalette.text_fg));
  TRY(draw_body_text(buffer, "Missing/truncated logs do not mean a healthy system.", x, y + 9, kPalette.muted_fg));
  TRY(draw_body_text(buffer, "Keep USB connected. Saved is not safe to unplug.", x, y + 10, kPalette.warning_fg));
  TRY(draw_list_row(buffer, x, y + 11, body.width, "Return to USB menu", model.cursor == 0));
  return draw_list_row(buffer, x, y + 12, body.width, "Find / retry another collection", model.cursor == 1);
}

}  // namespace

std::string_view debug_activity_text(const DebugSession& session) noexcept {
  // The low bit of the cancel value marks a requested cancel, and it overrides whatever stage is
  // stored.
  if (session.cancel.load(std::memory_order_relaxed) & 1) return "Canceling; waiting for readers and cleanup";
  size_t stage = session.stage.load(std::memory_order_relaxed);
  return stage < kStageTexts.size() ? kStageTexts[stage] : kStageTexts.back();
}

std::string_view debug_outcome_word(DebugExportOutcome outcome) noexcept {
  size_t index = static_cast<size_t>(outcome);
  // For example, a value of 7 is past the four words and shows "not_started".
  return index < kOutcomeWords.size() ? kOutcomeWords[index] : kOutcomeWords[0];
}

DebugHeadline debug_result_headline(const DebugExportResult& result) noexcept {
  const bool canceled = result.outcome == DebugExportOutcome::canceled;
  std::string_view text;
  // Checked in priority order: cleanup failure, then cancel, then an unsaved export, then partial
  // evidence. For example, saved and clean with a partial outcome gives "SAVED / PARTIAL EVIDENCE"
  // with success set.
  if (!result.cleanup_clean) {
    text = "CLEANUP FAILED - sources may remain protected";
  } else if (canceled) {
    text = "CANCELED - owned resources released";
  } else if (!result.saved) {
    text = "EXPORT NOT VERIFIED";
  } else if (result.outcome == DebugExportOutcome::partial) {
    text = "SAVED / PARTIAL EVIDENCE";
  } else {
    text = "SAVED - AVAILABLE EVIDENCE";
  }
  // Success only for a saved export that was neither canceled nor left
  // anything behind; every other end is a warning.
  return {text, result.saved && result.cleanup_clean && !canceled};
}

Result<void> printable_model_text(TextWriter& writer, std::string_view model) noexcept {
  // Truncates before the loop, so at most 160 bytes are written; each byte is written on its own,
  // and a writer error stops the loop.
  model = model.substr(0, std::min<size_t>(model.size(), kDebugModelTextLimit));
  for (char byte : model) {
    unsigned char value = static_cast<unsigned char>(byte);
    char shown = value >= 32 && value <= 126 ? byte : '?';
    TRY(writer.write(std::string_view(&shown, 1)));
  }
  return {};
}

Result<void> draw_debug_body(CellBuffer& buffer, const CellRect& body, const UiModel& model,
                             const FrameContext& frame) {
  // With no session attached, the body stays empty instead of failing the frame.
  if (model.debug_session == nullptr) return {};
  const DebugSession& session = *model.debug_session;
  switch (model.screen) {
    case Screen::debug_discover:
    // Discovery and collection share one activity view; it differs only by the stage or cancel
    // text it reads.
    case Screen::debug_progress: return draw_activity(buffer, body, session, frame);
    case Screen::debug_select: return draw_select(buffer, body, model, session);
    case Screen::debug_confirm: return draw_confirm(buffer, body, model, session);
    case Screen::debug_result: return draw_export_result(buffer, body, model, session);
    default: return {};
  }
}

}  // namespace zox
