/*
 * Lays out one installer frame by choosing a panel height from what the screen asks for and the
 * terminal's rows, then setting padding, centring, logo visibility, panel width and body height on
 * the shared layout tree. It runs the flex layout and reads back the panel and body rectangles.
 * compute_screen_layout calls desired_panel_height, panel_height and is_list_screen in turn. It
 * rewrites the same styles on every call, so the previous frame's settings do not carry over.
 */
#include "installer/ui/screen_layout.h"

#include <algorithm>

#include "installer/ui/list_lookups.h"
#include "installer/ui/logo.h"
#include "installer/ui/screen_traits.h"

namespace zox {
namespace {

constexpr uint32_t kPanelMaxWidth = 76;
constexpr uint32_t kTimezonePanelMaxWidth = 112;
constexpr uint32_t kWideTerminal = 81;  // from here on the root has side padding
// The logo needs its own rows, the gap below it and the rows of the header,
// stage line and footer beside the panel.
constexpr uint32_t kLogoRoom = kLogoRows + 4;

// The keyboard screen counts as a list only while it shows the manual keymap list.
bool manual_keyboard_list(const UiModel& model) {
  return model.screen == Screen::keyboard && model.detection_state == KeyboardScreenState::manual_list;
}

FlexDisplay display_if(bool shown) { return shown ? FlexDisplay::flex : FlexDisplay::none; }

}  // namespace

// List screens ask for their row count plus a fixed overhead for the chrome; other screens ask for
// a constant.
uint64_t desired_panel_height(const UiModel& model) noexcept {
  switch (model.screen) {
    case Screen::wifi_network:
    case Screen::disk: return screen_row_count(model) + 14;
    case Screen::timezone: return inventory_snapshot(model).timezones.entries.size() + 12;
    case Screen::keyboard:
      return manual_keyboard_list(model) ? inventory_snapshot(model).keymaps.size() + 9 : 20;
    case Screen::debug_select:
      return model.debug_session != nullptr ? model.debug_session->candidates.size() + 12 : 20;
    case Screen::summary: return 30;
    default: return 20;
  }
}

bool is_list_screen(const UiModel& model) noexcept {
  switch (model.screen) {
    case Screen::wifi_network:
    case Screen::timezone:
    case Screen::disk:
    case Screen::summary:
    case Screen::debug_select: return true;
    default: return manual_keyboard_list(model);
  }
}

// For example, desired 12 on 60 rows leaves room 57, so h starts at 12 and is raised to 20. With
// desired 100 on 25 rows, room 22 caps h at 22.
uint32_t panel_height(uint64_t desired, uint32_t rows) noexcept {
  uint32_t room = rows >= 3 ? rows - 3 : 0;
  uint32_t h = room;
  if (rows >= 25) {
    h = static_cast<uint32_t>(std::min<uint64_t>(desired, room));
    if (h < 21) h = 20;
    h = std::min(h, room);
  }
  // 17 rows is the smallest panel, even on a terminal that cannot show it.
  return h < 18 ? 17 : h;
}

ScreenGeometry compute_screen_layout(LayoutTree& tree, const UiModel& model, uint32_t width,
                                     uint32_t height) noexcept {
  bool wide = width >= kWideTerminal;
  uint32_t h = panel_height(desired_panel_height(model), height);

  FlexNode& root = *tree.root;
  float side = wide ? 2.0f : 0.0f;
  flex_set_padding(root, FlexEdge::left, side);
  flex_set_padding(root, FlexEdge::right, side);
  // The panel is centred only when it plus three rows fits; otherwise it hangs from the top.
  root.style.justify_content = uint64_t{height} >= uint64_t{h} + 3 ? FlexJustify::center : FlexJustify::flex_start;

  // A wide terminal loses its four padding columns.
  uint32_t available = wide ? width - 4 : width;
  // The logo shows only on the welcome screen, and only when both its columns and its extra rows
  // fit.
  bool logo = model.screen == Screen::welcome && available >= kLogoColumns &&
              uint64_t{height} >= uint64_t{h} + kLogoRoom;
  tree.logo->style.display = display_if(logo);
  root.style.row_gap = logo ? 1.0f : 0.0f;

  uint32_t max_width = model.screen == Screen::timezone ? kTimezonePanelMaxWidth : kPanelMaxWidth;
  if (!wide) max_width = width;
  tree.panel->style.max_width = flex_points(static_cast<float>(max_width));
  tree.panel->style.height = flex_points(static_cast<float>(h));

  bool field_screen = is_text_field_screen(model.screen);
  for (FlexNode* node : {tree.help_row, tree.field_box, tree.status_box, tree.connect_box}) {
    node->style.display = display_if(field_screen);
  }
  tree.body->style.display = display_if(!field_screen);
  // A list body fills the panel less four rows; any other body is 13 rows.
  tree.body->style.height = flex_points(is_list_screen(model) ? static_cast<float>(h) - 4.0f : 13.0f);

  flex_calculate_layout(root, static_cast<float>(width), static_cast<float>(height));

  ScreenGeometry geometry{.width = width, .height = height};
  geometry.panel = yoga_absolute_position(*tree.panel);
  geometry.body = yoga_absolute_position(*tree.body);
  CellRect& body = geometry.body;
  // The body is clipped to the right edge and ends above the last row, and becomes 0 when it
  // starts past them.
  body.width = std::min(body.width, body.x < width ? width - body.x : 0);
  uint32_t last_row = height >= 1 ? height - 1 : 0;  // the footer's row
  body.height = std::min(body.height, body.y < last_row ? last_row - body.y : 0);
  return geometry;
}

}  // namespace zox
