/*
 * Draws every frame of the installer into a cell buffer: it clears the buffer, lays out the tree
 * for the terminal size, then draws the logo, the header, the stage line, the screen's panel and
 * body, and the footer. compute_screen_layout must run first, because every drawing step reads
 * rectangles from the tree it fills. Text-field screens are drawn whole by draw_text_field_screen,
 * while all other screens get a panel frame and draw_screen_body. Either path returns a caret that
 * request_cursor turns into the terminal cursor. Any step that fails ends the frame through TRY,
 * and ScopedScissor limits drawing to the panel or the field line.
 */
#include "installer/ui/chrome.h"

#include <algorithm>

#include "base/clock.h"
#include "installer/ui/connect_status.h"
#include "installer/ui/fixed_text.h"
#include "installer/ui/footer_hints.h"
#include "installer/ui/logo.h"
#include "installer/ui/scoped_scissor.h"
#include "installer/ui/screen_bodies.h"
#include "installer/ui/screen_palette.h"
#include "installer/ui/screen_texts.h"
#include "installer/ui/screen_traits.h"
#include "installer/ui/text_fields.h"
#include "installer/ui/text_views.h"
#include "tui/render/cell_buffer_draw.h"
#include "tui/render/text_attributes.h"

namespace zox {
namespace {

// Below 84 columns the stage line uses the narrow "N of 6" form.
constexpr uint32_t kBreadcrumbWidth = 84;  // from here on the stage line shows all six stages
// The same mask is drawn whatever the typed length, so the length of the secret does not show.
constexpr std::string_view kMask = "******  [MASKED]";

// The byte count is used as the column count.
uint32_t text_length(std::string_view text) { return static_cast<uint32_t>(text.size()); }

Result<void> draw_header(CellBuffer& buffer, const UiModel& model, const ChromeFrame& frame) {
  buffer_fill_rect(buffer, 0, 0, frame.width, 1, kPalette.accent_fg);
  TRY(buffer_draw_text(buffer, " ZOX // INSTALLER", 0, 0, kPalette.ink_fg, kPalette.accent_fg, kAttrBold));
  // Without a backend label, the header shows only the title.
  if (!frame.backend_label) return {};
  // The demo stands in for typed detection answers with its own fixtures.
  bool fixtures = model.screen == Screen::keyboard && model.keyboard_source == KeyboardSource::typed_characters;
  FixedText<32> label;
  TRY(label.write(" ["));
  TRY(label.write(fixtures ? "DEMO FIXTURES" : *frame.backend_label));
  TRY(label.write("] "));
  uint32_t length = text_length(label.text());
  // The label is right-aligned. For example, " [DEMO FIXTURES] " is 17 columns, so on an 80-column
  // terminal it starts at column 63; a label wider than the terminal starts at 0.
  uint32_t x = length > frame.width ? 0 : frame.width - length;
  buffer_fill_rect(buffer, x, 0, length, 1, kPalette.highlight_fg);
  return buffer_draw_text(buffer, label.text(), x, 0, kPalette.ink_fg, kPalette.highlight_fg, kAttrBold);
}

Result<void> draw_stage_line(CellBuffer& buffer, Screen screen, uint32_t width) {
  buffer_fill_rect(buffer, 0, 1, width, 1, kPalette.band_bg);
  std::optional<uint8_t> stage = screen_traits(screen).stage;
  // Screens with no stage get the offline debug banner instead of the stage line.
  if (!stage) {
    return buffer_draw_text(buffer, " OFFLINE DEBUG - READ WITHOUT REPAIRS", 0, 1, kPalette.accent_fg,
                            kPalette.band_bg, kAttrBold);
  }
  if (width < kBreadcrumbWidth) {
    FixedText<32> line;
    TRY(line.write(" "));
    // Stages count from 0, so stage 2 is shown as " 3 of 6 - " followed by its narrow name.
    TRY(line.write_decimal(*stage + 1u));
    TRY(line.write(" of 6 - "));
    TRY(line.write(install_step(*stage).narrow));
    return buffer_draw_text(buffer, line.text(), 0, 1, kPalette.accent_fg, kPalette.band_bg, kAttrBold);
  }
  uint32_t column = 1;
  // Each step takes length + 3 columns. For a 5-column step at column 1, the current step fills
  // columns 1 to 7 with ">" at column 1, and the next step starts at column 9.
  for (uint8_t k = 0; k < kInstallStepCount; ++k) {
    std::string_view text = install_step(k).wide;
    uint32_t length = text_length(text);
    if (k == *stage) {
      buffer_fill_rect(buffer, column, 1, length + 2, 1, kPalette.accent_fg);
      TRY(buffer_draw_text(buffer, ">", column, 1, kPalette.ink_fg, kPalette.accent_fg, kAttrBold));
      TRY(buffer_draw_text(buffer, text, column + 1, 1, kPalette.ink_fg, kPalette.accent_fg, kAttrBold));
    } else {
      // Steps before the current one are drawn in the accent colour, and later steps are muted.
      Color fg = k < *stage ? kPalette.accent_fg : kPalette.muted_fg;
      TRY(buffer_draw_text(buffer, text, column + 1, 1, fg, kPalette.band_bg, 0));
    }
    column += length + 3;
  }
  return {};
}

Result<void> draw_panel_frame(CellBuffer& buffer, const CellRect& panel, Screen screen) {
  return buffer_draw_box(buffer, panel.x, panel.y, panel.width, panel.height, kPalette.frame_fg, kPalette.panel_bg,
                         kPalette.highlight_fg, screen_traits(screen).title, std::nullopt, TitleAlignment::left,
                         buffer_current_opacity(buffer));
}

std::string_view field_hint(const UiModel& model, bool secret) {
  // The hints are chosen in a fixed order: username validation, then passphrase overflow, then a
  // plain field, then the connecting state, then the show/hide toggle.
  if (model.screen == Screen::username && model.validation_reason) {
    if (*model.validation_reason == ValidationReason::missing_username) return "Username is required";
    if (*model.validation_reason == ValidationReason::invalid_username) return "Use lowercase letters, digits, _ or -";
  }
  if (model.screen == Screen::debug_unlock && model.debug_passphrase_overflow) {
    return "Too long (128 bytes). Backspace clears; re-enter.";
  }
  if (!secret) return "Enter continues - Backspace edits";
  if (model.connect_pending) return "Hidden while connecting";
  return model.password_visible ? "Ctrl+P Hide password" : "Ctrl+P Show password";
}

Result<BodyCursor> draw_text_field_screen(CellBuffer& buffer, UiModel& model, const LayoutTree& tree,
                                                    const ScreenGeometry& geometry, uint64_t frame_counter) {
  const CellRect& panel = geometry.panel;
  // These rectangles come from the tree that compute_screen_layout has just filled in draw_chrome.
  CellRect help = yoga_absolute_position(*tree.help_row);
  CellRect field = yoga_absolute_position(*tree.field_box);
  CellRect status = yoga_absolute_position(*tree.status_box);
  CellRect connect = yoga_absolute_position(*tree.connect_box);

  TRY(draw_panel_frame(buffer, panel, model.screen));
  ScopedScissor panel_clip(buffer);
  // The clip covers the panel's inner rows without its top and bottom border; a panel under 2 rows
  // clips to 0 rows.
  TRY(panel_clip.push(help.x, panel.y + 1, help.width, panel.height >= 2 ? panel.height - 2 : 0));
  TRY(buffer_draw_text(buffer, screen_traits(model.screen).help, help.x, help.y, kPalette.muted_fg, kPalette.panel_bg, 0));

  std::optional<TextField> active = active_text_field(model);
  std::string_view text = active ? active->view() : std::string_view{};
  bool secret = screen_secret_field(model) != nullptr;
  bool empty = text.empty();
  bool masked = secret && !model.password_visible;
  // A masked empty field shows nothing so that the placeholder is drawn; a masked field with text
  // shows kMask; otherwise the real text is shown.
  std::string_view shown = masked ? (empty ? std::string_view{} : kMask) : text;
  std::optional<std::string_view> bottom_title;
  if (secret) bottom_title = model.password_visible ? " SHOWN " : " MASKED ";
  TRY(buffer_draw_box(buffer, field.x, field.y, field.width, field.height,
                      empty ? kPalette.warning_fg : kPalette.accent_fg, kPalette.field_bg, kPalette.accent_fg,
                      screen_traits(model.screen).field_label, bottom_title, TitleAlignment::right,
                      buffer_current_opacity(buffer)));

  // The inner line is inset 2 columns on each side; a field under 4 columns wide gets 0 width.
  CellRect inner{field.x + 2, field.y + 1, field.width >= 4 ? field.width - 4 : 0, 1};
  // The caret starts at the inner line's origin, which is where it stays for an empty field. It
  // shows only when the field is at least 5 wide and no connection is pending.
  BodyCursor caret{inner.x, inner.y, /* visible= */ field.width >= 5 && !model.connect_pending};
  {
    ScopedScissor line_clip(buffer);
    TRY(line_clip.push(inner.x, inner.y, inner.width, 1));
    if (!empty) {
      // A masked field gets no insertion point, so the caret position inside the secret is not
      // drawn; draw_text_view returns where the caret lands.
      std::optional<uint8_t> insertion = masked ? std::nullopt : model.text_cursor;
      TextViewCursor at = TRY(draw_text_view(buffer, inner, shown, insertion));
      caret.x = at.x;
      caret.y = at.y;
    }
  }

  if (!empty) {
    TRY(buffer_draw_text(buffer, "[READY]", status.x, status.y, kPalette.success_fg, kPalette.panel_bg, kAttrBold));
  } else {
    // The placeholder is drawn after the line clip's scope has ended, so only the panel clip
    // bounds it.
    TRY(buffer_draw_text(buffer, "Type a value...", inner.x, inner.y, kPalette.muted_fg, kPalette.field_bg,
                         kAttrItalic));
    TRY(buffer_draw_text(buffer, "[REQUIRED]", status.x, status.y, kPalette.warning_fg, kPalette.panel_bg,
                         kAttrBold));
  }
  TRY(buffer_draw_text(buffer, field_hint(model, secret), status.x, status.y + 1, kPalette.muted_fg,
                       kPalette.panel_bg, 0));
  // The spinner appears only on the Wi-Fi password screen, while connecting or once a result
  // exists.
  if (model.screen == Screen::wifi_password && (model.connect_pending || model.connect_result)) {
    TRY(draw_wifi_spinner(buffer, connect.x, connect.y, model, frame_counter));
  }
  panel_clip.pop();
  return caret;
}

Result<void> draw_footer(CellBuffer& buffer, const ScreenGeometry& geometry, const UiModel& model,
                         std::string_view sound) {
  uint32_t width = geometry.width;
  // With no rows there is no footer row to draw.
  if (geometry.height == 0) return {};
  uint32_t row = geometry.height - 1;
  buffer_fill_rect(buffer, 0, row, width, 1, kPalette.band_bg);
  FooterHint hint = footer_hint(geometry, model);
  if (!hint.shows_sound) return buffer_draw_text(buffer, hint.long_text, 1, row, kPalette.muted_fg, kPalette.band_bg, 0);

  // For example, on an 80-column terminal with "Sound: MUTED" (12 columns), n is 12 and area is
  // 65. The long hint is used only if it fits in 65 columns, and the sound text starts at 67,
  // leaving the last column empty.
  uint32_t n = std::min(text_length(sound), width >= 2 ? width - 2 : 0);
  uint32_t area = width >= n + 3 ? width - n - 3 : 0;
  {
    ScopedScissor clip(buffer);
    TRY(clip.push(1, row, area, 1));
    std::string_view text = hint.long_text.size() > area ? hint.short_text : hint.long_text;
    TRY(buffer_draw_text(buffer, text, 1, row, kPalette.muted_fg, kPalette.band_bg, 0));
  }
  uint32_t sound_x = width >= n + 1 ? width - n - 1 : 0;
  return buffer_draw_text(buffer, sound, sound_x, row, kPalette.accent_fg, kPalette.band_bg, kAttrBold);
}

void request_cursor(CursorRequest& cursor, const BodyCursor& caret, const ChromeFrame& frame) {
  uint32_t footer_row = frame.height >= 1 ? frame.height - 1 : 0;
  // The cursor is shown only inside the width and above the footer row; the +1 turns 0-based cells
  // into the terminal's 1-based coordinates.
  if (caret.visible && caret.x < frame.width && caret.y < footer_row) {
    cursor.column = caret.x + 1;
    cursor.row = caret.y + 1;
    cursor.visible = true;
    cursor.style = CursorStyle::bar;
    cursor.blink = true;
    return;
  }
  // A hidden cursor is parked at 1,1.
  cursor.column = 1;
  cursor.row = 1;
  cursor.visible = false;
}

}  // namespace

std::string_view sound_state_text(AudioState state) noexcept {
  switch (state) {
    case AudioState::on: return "Sound: ON";
    case AudioState::muted: return "Sound: MUTED";
    // Breaking out of the switch falls through to the unavailable text, which also covers values
    // outside the enum.
    case AudioState::unavailable: break;
  }
  return "Sound: UNAVAILABLE";
}

Result<void> draw_chrome(CellBuffer& next, UiModel& model, LayoutTree& tree, const ChromeFrame& frame,
                         CursorRequest& cursor) {
  // Elapsed time is truncated to whole seconds, so 2.7e9 ns counts as 2; a clock not yet past the
  // entry time gives 0.
  uint64_t now = monotonic_ns();
  FrameContext context{
      .backend_label = frame.backend_label,
      .sound_state = sound_state_text(frame.audio_state),
      .frame_counter = frame.frame_counter,
      .elapsed_seconds = now > frame.screen_entry_ns ? (now - frame.screen_entry_ns) / 1'000'000'000 : 0,
  };

  // The whole buffer is cleared every frame, so nothing from the previous frame survives.
  buffer_clear(next, kPalette.backdrop);
  ScreenGeometry geometry = compute_screen_layout(tree, model, frame.width, frame.height);
  CellRect logo = yoga_absolute_position(*tree.logo);
  // The logo is skipped when the layout gives it no room.
  if (logo.width != 0 && logo.height != 0) draw_logo(next, logo);
  TRY(draw_header(next, model, frame));
  TRY(draw_stage_line(next, model.screen, frame.width));

  BodyCursor caret;
  // Text-field screens draw their own panel frame inside draw_text_field_screen.
  if (is_text_field_screen(model.screen)) {
    caret = TRY(draw_text_field_screen(next, model, tree, geometry, frame.frame_counter));
  } else {
    TRY(draw_panel_frame(next, geometry.panel, model.screen));
    caret = TRY(draw_screen_body(next, geometry, model, context));
  }
  TRY(draw_footer(next, geometry, model, context.sound_state));
  // A progress line is written only on the progress screen and only when the loop passed its
  // memory.
  if (model.screen == Screen::progress && frame.progress_log != nullptr) {
    write_progress_log_line(*frame.progress_log, progress_log_values(geometry, model));
  }
  // The cursor is set last, from whichever caret the panel path returned.
  request_cursor(cursor, caret, frame);
  return {};
}

}  // namespace zox
