/*
 * Picks the footer's key hints for the current screen as its traits' footer rule says: the fixed
 * hint, one from the keyboard screen's state, one for a failed worker start, or, for the disk
 * list, hints naming which ways the list can still scroll. The disk hint rebuilds the list's
 * window from the body height with the same split and list_window call, so hint and list agree.
 */
#include "installer/ui/footer_hints.h"

#include <algorithm>

#include "installer/ui/list_lookups.h"
#include "installer/ui/list_rows.h"

namespace zox {
namespace {

// A pair carries distinct long and short forms; single repeats one text for both, flagged false.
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
  // A body of 20 rows gives header 2, rest 18, details 6, visible 12; a body of 1 gives header 0,
  // details 0, visible 1.
  uint64_t header = h == 0 ? 0 : std::min<uint64_t>(h - 1, 2);
  uint64_t rest = h - header;
  uint64_t details = rest == 0 ? 0 : std::min<uint64_t>(rest - 1, 6);
  uint64_t visible = rest - details;
  uint64_t n = disk_row_count(model);
  ListWindow window = list_window(n, visible, model.cursor);
  // Up when rows sit above the window, down when rows lie past it.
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
  const ScreenTraits& traits = screen_traits(model.screen);
  switch (traits.footer_rule) {
    case FooterRule::fixed: return traits.footer;
    case FooterRule::keyboard_state: return keyboard_hint(model);
    case FooterRule::disk_scroll:
      return pair(key_hint_text(geometry, model, false), key_hint_text(geometry, model, true));
    case FooterRule::failure_kind:
      // Only a failed worker start swaps the long text; the short one stays the traits' own.
      if (model.worker_start_failed) return pair("ENTER USB MENU   CTRL-C LIVE", traits.footer.short_text);
      return traits.footer;
  }
  return traits.footer;
}

}  // namespace zox
