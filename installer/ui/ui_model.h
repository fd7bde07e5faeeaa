#pragma once
// The installer screens' whole state: one record, created and owned by the
// main loop for the whole run and held by value. Only the main thread touches
// it: the state machine changes it on every key, the backend events on every
// event, and the drawing reads it after each change.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/secret.h"
#include "installer/model/backend_event.h"
#include "installer/model/backend_interface.h"
#include "installer/model/backend_requests.h"
#include "installer/diagnostics/debug_session.h"
#include "installer/model/exit_action.h"
#include "installer/model/plan_summary.h"
#include "installer/model/work_items.h"

namespace zox {

// The 26 screens. The names are the words of the "ui=screen_changed" lines.
enum class Screen : uint8_t {
  loading = 0,
  welcome = 1,
  network = 2,
  wifi_network = 3,
  wifi_password = 4,
  keyboard = 5,
  timezone = 6,
  hostname = 7,
  username = 8,
  user_password = 9,
  root_password = 10,
  disk = 11,
  disk_confirm = 12,
  encryption = 13,
  encryption_password = 14,
  boot_default = 15,
  summary = 16,
  progress = 17,
  complete = 18,
  failure = 19,
  debug_discover = 20,
  debug_select = 21,
  debug_confirm = 22,
  debug_unlock = 23,
  debug_progress = 24,
  debug_result = 25,
};

inline constexpr size_t kScreenCount = 26;

std::string_view screen_name(Screen screen) noexcept;

// The diagnostics screens, debug_discover to debug_result.
constexpr bool is_debug_screen(Screen screen) noexcept {
  return screen >= Screen::debug_discover && screen <= Screen::debug_result;
}

// What the keyboard screen shows: the menu ("Identify my keyboard" / "Choose
// manually"), the manual list, a detection question, or the detected layout
// ("Use this layout" / "Choose manually").
enum class KeyboardScreenState : uint8_t { menu = 0, manual_list = 1, detecting = 2, result = 3 };

// How detection reads the answers: not at all, as Linux console keycodes of
// the physical keys, or as typed characters.
enum class KeyboardSource : uint8_t { none = 0, console_keycodes = 1, typed_characters = 2 };

inline constexpr uint8_t kShortEditBufferCapacity = 64;
// The most a password or passphrase field holds, in bytes.
inline constexpr size_t kSecretFieldCapacity = 128;

// The 64-byte fields that hold nothing secret: host name, user name and the
// two find texts. The bytes behind the length are zero.
struct ShortEditBuffer {
  std::array<uint8_t, kShortEditBufferCapacity> bytes{};
  uint8_t length = 0;

  std::string_view view() const noexcept {
    return {reinterpret_cast<const char*>(bytes.data()), length};
  }
};

// Replaces the whole text; text longer than the capacity is refused (false).
bool short_edit_buffer_set(ShortEditBuffer& buffer, std::string_view text) noexcept;
void short_edit_buffer_clear(ShortEditBuffer& buffer) noexcept;

struct UiModel {
  uint64_t selected_timezone = 0;
  uint64_t selected_candidate = 0;
  uint64_t cursor = 0;  // row of the current screen's list or menu
  DebugSession* debug_session = nullptr;
  uint64_t selected_wifi = 0;
  uint64_t step_index = 0;
  // Set by the summary drawing: the summary's lines minus the lines that fit.
  uint64_t summary_max_scroll = 0;
  uint64_t selected_keymap = 0;
  uint64_t summary_scroll = 0;
  PlanSummary plan;  // the last plan-ready event's summary
  BackendInterface backend;
  // Position of the chosen install target among the targets of the chosen disk.
  uint64_t selected_region = 0;
  uint64_t detection_steps = 0;
  std::optional<uint64_t> detected_keymap;  // row of the snapshot's keymap list
  uint64_t disk_cursor_memory = 0;
  uint64_t selected_disk = 0;
  // One install target of the disk (a partition or a gap), else the whole disk.
  bool free_space = false;
  bool password_visible = false;
  ShortEditBuffer find_text;  // type-to-find of the time-zone list
  ShortEditBuffer hostname;
  ShortEditBuffer username;
  Secret user_password;
  Secret root_password;
  bool detection_key_missing = false;
  uint8_t detection_node = 0;
  ShortEditBuffer keymap_find_text;  // filter of the manual layout list
  KeyboardScreenState detection_state = KeyboardScreenState::manual_list;
  uint8_t boot_default_choice = 1;  // bit 0: 1 keeps the existing boot default
  bool local_voice = false;
  bool boot_default_pending = false;  // the next plan decides whether boot_default shows
  KeyboardSource keyboard_source = KeyboardSource::none;
  bool plan_pending = false;  // a review_target request is outstanding
  bool keymap_chosen = false;
  bool timezone_preselected = false;
  uint8_t retry_boot_files_ready = 0;
  uint8_t retry_possible = 0;
  uint8_t retry_needs_passphrase = 0;
  bool retry_status_known = false;  // failure shows the retry menu
  bool retry_mode = false;          // encryption_password serves a boot retry
  bool encrypt = false;
  Secret encryption_passphrase;
  Secret wifi_password;
  WorkItem progress_item = WorkItem::validation;
  uint8_t progress_item_done = 0;
  uint8_t progress_percent = 0;
  std::optional<ValidationReason> validation_reason;
  std::optional<FailureReason> failure_reason;
  std::optional<ConnectPhase> wifi_status;  // phase of a running connection check
  std::optional<ConnectValidationStage> connect_result;  // where the check failed
  bool connect_pending = false;
  bool worker_start_failed = false;  // failure leads back to welcome
  NetworkMode network_mode = NetworkMode::wired;
  Screen screen = Screen::welcome;
  Secret debug_passphrase;
  bool debug_passphrase_overflow = false;
  ExitAction pending_exit_action = ExitAction::none;
  // Insertion point in the focused text field; absent means at the end.
  std::optional<uint8_t> text_cursor;

  UiModel() noexcept;
  UiModel(BackendInterface backend_interface, DebugSession* session) noexcept;
  UiModel(const UiModel&) = delete;
  UiModel& operator=(const UiModel&) = delete;
};

// The key source decided once before the first frame: typed characters when
// the backend does not offer physical detection (flag bit 0 clear), else
// console keycodes when the terminal answered the console keyboard-mode
// request and none when it did not (any terminal that is not a Linux virtual
// console).
KeyboardSource choose_keyboard_source(uint64_t backend_flags, bool console_mode_readable) noexcept;

// Zero-fills the five secret fields, bytes and length, and hides the text.
void wipe_secret_fields(UiModel& model) noexcept;

}  // namespace zox
