// The keyboard screen while detection asks its questions and once it has a
// result: the keys of the current question, and the layout the answers led
// to.

#include <algorithm>

#include "installer/console/keymap_table.h"
#include "installer/ui/body_parts.h"
#include "installer/ui/fixed_text.h"
#include "installer/ui/keyboard_detection.h"
#include "installer/ui/list_rows.h"
#include "installer/ui/text_formats.h"

namespace zox {
namespace {

// The heading number is detection_steps, so it counts the question nodes entered in this run
// rather than node numbers. The symbol count picks the layout: a grid for two or more symbols, a
// centred box for exactly one.
Result<void> draw_question(CellBuffer& buffer, const CellRect& body, const UiModel& model,
                           const KeyboardDetectionNode& node) {
  const uint32_t x = body.x;
  const uint32_t y = body.y;
  FixedText<64> question;
  TRY(question.write("Question "));
  TRY(question.write_decimal(model.detection_steps));
  TRY(draw_body_text(buffer, question.text(), x, y, kPalette.muted_fg));
  const size_t k = detection_symbol_count(node);
  TRY(draw_body_text(buffer, k >= 2 ? "Press one of these keys" : "Press this key", x, y + 2, kPalette.text_fg,
                     kAttrBold));
  TRY(draw_body_text(buffer, "Use the mark on the key. No Shift or AltGr.", x, y + 3, kPalette.muted_fg));
  if (k >= 2) {
    // Two columns: even keys on the left, odd keys half-way across.
    const uint32_t right = std::min<uint32_t>(body.width, 52) / 2;
    for (size_t i = 0; i < k; ++i) {
      FixedText<64> key;
      TRY(key.write("[ "));
      TRY(key.write(key_description(detection_symbol_at(node, i))));
      TRY(key.write(" ]"));
      TRY(draw_body_text(buffer, key.text(), x + (i % 2 == 0 ? 0 : right), y + 5 + static_cast<uint32_t>(i / 2),
                         kPalette.accent_fg, kAttrBold));
    }
  } else if (k == 1) {
    const std::string_view description = key_description(detection_symbol_at(node, 0));
    const uint32_t length = static_cast<uint32_t>(description.size());
    // The box is at least 18+6=24 cells wide, and the byte length of the description centres it: a
    // 5-byte description in a 24-wide box starts (24-5)/2=9 cells in.
    const uint32_t box_width = std::max<uint32_t>(length, 18) + 6;
    TRY(buffer_draw_box(buffer, x, y + 5, box_width, 3, kPalette.accent_fg, kPalette.field_bg, kPalette.accent_fg,
                        std::nullopt, std::nullopt, TitleAlignment::left, buffer_current_opacity(buffer)));
    TRY(buffer_draw_text(buffer, description, x + (box_width - length) / 2, y + 6, kPalette.accent_fg,
                         kPalette.field_bg, kAttrBold));
  }
  // Ask nodes show the Space hint and return here, so the missing-key warning appears only on
  // press nodes.
  if (node.kind == DetectionKind::ask) {
    return draw_body_text(buffer, "[ Space ]  Not on my keyboard", x, y + 10, kPalette.muted_fg);
  }
  if (model.detection_key_missing) {
    return draw_body_text(buffer, "Try one of the keys shown above.", x, y + 12, kPalette.warning_fg);
  }
  return {};
}

// A null node or a layout missing from the keymap table draws empty name lines. Rows 0 and 1 match
// the cursor values detection_enter_node picks.
Result<void> draw_result(CellBuffer& buffer, const CellRect& body, const UiModel& model,
                         const KeyboardDetectionNode* node) {
  const uint32_t x = body.x;
  const uint32_t y = body.y;
  TRY(draw_body_text(buffer, "Suggested console layout", x, y, kPalette.muted_fg));
  const KeymapRow* row = node != nullptr ? keymap_find(node->layout) : nullptr;
  TRY(draw_body_text(buffer, row != nullptr ? row->display_name : "", x, y + 2, kPalette.accent_fg, kAttrBold));
  TRY(draw_body_text(buffer, row != nullptr ? row->console_keymap : "", x, y + 3, kPalette.muted_fg));
  if (model.detected_keymap) {
    TRY(draw_body_text(buffer, "Does this match your keyboard?", x, y + 5, kPalette.text_fg));
  } else {
    TRY(draw_body_text(buffer, "This map is unavailable. Choose manually.", x, y + 5, kPalette.warning_fg));
  }
  TRY(draw_list_row(buffer, x, y + 7, body.width, "Use this layout", model.cursor == 0));
  TRY(draw_list_row(buffer, x, y + 8, body.width, "Choose manually", model.cursor == 1));
  return draw_body_text(buffer, "Used after installation. Live input is unchanged.", x, y + 11,
                        kPalette.muted_fg);
}

}  // namespace

// The result state is checked before the null test, so the result screen is drawn even without a
// node, while a null node during questioning draws nothing.
Result<void> draw_keyboard_detection(CellBuffer& buffer, const CellRect& body, const UiModel& model) {
  const KeyboardDetectionNode* node = detection_node_at(model.detection_node);
  if (model.detection_state == KeyboardScreenState::result) return draw_result(buffer, body, model, node);
  if (node == nullptr) return {};
  return draw_question(buffer, body, model, *node);
}

}  // namespace zox
