/*
 * Connects UiModel with the backend in two directions. Outgoing requests (network connect, plan
 * review, boot retry, install) are built from the model's row selections and the current inventory
 * snapshot, then sent through the BackendOps table; a missing table or entry counts as a failed
 * request. Incoming, poll_backend_events takes at most one event per call and folds it into the
 * model, usually ending in set_screen. Selections are indexes into snapshot lists, and an index
 * past the end gives a null row or an empty id, never a read outside the list.
 */
#include "installer/ui/ui_requests.h"

#include "installer/log/diagnostic_log.h"
#include "installer/diagnostics/debug_tasks.h"
#include "installer/ui/list_lookups.h"
#include "installer/ui/screen_state.h"

namespace zox {
namespace {

// Null for an index past the end; the index is unsigned, so this single comparison covers every
// bad value.
template <typename Row>
const Row* row_at(std::span<const Row> rows, uint64_t index) noexcept {
  return index < rows.size() ? &rows[index] : nullptr;
}

// An out-of-range row gives an empty id rather than an error.
std::string_view id_of(std::span<const ChoiceEntry> rows, uint64_t index) noexcept {
  const ChoiceEntry* row = row_at(rows, index);
  return row != nullptr ? row->id : std::string_view();
}

// No region for a whole-disk install, or when no target is found at the chosen indexes.
std::optional<GptRegion> chosen_region(const UiModel& model, const InventorySnapshot& snapshot) noexcept {
  const InstallTarget* target = chosen_install_target(model, snapshot);
  if (target == nullptr) return std::nullopt;
  return target->region;
}

// Only bit 0 counts: choices 1 and 3 give keep_existing, and 0 and 2 give zox_first.
BootOrder boot_order_of(uint8_t choice) noexcept {
  return (choice & 1) != 0 ? BootOrder::keep_existing : BootOrder::zox_first;
}

void fail_operation(UiModel& model) noexcept {
  model.failure_reason = FailureReason::operation_failed;
  set_screen(model, Screen::failure);
}

// Returns false when there is no session or nothing was reaped. A finished discovery moves on to
// debug_select; a task finished on any other debug screen leads to debug_result.
bool poll_debug_task(UiModel& model) noexcept {
  if (model.debug_session == nullptr || !debug_task_reap(*model.debug_session)) return false;
  model.debug_passphrase.clear();
  set_screen(model, model.screen == Screen::debug_discover ? Screen::debug_select : Screen::debug_result);
  return true;
}

// Scroll and cursor are reset because the new plan's lines need not match the old ones.
// boot_default_pending is consumed once, so only the first plan after it is set can open
// boot_default.
void apply_plan(UiModel& model, const PlanSummary& plan) noexcept {
  model.plan_pending = false;
  model.plan = plan;
  model.summary_scroll = 0;
  model.summary_max_scroll = 0;
  model.cursor = 0;
  if (!model.boot_default_pending) return;
  model.boot_default_pending = false;
  if (plan.status == kPlanStatusNoExistingBootDefault) {
    // Nothing to keep: Zox becomes the boot default without asking.
    model.boot_default_choice = 0;
    // Asks again with choice 0, which maps to zox_first. This request clears the plan just stored
    // and sets plan_pending again.
    request_plan_review(model);
  } else if (plan.ready != 0) {
    set_screen(model, Screen::boot_default);
  }
}

// A step with no title fails the installation rather than indexing past the titles. Either way the
// event counts as handled.
bool apply_stage_step(UiModel& model, uint64_t step) noexcept {
  auto titles = inventory_snapshot(model).step_titles;
  if (step >= titles.size()) {
    fail_operation(model);
    return true;
  }
  model.step_index = step;
  diagnostic_log(DiagnosticLevel::info,
                 {"installation=progress step=", LogNumber(step), " stage=", titles[step]});
  return true;
}

bool apply_progress(UiModel& model, const ProgressPayload& progress) noexcept {
  if (model.screen != Screen::progress) return false;
  // A value of 100 is refused here; only the completed event sets it. A repeated percent is
  // accepted, but one that goes back fails: after 40, 40 passes and 39 fails.
  if (progress.percent >= 100 || progress.percent < model.progress_percent) {
    diagnostic_log(DiagnosticLevel::error, {"progress=invalid percent=", LogNumber(uint64_t{progress.percent}),
                                            " previous=", LogNumber(uint64_t{model.progress_percent})});
    fail_operation(model);
    return true;
  }
  // Only the low five bits of the item are kept.
  model.progress_item = static_cast<WorkItem>(static_cast<uint8_t>(progress.item) & 0x1F);
  model.progress_item_done = progress.completed;
  model.progress_percent = progress.percent;
  return true;
}

bool apply_event(UiModel& model, const BackendEvent& event) noexcept {
  const BackendEventPayload& payload = event.payload;
  // Only the low four bits choose the kind. The payload masks below likewise cap each enum's raw
  // value: two bits for the phase and the failure reason, three for the stage.
  switch (static_cast<BackendEventKind>(static_cast<uint8_t>(event.kind) & 0x0F)) {
    case BackendEventKind::connect_status:
      model.wifi_status = static_cast<ConnectPhase>(payload.bytes[0] & 0x03);
      return true;
    case BackendEventKind::network_ready:
      model.connect_pending = false;
      model.wifi_status.reset();
      model.connect_result.reset();
      // A network that becomes ready moves on to the keyboard screen only from the two wifi
      // screens.
      if (model.screen == Screen::wifi_network || model.screen == Screen::wifi_password)
        set_screen(model, Screen::keyboard);
      return true;
    case BackendEventKind::connect_result:
      model.connect_pending = false;
      model.wifi_status.reset();
      model.connect_result = static_cast<ConnectValidationStage>(payload.bytes[0] & 0x07);
      return true;
    case BackendEventKind::plan_ready:
      apply_plan(model, payload.plan);
      return true;
    case BackendEventKind::retry_status:
      model.retry_boot_files_ready = payload.retry.boot_files_ready;
      model.retry_possible = payload.retry.retry_possible;
      model.retry_needs_passphrase = payload.retry.passphrase_required;
      model.retry_status_known = true;
      // Also wipes every secret, so a retry that needs the passphrase uses only what is typed into
      // encryption_password after this event.
      model.retry_mode = false;
      wipe_secret_fields(model);
      set_screen(model, Screen::failure);
      return true;
    case BackendEventKind::stage_step:
      return apply_stage_step(model, payload.step);
    case BackendEventKind::progress:
      return apply_progress(model, payload.progress);
    case BackendEventKind::completed:
      // Set directly, because apply_progress refuses 100.
      model.progress_percent = 100;
      diagnostic_log(DiagnosticLevel::info, {"installation=completed"});
      wipe_secret_fields(model);
      set_screen(model, Screen::complete);
      return true;
    case BackendEventKind::failed: {
      auto reason = static_cast<FailureReason>(payload.bytes[0] & 0x03);
      diagnostic_log(DiagnosticLevel::error, {"installation=failed screen=", screen_name(model.screen),
                                              " reason=", failure_reason_name(reason)});
      // A failure that arrives while still loading is marked so that poll_backend_events stops
      // polling on the failure screen.
      model.worker_start_failed = model.screen == Screen::loading;
      model.failure_reason = reason;
      set_screen(model, Screen::failure);
      return true;
    }
  }
  return false;  // a kind this version does not know
}

}  // namespace

void clear_plan(UiModel& model) noexcept { model.plan = PlanSummary{}; }

const InstallTarget* chosen_install_target(const UiModel& model, const InventorySnapshot& snapshot) noexcept {
  if (!model.free_space) return nullptr;
  return disk_target_at(snapshot, model.selected_disk, model.selected_region);
}

void connect_selected_wifi(UiModel& model) noexcept {
  // The password is hidden even when no row is selected.
  model.password_visible = false;
  InventorySnapshot snapshot = inventory_snapshot(model);
  const ChoiceEntry* row = row_at(snapshot.networks, model.selected_wifi);
  if (row == nullptr) return;
  model.connect_result.reset();
  // Set before the send so the screen shows a running check; it is reset again if the send fails.
  model.wifi_status = ConnectPhase::association_auth;
  NetworkRequest request{NetworkMode::wifi, row->id, model.wifi_password.view()};
  const BackendOps* ops = model.backend.ops;
  Result<void> sent = ops != nullptr && ops->connect_network != nullptr
                          ? ops->connect_network(model.backend.context, request)
                          : Result<void>(fail(Error::NotSupported));
  if (sent) {
    model.connect_pending = true;
    return;
  }
  diagnostic_log(DiagnosticLevel::error, {"connect_validation=begin_failed cause=", log_error(sent.error())});
  model.wifi_status.reset();
  // A send that fails is shown as a failed check at the https stage, and connect_pending stays
  // unchanged.
  model.connect_result = ConnectValidationStage::https;
}

void request_plan_review(UiModel& model) noexcept {
  // The old plan is dropped and the summary screen is shown before the request goes out, so the
  // summary waits for the plan-ready event.
  model.summary_max_scroll = 0;
  model.summary_scroll = 0;
  clear_plan(model);
  set_screen(model, Screen::summary);
  model.cursor = 0;
  InventorySnapshot snapshot = inventory_snapshot(model);
  ReviewRequest request{
      .disk_id = id_of(snapshot.disks, model.selected_disk),
      .region = chosen_region(model, snapshot),
      .free_space = static_cast<uint8_t>(model.free_space ? 1 : 0),
      .encrypt = static_cast<uint8_t>(model.encrypt ? 1 : 0),
      .boot_order = boot_order_of(model.boot_default_choice),
  };
  const BackendOps* ops = model.backend.ops;
  if (ops != nullptr && ops->review_target != nullptr && ops->review_target(model.backend.context, request)) {
    model.plan_pending = true;
    return;
  }
  // A refused or missing review leaves the summary with an unavailable status; plan_pending is set
  // only when the request is accepted.
  model.plan.status = kPlanStatusUnavailable;
}

void retry_boot_setup_request(UiModel& model) noexcept {
  // Without a known status that allows a retry, nothing is sent and the passphrase stays as it is.
  if (!model.retry_status_known || model.retry_possible == 0) return;
  std::optional<std::string_view> passphrase;
  if (model.retry_needs_passphrase != 0) passphrase = model.encryption_passphrase.view();
  const BackendOps* ops = model.backend.ops;
  bool accepted = ops != nullptr && ops->retry_boot_setup != nullptr &&
                  ops->retry_boot_setup(model.backend.context, passphrase).has_value();
  if (accepted) {
    set_screen(model, Screen::progress);
  } else {
    model.retry_mode = false;
    set_screen(model, Screen::failure);
  }
  // Runs after both outcomes of the call, so the passphrase is not kept after a retry request.
  model.encryption_passphrase.clear();
}

// Many fields are views into the model's text buffers and secrets, so the request is only valid
// while those stay unchanged. Wifi fields are filled only in wifi mode, the encryption passphrase
// only when encrypting, and the timezone only for a row in range.
InstallRequest build_install_request(UiModel& model, const InventorySnapshot& snapshot) noexcept {
  InstallRequest request;
  request.network.mode = model.network_mode;
  if (model.network_mode == NetworkMode::wifi) {
    request.network.network_id = id_of(snapshot.networks, model.selected_wifi);
    request.network.wifi_passphrase = model.wifi_password.view();
  }
  request.keymap = id_of(snapshot.keymaps, model.selected_keymap);
  if (const TimezoneEntry* zone = row_at(snapshot.timezones.entries, model.selected_timezone))
    request.timezone = zone->name;
  request.hostname = model.hostname.view();
  request.username = model.username.view();
  request.user_password = model.user_password.view();
  request.root_password = model.root_password.view();
  request.disk_id = id_of(snapshot.disks, model.selected_disk);
  if (model.encrypt) request.encryption_passphrase = model.encryption_passphrase.view();
  request.region = chosen_region(model, snapshot);
  request.plan_id = model.plan.plan_id;
  request.free_space = model.free_space ? 1 : 0;
  request.boot_order = boot_order_of(model.boot_default_choice);
  request.voice_enabled = model.local_voice ? 1 : 0;
  return request;
}

void begin_installation_request(UiModel& model) noexcept {
  // Nothing is sent until a plan reports ready.
  if (model.plan.ready == 0) return;
  InventorySnapshot snapshot = inventory_snapshot(model);
  InstallRequest request = build_install_request(model, snapshot);
  diagnostic_log(DiagnosticLevel::info,
                 {"installation=requested network=", network_mode_name(model.network_mode), " disk_mode=",
                  model.free_space ? "free_space" : "full_disk", " encrypted=",
                  log_bool(request.encryption_passphrase.has_value())});
  const BackendOps* ops = model.backend.ops;
  // A missing validator is treated as an invalid_disk result; a truthy result carries the reason
  // the request was refused.
  ValidationResult reason = ops != nullptr && ops->validate_request != nullptr
                                ? ops->validate_request(model.backend.context, request)
                                : ValidationResult(ValidationReason::invalid_disk);
  if (reason) {
    diagnostic_log(DiagnosticLevel::error, {"installation=validation_failed reason=", validation_reason_name(*reason)});
    model.validation_reason = reason;
    set_screen(model, Screen::failure);
    return;
  }
  // ops cannot be null here, because a null table gives invalid_disk above and returns before this
  // line.
  Result<void> begun = ops->begin_installation != nullptr ? ops->begin_installation(model.backend.context, request)
                                                          : Result<void>(fail(Error::NotSupported));
  if (!begun) {
    diagnostic_log(DiagnosticLevel::error, {"installation=begin_failed cause=", log_error(begun.error())});
    fail_operation(model);
    return;
  }
  // Progress starts again from zero, so apply_progress's check that the percent never drops is
  // measured against 0 for this run.
  model.step_index = 0;
  model.progress_item = WorkItem::validation;
  model.progress_item_done = 0;
  model.progress_percent = 0;
  model.validation_reason.reset();
  model.failure_reason.reset();
  set_screen(model, Screen::progress);
}

bool poll_backend_events(UiModel& model) noexcept {
  // Checks run in order: debug screens reap the debug task, welcome and a failed start never poll,
  // and loading moves to network as soon as the snapshot has keymaps, without taking an event.
  if (is_debug_screen(model.screen)) return poll_debug_task(model);
  if (model.screen == Screen::welcome || (model.screen == Screen::failure && model.worker_start_failed)) return false;
  if (model.screen == Screen::loading && !inventory_snapshot(model).keymaps.empty()) {
    set_screen(model, Screen::network);
    return true;
  }
  const BackendOps* ops = model.backend.ops;
  if (ops == nullptr || ops->poll_event == nullptr) return false;
  PolledEvent polled = ops->poll_event(model.backend.context);
  // A failed poll is treated like a failed operation; on the loading screen it also stops further
  // polling.
  if (polled.error != Error::None) {
    diagnostic_log(DiagnosticLevel::error, {"backend=poll_failed screen=", screen_name(model.screen),
                                            " cause=", log_error(polled.error)});
    model.worker_start_failed = model.screen == Screen::loading;
    fail_operation(model);
    return true;
  }
  // No event waiting: the model is unchanged.
  if (polled.present == 0) return false;
  return apply_event(model, polled.event);
}

}  // namespace zox
