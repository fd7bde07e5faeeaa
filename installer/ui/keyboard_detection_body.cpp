// The keyboard screen while detection asks its questions and once it has a
// result.
//
// Stand-in until the detection tree lands with the screens' key handling:
// the questions need its nodes, so the detecting state shows only its step
// count, and the result state shows the detected keymap row of the snapshot.
// To be replaced by the drawing from the tree's nodes.

#include "installer/inventory_snapshot.h"
#include "installer/ui/body_parts.h"
#include "installer/ui/fixed_text.h"
#include "installer/ui/list_lookups.h"
#include "installer/ui/list_rows.h"

namespace zox {

Result<void> draw_keyboard_detection(CellBuffer& buffer, const CellRect& body, const UiModel& model) {
  const uint32_t x = body.x;
  const uint32_t y = body.y;
  if (model.detection_state == KeyboardScreenState::detecting) {
    FixedText<64> question;
    TRY(question.write("Question "));
    TRY(question.write_decimal(model.detection_steps));
    return draw_body_text(buffer, question.text(), x, y, kPalette.muted_fg);
  }
  TRY(draw_body_text(buffer, "Suggested console layout", x, y, kPalette.muted_fg));
  InventorySnapshot snapshot = inventory_snapshot(model);
  const ChoiceEntry* row = nullptr;
  if (model.detected_keymap && *model.detected_keymap < snapshot.keymaps.size()) {
    row = &snapshot.keymaps[*model.detected_keymap];
  }
  if (row != nullptr) {
    TRY(draw_body_text(buffer, row->label, x, y + 2, kPalette.accent_fg, kAttrBold));
    TRY(draw_body_text(buffer, row->id, x, y + 3, kPalette.muted_fg));
    TRY(draw_body_text(buffer, "Does this match your keyboard?", x, y + 5, kPalette.text_fg));
  } else {
    TRY(draw_body_text(buffer, "This map is unavailable. Choose manually.", x, y + 5, kPalette.warning_fg));
  }
  TRY(draw_list_row(buffer, x, y + 7, body.width, "Use this layout", model.cursor == 0));
  TRY(draw_list_row(buffer, x, y + 8, body.width, "Choose manually", model.cursor == 1));
  return draw_body_text(buffer, "Used after installation. Live input is unchanged.", x, y + 11,
                        kPalette.muted_fg);
}

}  // namespace zox
