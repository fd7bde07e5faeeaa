#include "installer/ui/footer_hints.h"

#include <algorithm>

#include "installer/ui/list_lookups.h"
#include "installer/ui/list_rows.h"

namespace zox {
namespace {

FooterHint pair(std::string_view long_text, std::string_view short_text) { return {long_text, short_text, true}; }
FooterHint single(std::string_view text) { return {text, text, false}; }

FooterHint keyboard_hint(const UiModel& model) {
  switch (model.detection_state) {
    case KeyboardScreenState::manual_list:
      return single(model.keyboard_source != KeyboardSource::none
                        ? "UP/DOWN ENTER USE ESC CLEAR/BACK F2 GUIDED CTRL-C LIVE"
                        : "UP/DOWN ENTER USE ESC CLEAR/BACK CTRL-C LIVE");
    case KeyboardScreenState::detecting: return single("ESC CANCEL   F2 MANUAL   CTRL-C LIVE");
    default: return single("UP/DOWN ENTER SELECT ESC BACK F2 MANUAL CTRL-C LIVE");
  }
}

}  // namespace

std::string_view key_hint_text(const ScreenGeometry& geometry, const UiModel& model, bool short_form) noexcept {
  // The disk body's split: up to two header rows, up to six detail rows
  // below the list, the rest for rows.
  uint64_t h = geometry.body.height;
  uint64_t header = h == 0 ? 0 : std::min<uint64_t>(h - 1, 2);
  uint64_t rest = h - header;
  uint64_t details = rest == 0 ? 0 : std::min<uint64_t>(rest - 1, 6);
  uint64_t visible = rest - details;
  uint64_t n = disk_row_count(model);
  ListWindow window = list_window(n, visible, model.cursor);
  bool up = window.first > 0;
  bool down = window.first + visible < n;
  if (up && down) {
    return short_form ? "UP/DOWN MORE  ENTER SELECT  ESC BACK"
                      : "UP/DOWN MORE   UP/DOWN MOVE   ENTER SELECT   ESC BACK   M MUTE";
  }
  if (up) {
    return short_form ? "UP MORE  ENTER SELECT  ESC BACK"
                      : "UP MORE   UP/DOWN MOVE   ENTER SELECT   ESC BACK   M MUTE";
  }
  if (down) {
    return short_form ? "DOWN MORE  ENTER SELECT  ESC BACK"
                      : "DOWN MORE   UP/DOWN MOVE   ENTER SELECT   ESC BACK   M MUTE";
  }
  return short_form ? "ENTER SELECT  ESC BACK" : "UP/DOWN MOVE   ENTER SELECT   ESC BACK   M MUTE";
}

FooterHint footer_hint(const ScreenGeometry& geometry, const UiModel& model) noexcept {
  switch (model.screen) {
    case Screen::loading: return pair("ESC LIVE SYSTEM   M MUTE   CTRL-C LIVE", "ESC LIVE   CTRL-C LIVE");
    case Screen::welcome:
    case Screen::network:
    case Screen::wifi_network:
    case Screen::disk_confirm:
    case Screen::encryption:
    case Screen::boot_default:
      return pair("UP/DOWN MOVE   ENTER SELECT   ESC BACK   M MUTE   CTRL-C LIVE",
                  "ENTER SELECT  ESC BACK  CTRL-C LIVE");
    case Screen::wifi_password:
    case Screen::hostname:
    case Screen::username:
    case Screen::user_password:
    case Screen::root_password:
    case Screen::encryption_password:
      return pair("TYPE EDIT   ENTER CONTINUE   ESC BACK   CTRL-C LIVE", "ENTER NEXT  ESC BACK  CTRL-C LIVE");
    case Screen::timezone:
      return pair("TYPE FIND   UP/DOWN MOVE   ENTER SELECT   ESC CLEAR/BACK   CTRL-C LIVE",
                  "ESC CLEAR/BACK  CTRL-C LIVE");
    case Screen::disk:
      return pair(key_hint_text(geometry, model, false), key_hint_text(geometry, model, true));
    case Screen::summary:
      return pair("UP/DOWN MOVE   PGUP/PGDN SCROLL   V VOICE   ENTER SELECT   ESC BACK",
                  "UP/DOWN  PGUP/PGDN  V VOICE  ENTER  ESC BACK");
    case Screen::progress: return pair("M MUTE   CTRL-C LIVE", "CTRL-C LIVE   M MUTE");
    case Screen::complete: return pair("ENTER RESTART NOW   M MUTE   CTRL-C LIVE", "ENTER RESTART   CTRL-C LIVE");
    case Screen::failure:
      return pair(model.worker_start_failed ? "ENTER USB MENU   CTRL-C LIVE" : "ENTER RETURN TO REVIEW   CTRL-C LIVE",
                  "ENTER REVIEW   CTRL-C LIVE");
    case Screen::keyboard: return keyboard_hint(model);
    case Screen::debug_discover:
    case Screen::debug_progress: return single("ESC CANCEL   CTRL-C LIVE AFTER CLEANUP");
    case Screen::debug_unlock: return single("ENTER UNLOCK   ESC BACK   CTRL-C LIVE");
    case Screen::debug_select:
    case Screen::debug_confirm:
    case Screen::debug_result: return single("UP/DOWN SELECT   ENTER   ESC BACK   CTRL-C LIVE");
  }
  return single("");
}

}  // namespace zox
