#include "installer/engine/installer_engine.h"

#include "installer/engine/installation_run.h"
#include "installer/engine/retry_target.h"
#include "installer/log/diagnostic_log.h"
#include "installer/model/validators.h"
#include "installer/storage/disk_checks.h"

namespace zox {
namespace {

InstallerEngine& of(void* context) { return *static_cast<InstallerEngine*>(context); }

constexpr BackendDescription kDescription = {.name = {}, .flags = kBackendFlagsAll};

// Passwords and the encryption passphrase: 1 to 1024 bytes without CR, LF
// or NUL, so they pass unchanged through the line-based tools that set them.
bool passes_password_rule(std::string_view text) noexcept {
  return text.size() <= 1024 && is_valid_secret_text(text);
}

bool same_region(const std::optional<GptRegion>& a, const std::optional<GptRegion>& b) noexcept {
  if (a.has_value() != b.has_value()) return false;
  return !a || partition_identity_equal(*a, *b);
}

}  // namespace

InstallerEngine::InstallerEngine(EngineConfig config, const SystemInventory& inventory, DiskInventory disks,
                                 InstallTargetList targets)
    : config_(config),
      commands_{config.runner, config.cancel},
      reporting_(config.clock),
      disk_inventory_(std::move(disks)),
      targets_(std::move(targets)),
      system_(&inventory) {
  inventory_.networks = inventory.networks;
  inventory_.keymaps = inventory.keymaps.rows;
  inventory_.timezones = inventory.timezones.view();
  inventory_.step_titles = install_step_titles();
  inventory_.wifi_status = inventory.wifi_status;
  snapshot_ = inventory_;
  snapshot_.disks = disk_inventory_.choices;
  snapshot_.targets = targets_.targets;
}

ValidationResult InstallerEngine::validate(const InstallRequest& request) const noexcept {
  if (request.network.mode == NetworkMode::wifi) {
    const ChoiceEntry* network = find_by_id(inventory_.networks, request.network.network_id);
    if (network == nullptr) return ValidationReason::invalid_network;
    if (network->needs_passphrase && !is_valid_wifi_passphrase(request.network.wifi_passphrase))
      return ValidationReason::missing_wifi_password;
  }
  if (find_by_id(inventory_.keymaps, request.keymap) == nullptr) return ValidationReason::invalid_keymap;
  if (find_timezone(inventory_.timezones, request.timezone) == nullptr) return ValidationReason::invalid_timezone;
  if (!validate_hostname(request.hostname)) return ValidationReason::missing_hostname;
  if (request.username.empty()) return ValidationReason::missing_username;
  if (!validate_username(request.username)) return ValidationReason::invalid_username;
  if (!passes_password_rule(request.user_password)) return ValidationReason::missing_user_password;
  if (!passes_password_rule(request.root_password)) return ValidationReason::missing_root_password;
  if (request.encryption_passphrase && !passes_password_rule(*request.encryption_passphrase))
    return ValidationReason::missing_encryption_password;
  const DiskEntry* disk = find_disk(disk_inventory_, request.disk_id);
  if (disk == nullptr || !(request.free_space ? disk->gpt_ready : disk->eligible))
    return ValidationReason::invalid_disk;
  return std::nullopt;
}

Result<void> InstallerEngine::check_idle() const {
  if (request_ || connect_request_ || reporting_.has_unread_event()) return fail(Error::Busy);
  return {};
}

// The installation must be the one the screens reviewed: same plan, disk,
// area, encryption and boot order.
bool InstallerEngine::matches_plan(const InstallRequest& request) const noexcept {
  const ReviewOptions& options = plan_.options;
  return plan_.present && request.plan_id != 0 && request.plan_id == plan_.plan_id &&
         request.disk_id == plan_.disk_id && request.free_space == options.free_space &&
         request.encryption_passphrase.has_value() == (options.encrypt != 0) &&
         request.boot_order == options.boot_order && same_region(request.region, options.region);
}

Result<void> InstallerEngine::begin(const InstallRequest& request) {
  TRY(check_idle());
  if (validate(request) || !matches_plan(request)) return fail(Error::InvalidPlan);
  auto copy = copy_install_request(copier_, request);
  if (!copy) return fail(Error::BackendFailure);
  request_ = std::move(*copy);
  reporting_.reset_progress(/* encryption= */ request.encryption_passphrase.has_value(),
                            /* wifi= */ request.network.mode == NetworkMode::wifi);
  if (auto reported = reporting_.report_progress(WorkItem::validation, true, 0); !reported) {
    // Nothing will step an installation whose begin failed; keeping it
    // would refuse every later request.
    wipe_request();
    return fail(Error::BackendFailure);
  }
  return {};
}

Result<void> InstallerEngine::run_installation_step() {
  InstallationRun run;
  run.runner = runner();
  run.cancel = config_.cancel;
  run.walker = config_.walker;
  run.artifacts = config_.artifacts;
  run.installer = config_.installer;
  run.minimum_target_bytes = config_.minimum_target_bytes;
  run.reporting = &reporting_;
  run.disk_inventory = &disk_inventory_;
  run.plan = &plan_;
  if (config_.random.fill) run.random = config_.random;
  run.wifi.connected_network = wifi_connection_.connected_network;
  if (wifi_connection_.profile) run.wifi.profile = &*wifi_connection_.profile;
  if (system_ != nullptr) {
    run.wifi.connector = system_->wifi_connector;
    run.wifi.station_path = system_->station_path;
    run.wifi.networks = system_->network_records;
  }
  auto ran = run_installation(run, *request_);
  if (!ran) return finish_failed_installation(ran.error());
  cleanup();
  wipe_request();
  return {};
}

// Exactly one final event: retry_status when only the boot setup failed
// (the plan survives while a retry is possible), failed otherwise, after the
// disk lists are read again so that the screens show the disks as they are.
Result<void> InstallerEngine::finish_failed_installation(Error error) {
  log_installation_failure(reporting_, error);
  if (is_boot_phase_failure(error)) {
    RetryStatus status = boot_failure_status(config_.installer, error);
    auto queued = reporting_.emit(BackendEvent::retry_status(status));
    wipe_request();
    if (!status.retry_possible) cleanup();
    if (!queued) return fail(Error::BackendFailure);
    return {};
  }
  refresh_disks();
  auto queued = reporting_.emit(BackendEvent::failed(failure_reason_for(error)));
  cleanup();
  wipe_request();
  if (!queued) return fail(Error::BackendFailure);
  return {};
}

Result<void> InstallerEngine::connect(const NetworkRequest& request) {
  TRY(check_idle());
  if (request.mode != NetworkMode::wifi) return fail(Error::InvalidPlan);
  const ChoiceEntry* network = find_by_id(inventory_.networks, request.network_id);
  if (network == nullptr || (network->needs_passphrase && !is_valid_wifi_passphrase(request.wifi_passphrase)))
    return fail(Error::InvalidPlan);
  auto copy = copy_network_choice(copier_, request);
  if (!copy) return fail(Error::BackendFailure);
  connect_request_ = std::move(*copy);
  return {};
}

// The check runs to its end here; the request, with its passphrase, goes
// whatever the outcome.
Result<void> InstallerEngine::run_connect_step() {
  ConnectValidationContext context{.runner = runner(),
                                   .reporting = &reporting_,
                                   .networks = inventory_.networks,
                                   .system = system_,
                                   .cancel = config_.cancel};
  auto ran = run_connect_validation(context, *connect_request_, wifi_connection_);
  connect_request_.reset();
  return ran;
}

// Keeps the previous lists when either cannot be built.
void InstallerEngine::refresh_disks() {
  auto fresh = collect_disk_inventory(runner(), config_.walker, config_.minimum_target_bytes);
  if (!fresh) {
    diagnostic_log(DiagnosticLevel::error, {"target_rediscovery=failed cause=", log_error(fresh.error())});
    return;
  }
  auto targets = collect_install_targets(*fresh, config_.minimum_target_bytes);
  if (!targets) {
    diagnostic_log(DiagnosticLevel::error, {"target_rediscovery=failed cause=", log_error(targets.error())});
    return;
  }
  disk_inventory_ = std::move(*fresh);
  targets_ = std::move(*targets);
  snapshot_.disks = disk_inventory_.choices;
  snapshot_.targets = targets_.targets;
}

Result<void> InstallerEngine::review(const ReviewRequest& request) {
  TRY(check_idle());
  cleanup();
  auto summary = review_plan(request);
  if (!summary) {
    Error error = summary.error();
    reporting_.log_stage_failed(error);
    // A failed review leaves nothing behind, a staged attempt included.
    cleanup();
    diagnostic_log(DiagnosticLevel::warn, {"target_review=unavailable cause=", log_error(error)});
    uint8_t status = error == Error::NoExistingBootDefault   ? kPlanStatusNoExistingBootDefault
                     : error == Error::SectorSizeUnsupported ? kPlanStatusSectorSizeUnsupported
                                                             : kPlanStatusUnavailable;
    summary = unavailable_plan_summary(status);
  }
  // A review error reaches the screens only through this event.
  if (!reporting_.emit(BackendEvent::plan_ready(*summary))) return fail(Error::BackendFailure);
  return {};
}

Result<PlanSummary> InstallerEngine::review_plan(const ReviewRequest& request) {
  // Without the pipeline's context no plan could ever be installed.
  if (config_.installer.context == nullptr) return fail(Error::BackendFailure);
  reporting_.stage_begin(InstallStage::plan_target_source_validation);
  ReviewContext context{.runner = runner(),
                        .walker = config_.walker,
                        .store = config_.artifacts,
                        .minimum_bytes = config_.minimum_target_bytes,
                        .inventory = &disk_inventory_,
                        .cancel = config_.cancel};
  PlanSummary summary = TRY(review_target_plan(context, request, plan_));
  reporting_.stage_complete();
  return summary;
}

void InstallerEngine::cleanup() noexcept {
  if (config_.installer.clear_retry_state) config_.installer.clear_retry_state(config_.installer.context);
  if (plan_.repart_plan && !plan_.repart_plan->attempt.attempt_dir.empty() && config_.artifacts.discard_attempt)
    config_.artifacts.discard_attempt(config_.artifacts.context, plan_.repart_plan->attempt);
  // The plan id counts reviews across plans, so that an installation request
  // naming an earlier review never matches a later one.
  uint64_t plan_id = plan_.plan_id;
  plan_ = TargetPlan{};
  plan_.plan_id = plan_id;
}

// Only the boot part of a failed free-space installation is redone, and
// only once the disk is proven to hold what that installation left. The
// outcome reaches the screens as an event; only a failure to queue it is an
// error of the request.
Result<void> InstallerEngine::retry_boot_setup(std::optional<std::string_view> passphrase) {
  TRY(check_idle());
  const InstallerBackend& installer = config_.installer;
  bool possible = installer.retry_status && installer.retry_status(installer.context).retry_possible;
  if (!possible || !installer.retry_boot_setup || !plan_.present || !plan_.edit_present)
    return fail(Error::InvalidPlan);
  reporting_.lend_execution();
  auto retried = run_boot_retry(passphrase);
  reporting_.end_execution();
  if (retried) {
    reporting_.stage_complete();
    cleanup();
    if (!reporting_.emit(BackendEvent::completed())) return fail(Error::BackendFailure);
    return {};
  }
  Error error = retried.error();
  reporting_.log_stage_failed(error);
  diagnostic_log(DiagnosticLevel::error, {"boot_retry=failed cause=", log_error(error)});
  RetryStatus status = installer.retry_status(installer.context);
  // A wrong passphrase or firmware variables still read-only leave the
  // installed system untouched, so the user may try again; after anything
  // else the installed root may have been mounted and nothing is offered.
  if (error != Error::RetryUnlockFailed && error != Error::CauseNotCorrected) status.retry_possible = 0;
  auto queued = reporting_.emit(BackendEvent::retry_status(status));
  if (!status.retry_possible) cleanup();
  if (!queued) return fail(Error::BackendFailure);
  return {};
}

Result<void> InstallerEngine::run_boot_retry(std::optional<std::string_view> passphrase) {
  RetryTargetChecks checks{runner(), config_.walker, config_.minimum_target_bytes};
  // Held open and locked until the pipeline is done with the disk.
  UniqueFd disk = TRY(recheck_retry_target(checks, disk_inventory_, plan_));
  const InstallerBackend& installer = config_.installer;
  return installer.retry_boot_setup(installer.context, passphrase, reporting_.hooks());
}

// ---- the table ----

BackendDescription InstallerEngine::op_describe(void*) { return kDescription; }

InventorySnapshot InstallerEngine::op_snapshot(void* context) { return of(context).snapshot_; }

ValidationResult InstallerEngine::op_validate(void* context, const InstallRequest& request) {
  return of(context).validate(request);
}

Result<void> InstallerEngine::op_connect(void* context, const NetworkRequest& request) {
  return of(context).connect(request);
}

Result<void> InstallerEngine::op_begin(void* context, const InstallRequest& request) {
  return of(context).begin(request);
}

PolledEvent InstallerEngine::op_step(void* context) {
  InstallerEngine& self = of(context);
  if (self.connect_request_) {
    if (auto ran = self.run_connect_step(); !ran) return PolledEvent{.error = ran.error()};
  }
  if (self.request_) {
    if (auto ran = self.run_installation_step(); !ran) return PolledEvent{.error = ran.error()};
  }
  auto event = self.reporting_.take_event();
  if (!event) return {};
  return PolledEvent{.event = *event, .present = 1};
}

void InstallerEngine::op_reset(void* context) {
  InstallerEngine& self = of(context);
  self.cleanup();
  self.wipe_request();
  self.connect_request_.reset();
  // A profile without its association (or the reverse) would let a later
  // check skip the association and install without the profile.
  self.wifi_connection_ = WifiConnectionRecord{};
  self.reporting_.clear_events();
  self.snapshot_.disks = {};
  self.snapshot_.targets = {};
  self.targets_ = InstallTargetList{};
  self.disk_inventory_ = DiskInventory{};
}

void InstallerEngine::op_set_event_sink(void* context, EventSink sink) { of(context).reporting_.set_sink(sink); }

Result<void> InstallerEngine::op_review(void* context, const ReviewRequest& request) {
  return of(context).review(request);
}

Result<void> InstallerEngine::op_retry(void* context, std::optional<std::string_view> passphrase) {
  return of(context).retry_boot_setup(passphrase);
}

const BackendOps InstallerEngine::kOps = {
    .describe = op_describe,
    .snapshot = op_snapshot,
    .validate_request = op_validate,
    .connect_network = op_connect,
    .begin_installation = op_begin,
    .poll_event = op_step,
    .reset = op_reset,
    .set_event_sink = op_set_event_sink,
    .wake_fd = nullptr,
    .start_worker = nullptr,
    .review_target = op_review,
    .retry_boot_setup = op_retry,
};

}  // namespace zox
