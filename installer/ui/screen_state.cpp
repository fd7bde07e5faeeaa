/*
 * Turns each key event into changes of the UiModel. handle_key first deals with interrupt, focus
 * loss and pending requests, then passes movement, text, Backspace, Enter and Esc to per-screen
 * handlers that validate input and move between screens. Every screen change goes through
 * set_screen, which resets both cursors, hides secrets and logs the move, so helpers such as
 * go_to_disk and go_to_timezone place the cursor only after calling it. The diagnostics screens
 * share a DebugSession whose cancel flag, done flag and clean-up result decide whether leaving is
 * allowed. After every key the text cursor is settled, so it is either unset or inside the focused
 * field.
 */
#include "installer/ui/screen_state.h"

#include <algorithm>

#include "installer/diagnostics/debug_tasks.h"
#include "installer/log/diagnostic_log.h"
#include "installer/model/validators.h"
#include "installer/ui/keyboard_detection.h"
#include "installer/ui/list_lookups.h"
#include "installer/ui/screen_traits.h"
#include "installer/ui/text_fields.h"
#include "installer/ui/ui_requests.h"

namespace zox {
namespace {

// Rows moved by one Page Up or Page Down on the summary screen.
constexpr uint64_t kSummaryPage = 10;

// True when there is no debug session or its last clean-up reported clean. While this is false,
// Enter on the result screen, Esc on the diagnostics screens and the exit after an interrupt are
// all withheld.
bool cleanup_clean(const UiModel& model) noexcept {
  return model.debug_session == nullptr || model.debug_session->result.cleanup_clean != 0;
}

// Clearing also lifts the overflow flag, so a new passphrase can be typed on the next visit to the
// unlock screen.
void wipe_debug_passphrase(UiModel& model) noexcept {
  model.debug_passphrase.clear();
  model.debug_passphrase_overflow = false;
}

// ---- movement and editing ----

void move_cursor(UiModel& model, KeyKind kind) noexcept {
  // Wraps in both directions after clamping an out-of-range cursor to the last row. Example: with
  // 3 rows, Up from 0 gives 2 and Down from 2 gives 0. A screen with no rows, such as hostname,
  // leaves the cursor as it is.
  uint64_t rows = screen_row_count(model);
  if (rows == 0) return;
  uint64_t at = std::min(model.cursor, rows - 1);
  if (kind == KeyKind::up) {
    model.cursor = at == 0 ? rows - 1 : at - 1;
  } else {
    model.cursor = at + 1 >= rows ? 0 : at + 1;
  }
}

void page_summary(UiModel& model, KeyKind kind) noexcept {
  if (model.screen != Screen::summary) return;
  if (kind == KeyKind::page_down) {
    // Page Down adds 10 but stops at summary_max_scroll: with a maximum of 14, two presses give 10
    // and then 14.
    model.summary_scroll = std::min(model.summary_scroll + kSummaryPage, model.summary_max_scroll);
  } else {
    // Page Up subtracts 10 without going below zero, so from 5 it lands on 0 rather than wrapping
    // the unsigned value.
    model.summary_scroll = model.summary_scroll > kSummaryPage ? model.summary_scroll - kSummaryPage : 0;
  }
}

void insert_into_focus(UiModel& model, std::string_view text) noexcept {
  // Does nothing when the screen has no focused text field.
  if (std::optional<TextField> field = active_text_field(model)) field_insert(*field, model.text_cursor, text);
}

void delete_in_focus(UiModel& model) noexcept {
  if (std::optional<TextField> field = active_text_field(model)) field_delete(*field, model.text_cursor);
}

void type_debug_passphrase(UiModel& model, std::string_view text) noexcept {
  // Once overflowed, further typing is ignored until Backspace clears the flag in
  // handle_backspace.
  if (model.debug_passphrase_overflow) return;
  if (model.debug_passphrase.size() + text.size() > kSecretFieldCapacity) {
    // A passphrase cut short would fail to unlock for a reason the user cannot
    // see: drop all of it and say so until Backspace.
    model.debug_passphrase.clear();
    model.debug_passphrase_overflow = true;
    // The field is now empty, so any set text cursor is dropped, which means the end.
    model.text_cursor.reset();
    return;
  }
  insert_into_focus(model, text);
}

// Editing on wifi_password and username takes back what the last attempt said.
void forget_complaint(UiModel& model) noexcept {
  if (model.screen == Screen::wifi_password) model.connect_result.reset();
  if (model.screen == Screen::username) model.validation_reason.reset();
}

// List screens use typing as a search, the summary accepts only v or V as a toggle of local_voice,
// and any other screen passes text to its focused field only when it is a text-field screen.
void handle_text(UiModel& model, std::string_view text) noexcept {
  switch (model.screen) {
    case Screen::keyboard:
      // Outside the manual list (menu, detecting, result) typing is ignored. After the filter
      // changes, the cursor goes back to the first filtered row, because the old row number may no
      // longer exist.
      if (model.detection_state != KeyboardScreenState::manual_list) return;
      find_text_append(model.keymap_find_text, text);
      model.cursor = 0;
      return;
    case Screen::timezone:
      // The timezone search is done by timezone_type_to_find. Backspace below uses a fresh search
      // instead.
      timezone_type_to_find(model, text);
      return;
    case Screen::debug_unlock:
      type_debug_passphrase(model, text);
      return;
    case Screen::summary:
      if (text == "v" || text == "V") model.local_voice = !model.local_voice;
      return;
    default:
      break;
  }
  // A screen that is not a text-field screen takes no other text. On a text-field screen the old
  // complaint is dropped first, so the message disappears with the first edit.
  if (!is_text_field_screen(model.screen)) return;
  forget_complaint(model);
  insert_into_focus(model, text);
}

void handle_backspace(UiModel& model) noexcept {
  switch (model.screen) {
    case Screen::keyboard:
      if (model.detection_state != KeyboardScreenState::manual_list) return;
      find_text_backspace(model.keymap_find_text);
      model.cursor = 0;
      return;
    case Screen::timezone:
      find_text_backspace(model.find_text);
      timezone_search(model, FindStart::fresh);
      return;
    default:
      break;
  }
  if (!is_text_field_screen(model.screen)) return;
  forget_complaint(model);
  delete_in_focus(model);
  // Backspace is the only key that lifts the overflow state set by type_debug_passphrase. At that
  // point the passphrase is already empty.
  if (model.screen == Screen::debug_unlock) model.debug_passphrase_overflow = false;
  // An emptied secret field also turns off password display, so the next text typed starts hidden.
  if (Secret* secret = screen_secret_field(model); secret != nullptr && secret->empty())
    model.password_visible = false;
}

// ---- keyboard screen ----

// F2 and every key while detecting; true when the key was taken.
bool keyboard_first(UiModel& model, const KeyEvent& key) noexcept {
  // F2 toggles. It goes from the manual list back to the menu when a keyboard source exists. In
  // every other case, including the menu, detection and result states, it opens the manual list.
  if (key.kind == KeyKind::f2) {
    if (model.detection_state == KeyboardScreenState::manual_list && model.keyboard_source != KeyboardSource::none) {
      model.detection_state = KeyboardScreenState::menu;
      model.cursor = 0;
    } else {
      open_manual_keymap_list(model);
    }
    return true;
  }
  // While detecting, every other key, Enter and Esc included, goes to detection_handle_key.
  if (model.detection_state == KeyboardScreenState::detecting) {
    detection_handle_key(model, key);
    return true;
  }
  return false;
}

void confirm_keymap(UiModel& model, uint64_t row) noexcept {
  // row is an index into the full keymap list, not a filtered row. keymap_chosen is what
  // set_screen later reads to open the manual list instead of the menu.
  model.selected_keymap = row;
  model.keymap_chosen = true;
  go_to_timezone(model);
}

void enter_keyboard(UiModel& model) noexcept {
  switch (model.detection_state) {
    case KeyboardScreenState::menu:
      // Menu row 0 starts detection. Any other row opens the manual list.
      if (model.cursor == 0) {
        start_keyboard_detection(model);
      } else {
        open_manual_keymap_list(model);
      }
      break;
    case KeyboardScreenState::manual_list:
      // The cursor counts filtered rows, and filtered_row_index maps it to the full list. When the
      // filter matches nothing there is no row, so Enter chooses nothing.
      if (std::optional<uint64_t> row = filtered_row_index(model, model.cursor)) confirm_keymap(model, *row);
      break;
    case KeyboardScreenState::detecting:
      break;
    case KeyboardScreenState::result:
      // On the result, row 1 opens the manual list. Other rows confirm the detected keymap, and
      // only if one was detected.
      if (model.cursor == 1) {
        open_manual_keymap_list(model);
      } else if (model.detected_keymap) {
        confirm_keymap(model, *model.detected_keymap);
      }
      break;
  }
}

// Esc's own rules on the keyboard screen; true when they took the key.
bool escape_keyboard_locally(UiModel& model) noexcept {
  // The first Esc with a find text only clears it and puts the cursor on selected_keymap. With the
  // filter now empty, that full-list index is also the visible row.
  if (model.detection_state == KeyboardScreenState::manual_list && model.keymap_find_text.length != 0) {
    short_edit_buffer_clear(model.keymap_find_text);
    model.cursor = model.selected_keymap;
    return true;
  }
  bool list_or_result = model.detection_state == KeyboardScreenState::manual_list ||
                        model.detection_state == KeyboardScreenState::result;
  // Without a keyboard source there is no menu to return to, so Esc falls through to leaving the
  // screen.
  if (list_or_result && model.keyboard_source != KeyboardSource::none) {
    model.detection_state = KeyboardScreenState::menu;
    model.cursor = 0;
    return true;
  }
  return false;
}

bool chosen_wifi_secured(const UiModel& model) noexcept {
  // True only when selected_wifi lies inside the current network list and that network needs a
  // passphrase. This decides where Esc from the keyboard screen goes back to.
  auto networks = inventory_snapshot(model).networks;
  return model.selected_wifi < networks.size() && networks[model.selected_wifi].needs_passphrase != 0;
}

// ---- Enter ----

ExitAction enter_welcome(UiModel& model) noexcept {
  // Row 0 leaves for the live system, row 1 starts the worker and the setup screens, and row 2
  // starts diagnostics discovery.
  switch (model.cursor) {
    case 0:
      return ExitAction::enter_live_system;
    case 1: {
      const BackendOps* ops = model.backend.ops;
      // A backend without start_worker counts as started. Only an explicit false leads to the
      // failure screen, and worker_start_failed makes leaving that screen go back to welcome.
      if (ops != nullptr && ops->start_worker != nullptr && !ops->start_worker(model.backend.context)) {
        model.worker_start_failed = true;
        set_screen(model, Screen::failure);
        break;
      }
      // No keymaps yet means the inventory has not arrived, so the loading screen waits for it.
      set_screen(model, inventory_snapshot(model).keymaps.empty() ? Screen::loading : Screen::network);
      break;
    }
    case 2:
      restart_debug_discovery(model);
      break;
    default:
      break;
  }
  return ExitAction::none;
}

void enter_network(UiModel& model) noexcept {
  // Rows 0 to 2 are cast straight to NetworkMode, so the menu order must match the enum order.
  // Only wifi goes to the network list; the other modes skip ahead to the keyboard.
  if (model.cursor > 2) return;
  model.network_mode = static_cast<NetworkMode>(model.cursor);
  model.connect_result.reset();
  set_screen(model, model.network_mode == NetworkMode::wifi ? Screen::wifi_network : Screen::keyboard);
}

void enter_wifi_network(UiModel& model) noexcept {
  auto networks = inventory_snapshot(model).networks;
  // A cursor past the list, which includes any cursor on an empty list, chooses nothing.
  if (model.cursor >= networks.size()) return;
  model.selected_wifi = model.cursor;
  // The old passphrase and result are cleared before choosing. An open network connects at once
  // with the empty passphrase.
  model.wifi_password.clear();
  model.connect_result.reset();
  if (networks[model.cursor].needs_passphrase != 0) {
    set_screen(model, Screen::wifi_password);
  } else {
    connect_selected_wifi(model);
  }
}

void enter_timezone(UiModel& model) noexcept {
  // An empty list, or a cursor past it, names no zone: nothing to choose.
  if (model.cursor >= inventory_snapshot(model).timezones.entries.size()) return;
  model.selected_timezone = model.cursor;
  set_screen(model, Screen::hostname);
}

void enter_username(UiModel& model) noexcept {
  if (validate_username(model.username.view())) {
    model.validation_reason.reset();
    set_screen(model, Screen::user_password);
    return;
  }
  // An empty name is reported as missing, and anything else that fails is reported as invalid. The
  // reason stays shown until the user edits the field, which forget_complaint handles.
  ValidationReason reason =
      model.username.length == 0 ? ValidationReason::missing_username : ValidationReason::invalid_username;
  model.validation_reason = reason;
  diagnostic_log(DiagnosticLevel::error,
                 {"installation=validation_failed reason=", validation_reason_name(reason), " stage=username"});
}

void enter_disk(UiModel& model) noexcept {
  InventorySnapshot snapshot = inventory_snapshot(model);
  DiskRow row = disk_entry_at(snapshot, model.cursor);
  if (!row.present) return;
  // The plan is cleared and the row is remembered before any eligibility check, so go_to_disk
  // returns to this row even when it was refused.
  clear_plan(model);
  model.disk_cursor_memory = model.cursor;
  // A disk with a detail is ineligible. That blocks both its own row and every target row on it.
  bool disk_ineligible = snapshot.disks[row.disk_index].detail.has_value();
  // A whole disk uses region 0 with free_space false and goes on to disk_confirm.
  if (!row.is_target) {
    if (disk_ineligible) return;
    model.selected_disk = row.disk_index;
    model.free_space = false;
    model.selected_region = 0;
    set_screen(model, Screen::disk_confirm);
    return;
  }
  // A target is also refused when it carries its own reason. Otherwise target_ordinal picks the
  // region and the encryption screen comes next, skipping disk_confirm.
  if (disk_ineligible || row.reason.has_value()) return;
  model.selected_disk = row.disk_index;
  model.free_space = true;
  model.selected_region = row.target_ordinal;
  set_screen(model, Screen::encryption);
}

void enter_encryption(UiModel& model) noexcept {
  // Row 1 means encrypt and any other row means no encryption. The plan is cleared because this
  // choice changes it. Without encryption the review starts at once; with encryption it starts
  // only after the passphrase.
  model.encrypt = model.cursor == 1;
  clear_plan(model);
  if (model.encrypt) {
    set_screen(model, Screen::encryption_password);
  } else {
    confirm_encryption_choice(model);
  }
}

void enter_boot_default(UiModel& model) noexcept {
  // Only the low bit of the cursor counts, giving 0 or 1. If a ready plan already has that same
  // keep_existing value, the summary opens without a new review; otherwise a new review is
  // requested.
  model.boot_default_choice = static_cast<uint8_t>(model.cursor & 1);
  if (model.plan.ready != 0 && model.plan.keep_existing == model.boot_default_choice) {
    // Scrolling is reset so the summary opens at its top.
    model.summary_scroll = 0;
    model.summary_max_scroll = 0;
    set_screen(model, Screen::summary);
  } else {
    request_plan_review(model);
  }
}

ExitAction enter_failure(UiModel& model) noexcept {
  // With the retry status known, the screen is a menu. Row 0 exits, and row 1 retries only when a
  // retry is possible. Retry mode makes the passphrase screen send its Enter to the retry request
  // and its Esc back here.
  if (model.retry_status_known) {
    if (model.cursor == 0) return ExitAction::enter_live_system;
    if (model.cursor == 1 && model.retry_possible != 0) {
      model.retry_mode = true;
      if (model.retry_needs_passphrase != 0) {
        set_screen(model, Screen::encryption_password);
      } else {
        retry_boot_setup_request(model);
      }
    }
    return ExitAction::none;
  }
  // Otherwise Enter goes back to welcome if the worker never started, or to the disk list with the
  // plan cleared.
  if (model.worker_start_failed) {
    set_screen(model, Screen::welcome);
  } else {
    clear_plan(model);
    set_screen(model, Screen::disk);
  }
  return ExitAction::none;
}

void enter_debug_select(UiModel& model) noexcept {
  if (model.debug_session == nullptr) return;
  // With no candidates, Enter runs discovery again instead of choosing.
  if (model.debug_session->candidates.empty()) {
    restart_debug_discovery(model);
    return;
  }
  if (model.cursor >= model.debug_session->candidates.size()) return;
  model.selected_candidate = model.cursor;
  // Any old passphrase is dropped so it is not used for a different candidate.
  wipe_debug_passphrase(model);
  set_screen(model, Screen::debug_confirm);
}

void enter_debug_confirm(UiModel& model) noexcept {
  // Row 0 goes back to the candidate list.
  if (model.cursor == 0) {
    set_screen(model, Screen::debug_select);
    return;
  }
  DebugSession* session = model.debug_session;
  // Other rows proceed only after the session reports zoxlogs available and the selected candidate
  // still exists. Locked candidates go through the unlock screen first.
  if (session == nullptr || session->zoxlogs_available.load(std::memory_order_acquire) == 0) return;
  if (model.selected_candidate >= session->candidates.size()) return;
  if (session->candidates[model.selected_candidate].locked != 0) {
    set_screen(model, Screen::debug_unlock);
  } else {
    start_debug_collection(model);
  }
}

// Only welcome, complete and failure can return an exit action. Every other screen returns none.
ExitAction handle_enter(UiModel& model) noexcept {
  switch (model.screen) {
    case Screen::welcome:
      return enter_welcome(model);
    case Screen::network:
      enter_network(model);
      break;
    case Screen::wifi_network:
      enter_wifi_network(model);
      break;
    case Screen::wifi_password:
      // Enter is ignored until the passphrase passes is_valid_wifi_passphrase.
      if (is_valid_wifi_passphrase(model.wifi_password.view())) connect_selected_wifi(model);
      break;
    case Screen::keyboard:
      enter_keyboard(model);
      break;
    case Screen::timezone:
      enter_timezone(model);
      break;
    case Screen::hostname:
      if (validate_hostname(model.hostname.view())) set_screen(model, Screen::username);
      break;
    case Screen::username:
      enter_username(model);
      break;
    case Screen::user_password:
      if (is_valid_secret_text(model.user_password.view())) set_screen(model, Screen::root_password);
      break;
    case Screen::root_password:
      if (is_valid_secret_text(model.root_password.view())) go_to_disk(model);
      break;
    case Screen::disk:
      enter_disk(model);
      break;
    case Screen::disk_confirm:
      if (model.cursor == 0) {
        go_to_disk(model);
      } else {
        set_screen(model, Screen::encryption);
      }
      break;
    case Screen::encryption:
      enter_encryption(model);
      break;
    case Screen::encryption_password:
      // An invalid passphrase keeps the screen. In retry mode a valid one goes to the retry
      // request instead of the normal plan review.
      if (!is_valid_secret_text(model.encryption_passphrase.view())) break;
      if (model.retry_mode) {
        retry_boot_setup_request(model);
      } else {
        confirm_encryption_choice(model);
      }
      break;
    case Screen::boot_default:
      enter_boot_default(model);
      break;
    case Screen::summary:
      // Row 0 drops the plan and returns to the disk list. Row 1 starts installation only with a
      // ready plan.
      if (model.cursor == 0) {
        clear_plan(model);
        go_to_disk(model);
      } else if (model.plan.ready != 0) {
        begin_installation_request(model);
      }
      break;
    case Screen::complete:
      diagnostic_log(DiagnosticLevel::info, {"ui=completion_action action=restart"});
      return ExitAction::restart;
    case Screen::failure:
      return enter_failure(model);
    case Screen::debug_select:
      enter_debug_select(model);
      break;
    case Screen::debug_confirm:
      enter_debug_confirm(model);
      break;
    case Screen::debug_unlock:
      // An empty or overflowed passphrase is never sent.
      if (!model.debug_passphrase.empty() && !model.debug_passphrase_overflow) start_debug_collection(model);
      break;
    case Screen::debug_result:
      // While the last clean-up was not clean, Enter keeps the user on the result screen.
      if (!cleanup_clean(model)) break;
      if (model.cursor == 0) {
        set_screen(model, Screen::welcome);
      } else {
        restart_debug_discovery(model);
      }
      break;
    // Waiting screens ignore Enter.
    case Screen::loading:
    case Screen::progress:
    case Screen::debug_discover:
    case Screen::debug_progress:
      break;
  }
  return ExitAction::none;
}

// ---- Esc ----

void escape_debug(UiModel& model) noexcept {
  // Every Esc on a diagnostics screen wipes the passphrase. During discovery or export, Esc only
  // raises the cancel bit and the screen stays as it is.
  wipe_debug_passphrase(model);
  if (model.screen == Screen::debug_discover || model.screen == Screen::debug_progress) {
    if (model.debug_session != nullptr) model.debug_session->cancel.fetch_or(1, std::memory_order_release);
    return;
  }
  // After an unclean clean-up Esc is refused. Otherwise it steps back one screen, and from select
  // or result it goes to welcome.
  if (!cleanup_clean(model)) return;
  switch (model.screen) {
    case Screen::debug_confirm:
      set_screen(model, Screen::debug_select);
      break;
    case Screen::debug_unlock:
      set_screen(model, Screen::debug_confirm);
      break;
    default:
      set_screen(model, Screen::welcome);
      break;
  }
}

// Esc mostly reverses Enter's forward moves. A secret typed on a screen is wiped when Esc leaves
// that screen.
ExitAction handle_escape(UiModel& model) noexcept {
  switch (model.screen) {
    case Screen::loading:
    case Screen::welcome:
      return ExitAction::enter_live_system;
    case Screen::network:
      set_screen(model, Screen::welcome);
      break;
    case Screen::wifi_network:
      set_screen(model, Screen::network);
      break;
    case Screen::wifi_password:
      model.wifi_password.clear();
      model.wifi_status.reset();
      model.connect_result.reset();
      set_screen(model, Screen::wifi_network);
      break;
    case Screen::keyboard:
      if (escape_keyboard_locally(model)) break;
      // Esc returns to where the user came from: the passphrase screen only for a secured chosen
      // network, otherwise the network list for wifi or the network menu.
      if (model.network_mode == NetworkMode::wifi) {
        set_screen(model, chosen_wifi_secured(model) ? Screen::wifi_password : Screen::wifi_network);
      } else {
        set_screen(model, Screen::network);
      }
      break;
    case Screen::timezone:
      // The first Esc clears a find text; the next one leaves the screen.
      if (model.find_text.length != 0) {
        short_edit_buffer_clear(model.find_text);
      } else {
        set_screen(model, Screen::keyboard);
      }
      break;
    case Screen::hostname:
      go_to_timezone(model);
      break;
    case Screen::username:
      set_screen(model, Screen::hostname);
      break;
    case Screen::user_password:
      model.user_password.clear();
      set_screen(model, Screen::username);
      break;
    case Screen::root_password:
      model.root_password.clear();
      set_screen(model, Screen::user_password);
      break;
    case Screen::disk:
      set_screen(model, Screen::root_password);
      break;
    case Screen::disk_confirm:
      go_to_disk(model);
      break;
    case Screen::encryption:
      // Free-space targets skipped disk_confirm, so Esc takes them straight back to the disk list.
      if (model.free_space) {
        go_to_disk(model);
      } else {
        set_screen(model, Screen::disk_confirm);
      }
      break;
    case Screen::encryption_password:
      model.encryption_passphrase.clear();
      if (model.retry_mode) {
        model.retry_mode = false;
        set_screen(model, Screen::failure);
      } else {
        set_screen(model, Screen::encryption);
      }
      break;
    case Screen::boot_default:
      // Goes back to the passphrase screen when encrypting, otherwise to the encryption choice.
      set_screen(model, model.encrypt ? Screen::encryption_password : Screen::encryption);
      break;
    case Screen::summary:
      // The plan is cleared. With free_space, Esc returns to boot_default; otherwise it returns to
      // the encryption screen that came before the review.
      clear_plan(model);
      if (model.free_space) {
        set_screen(model, Screen::boot_default);
      } else {
        set_screen(model, model.encrypt ? Screen::encryption_password : Screen::encryption);
      }
      break;
    // Progress and complete ignore Esc; complete is left only by Enter.
    case Screen::progress:
    case Screen::complete:
      break;
    case Screen::failure:
      // With the retry status known, Esc exits to the live system. Otherwise it goes back the same
      // way Enter does but keeps the plan.
      if (model.retry_status_known) return ExitAction::enter_live_system;
      set_screen(model, model.worker_start_failed ? Screen::welcome : Screen::disk);
      break;
    case Screen::debug_discover:
    case Screen::debug_select:
    case Screen::debug_confirm:
    case Screen::debug_unlock:
    case Screen::debug_progress:
    case Screen::debug_result:
      escape_debug(model);
      break;
  }
  return ExitAction::none;
}

}  // namespace

void set_screen(UiModel& model, Screen to) noexcept {
  model.password_visible = false;
  diagnostic_log(DiagnosticLevel::info,
                 {"ui=screen_changed from=", screen_name(model.screen), " to=", screen_name(to)});
  // The find text is emptied based on the old screen, so this must run before screen is
  // overwritten.
  if (model.screen == Screen::timezone) short_edit_buffer_clear(model.find_text);
  model.screen = to;
  model.text_cursor.reset();
  // Callers that want a different cursor must set it after this call.
  model.cursor = 0;
  if (to == Screen::keyboard) {
    // The menu appears only on a visit before any keymap is chosen, and only when there is a
    // keyboard source. In every other case the manual list opens with the cursor on the chosen
    // row.
    if (!model.keymap_chosen && model.keyboard_source != KeyboardSource::none) {
      model.detection_state = KeyboardScreenState::menu;
    } else {
      open_manual_keymap_list(model);
    }
  } else if (to == Screen::boot_default) {
    // boot_default opens on the current choice, 0 or 1.
    model.cursor = model.boot_default_choice & 1;
  }
}

ExitAction cancel_debug_task(UiModel& model, ExitAction action) noexcept {
  model.debug_passphrase.clear();
  DebugSession* session = model.debug_session;
  if (session == nullptr) return action;
  // A running task that has not finished gets its cancel bit set and the action is parked.
  // Returning none keeps the screens open until the task ends.
  if (session->running != 0 && session->done.load(std::memory_order_acquire) == 0) {
    session->cancel.fetch_or(1, std::memory_order_release);
    model.pending_exit_action = action;
    return ExitAction::none;
  }
  // With no running task, the action is still withheld after an unclean clean-up.
  return cleanup_clean(model) ? action : ExitAction::none;
}

void restart_debug_discovery(UiModel& model) noexcept {
  if (model.debug_session == nullptr) return;
  // All secret fields are wiped and any parked exit is dropped. The screen changes only if
  // discovery actually starts; otherwise the user stays where they were.
  wipe_secret_fields(model);
  model.pending_exit_action = ExitAction::none;
  if (start_debug_discovery(*model.debug_session)) set_screen(model, Screen::debug_discover);
}

void start_debug_collection(UiModel& model) noexcept {
  if (model.debug_session != nullptr &&
      start_debug_export(*model.debug_session, model.selected_candidate, model.debug_passphrase.view())) {
    set_screen(model, Screen::debug_progress);
  }
  model.debug_passphrase.clear();
}

void go_to_disk(UiModel& model) noexcept {
  set_screen(model, Screen::disk);
  // set_screen zeroed the cursor, so the remembered row is restored and clamped. With memory 4 and
  // 5 rows the cursor is 4; if the list shrank to 3 rows, it is 2.
  uint64_t rows = screen_row_count(model);
  model.cursor = rows == 0 ? 0 : std::min(model.disk_cursor_memory, rows - 1);
}

void go_to_timezone(UiModel& model) noexcept {
  auto zones = inventory_snapshot(model).timezones.entries;
  // On the first visit only, selected_timezone moves to the Etc/UTC entry if the list has one.
  // Later visits keep the user's choice.
  if (!model.timezone_preselected) {
    for (uint64_t i = 0; i < zones.size(); ++i) {
      if (zones[i].name == "Etc/UTC") {
        model.selected_timezone = i;
        break;
      }
    }
    model.timezone_preselected = true;
  }
  // Cleared before switching so the whole list shows and the cursor index matches the full list.
  short_edit_buffer_clear(model.find_text);
  set_screen(model, Screen::timezone);
  // The cursor stays on a row that exists, also when the list has shrunk.
  model.cursor = zones.empty() ? 0 : std::min<uint64_t>(model.selected_timezone, zones.size() - 1);
}

void open_manual_keymap_list(UiModel& model) noexcept {
  model.detection_state = KeyboardScreenState::manual_list;
  model.cursor = 0;
  // The cursor counts filtered rows, so the chosen keymap's row is the number of matching keymaps
  // before it. Example: with keymaps de and us, us chosen and no filter, the cursor is 1; with the
  // filter english only us matches, so it is 0. A chosen keymap that is out of range or filtered
  // out leaves the cursor on 0.
  InventorySnapshot snapshot = inventory_snapshot(model);
  if (model.selected_keymap >= snapshot.keymaps.size() ||
      !row_matches_find(model, snapshot.keymaps[model.selected_keymap]))
    return;
  uint64_t before = 0;
  for (uint64_t i = 0; i < model.selected_keymap; ++i) {
    if (row_matches_find(model, snapshot.keymaps[i])) ++before;
  }
  model.cursor = before;
}

void confirm_encryption_choice(UiModel& model) noexcept {
  // Free space starts with boot_default_choice 1 and marks the boot_default question pending; a
  // whole disk uses 0. In both cases a plan review is requested next.
  if (model.free_space) {
    model.boot_default_choice = 1;
    model.boot_default_pending = true;
  } else {
    model.boot_default_choice = 0;
  }
  request_plan_review(model);
}

namespace {

// A wipe that leaves the user on the same screen (a refused diagnostics
// start, an unclean clean-up) empties the focused field under a set text
// cursor; a cursor at or past the end means the end.
void settle_text_cursor(UiModel& model) noexcept {
  if (!model.text_cursor) return;
  std::optional<TextField> field = active_text_field(model);
  // With no focused field, or a cursor at or past the end, the cursor is unset.
  if (!field || *model.text_cursor >= field->length()) model.text_cursor.reset();
}

ExitAction apply_key(UiModel& model, const KeyEvent& key) noexcept {
  // Interrupt is handled before every gate, so Ctrl-C works even while a request is pending. It
  // hides secrets and may have its exit parked by cancel_debug_task.
  if (key.kind == KeyKind::interrupt) {
    model.password_visible = false;
    return cancel_debug_task(model, ExitAction::enter_live_system);
  }
  if (key.kind == KeyKind::focus_lost) {
    model.password_visible = false;
    return ExitAction::none;
  }
  // While a connection or plan request is pending, every other key is dropped.
  if (model.connect_pending || model.plan_pending) return ExitAction::none;
  // On the keyboard screen, F2 and keys during detection are handled before the common switch.
  if (model.screen == Screen::keyboard && keyboard_first(model, key)) return ExitAction::none;
  switch (key.kind) {
    case KeyKind::up:
    case KeyKind::down:
      move_cursor(model, key.kind);
      break;
    case KeyKind::page_up:
    case KeyKind::page_down:
      page_summary(model, key.kind);
      break;
    case KeyKind::left:
      text_cursor_left(model);
      break;
    case KeyKind::right:
      text_cursor_right(model);
      break;
    case KeyKind::toggle_password:
      // The show-password toggle works only on screens that have a secret field.
      if (screen_secret_field(model) != nullptr) model.password_visible = !model.password_visible;
      break;
    case KeyKind::text:
      handle_text(model, key.text());
      break;
    case KeyKind::backspace:
      handle_backspace(model);
      break;
    case KeyKind::enter:
      return handle_enter(model);
    case KeyKind::escape:
      return handle_escape(model);
    default:
      break;
  }
  return ExitAction::none;
}

}  // namespace

ExitAction handle_key(UiModel& model, const KeyEvent& key) noexcept {
  ExitAction action = apply_key(model, key);
  // Runs after every key, including keys the gates dropped.
  settle_text_cursor(model);
  return action;
}

}  // namespace zox
