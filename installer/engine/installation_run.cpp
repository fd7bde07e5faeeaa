#include "installer/engine/installation_run.h"

#include <cstring>

#include "installer/firmware/firmware_state.h"
#include "installer/log/diagnostic_log.h"
#include "installer/storage/disk_checks.h"
#include "installer/storage/boot_probes.h"
#include "installer/storage/repart_json.h"

namespace zox {
namespace {

constexpr int64_t kRepartPrepareTimeoutNs = 600'000'000'000;
constexpr int64_t kRepartExecuteTimeoutNs = 7'200'000'000'000;
constexpr int64_t kSettleTimeoutNs = 600'000'000'000;
constexpr uint64_t kRepartStdoutMax = 2 * 1024 * 1024;
constexpr uint64_t kRepartStderrMax = 256 * 1024;
constexpr uint64_t kUdevadmCapMax = 64 * 1024;
constexpr std::string_view kProgressSocketName = "/progress.sock";

// The pipeline's stage hook works only while the engine's execution context
// is lent, which is exactly as long as the run.
class ExecutionLoan {
 public:
  explicit ExecutionLoan(EngineReporting& reporting) noexcept : reporting_(reporting) { reporting_.lend_execution(); }
  ~ExecutionLoan() { reporting_.end_execution(); }
  ExecutionLoan(const ExecutionLoan&) = delete;
  ExecutionLoan& operator=(const ExecutionLoan&) = delete;

 private:
  EngineReporting& reporting_;
};

// The encryption key lies in the attempt directory only while
// systemd-repart needs it: once written, every way out of the partitioning
// shreds it, a failure included.
class RepartKey {
 public:
  RepartKey(const ArtifactStore& store, const AttemptPaths& paths) noexcept : store_(store), paths_(paths) {}
  ~RepartKey() {
    if (written_) (void)shred();
  }
  RepartKey(const RepartKey&) = delete;
  RepartKey& operator=(const RepartKey&) = delete;

  [[nodiscard]] Result<void> write(std::string_view passphrase) {
    // Armed before the write: a write that fails half-way may leave bytes.
    written_ = true;
    return store_.write_repart_key(store_.context, paths_, std::as_bytes(std::span(passphrase)), kPrivateFileMode);
  }
  [[nodiscard]] Result<void> shred() {
    if (!written_) return {};
    written_ = false;
    return store_.shred_repart_key(store_.context, paths_);
  }

 private:
  const ArtifactStore& store_;
  const AttemptPaths& paths_;
  bool written_ = false;
};

struct RunSteps {
  const InstallationRun& run;
  const OwnedInstallRequest& request;
  const DiskEntry& reviewed;  // the disk as the user chose it

  EngineReporting& reporting() const noexcept { return *run.reporting; }
  const TargetPlan& plan() const noexcept { return *run.plan; }
  Result<void> report(WorkItem item, bool completed) const { return reporting().report_progress(item, completed, 0); }
};

Result<DiskInventory> fresh_inventory(const InstallationRun& run) {
  return collect_disk_inventory(run.runner, run.walker, run.minimum_target_bytes);
}

// The target disk and the live source as a fresh inventory shows them; the
// inventory is kept for its records.
Result<DiskInventory> revalidate_disk(const RunSteps& steps, bool free_space) {
  DiskInventory fresh = TRY(fresh_inventory(steps.run));
  const DiskEntry* disk = find_disk(fresh, steps.reviewed.id);
  if (disk == nullptr) return fail(Error::TargetDisappeared);
  if (!inventory_unchanged(*steps.run.disk_inventory, fresh) || !disk_still_usable(*disk, steps.reviewed, free_space))
    return fail(Error::IdentityChanged);
  return fresh;
}

Result<void> run_udevadm(const InstallationRun& run, std::vector<std::string> argv, int64_t timeout_ns) {
  CommandSpec spec;
  spec.operation = OperationId::repart_settle;
  spec.argv = std::move(argv);
  spec.timeout_ns = timeout_ns;
  spec.stdin_max = kUdevadmCapMax;
  spec.stdout_max = kUdevadmCapMax;
  spec.stderr_max = kUdevadmCapMax;
  CommandResult result = TRY(run.runner(spec));
  if (result.status != SubprocessStatus::exited || result.code != 0) return fail(Error::CommandFailed);
  return {};
}

// The repart output examined as the review examined its dry run: anything
// the checks refuse is as much a change as different partitions.
Result<void> check_repart_output(const RepartPlan& repart, std::string_view output, std::string_view disk_path,
                                 Error changed, std::vector<RepartPartition>& partitions) {
  auto parsed = parse_repart_json(output);
  if (!parsed || !check_repart_plan(*parsed, /* free_space= */ false, repart.required_bytes) ||
      !check_repart_nodes(*parsed, disk_path) || !repart_partitions_equal(*parsed, repart.partitions))
    return fail(changed);
  partitions = std::move(*parsed);
  return {};
}

Result<void> check_dry_run_unchanged(const RunSteps& steps, const RepartPlan& repart) {
  auto partitions = run_repart_dry_run(steps.run.runner, repart.dry_run_command, /* free_space= */ false,
                                       repart.required_bytes, steps.reviewed.path);
  if (!partitions) {
    if (partitions.error() == Error::InvalidRepartJson || partitions.error() == Error::UnsafeRepartPlan)
      return fail(Error::RepartPlanChanged);
    return fail(partitions.error());
  }
  if (!repart_partitions_equal(*partitions, repart.partitions)) return fail(Error::RepartPlanChanged);
  return {};
}

Result<void> check_firmware_unchanged(const InstallationRun& run, const BootPolicy& boot) {
  FirmwareState now = TRY(read_firmware_state(run.runner));
  if (!firmware_state_equal(now, boot.firmware)) return fail(Error::FirmwareChanged);
  return {};
}

Result<CommandResult> run_repart(const InstallationRun& run, OperationId operation,
                                 const std::vector<std::string>& argv, int64_t timeout_ns, bool with_progress,
                                 const AttemptPaths& attempt) {
  CommandSpec spec;
  spec.operation = operation;
  spec.argv = argv;
  spec.timeout_ns = timeout_ns;
  spec.stdin_max = kUdevadmCapMax;
  spec.stdout_max = kRepartStdoutMax;
  spec.stderr_max = kRepartStderrMax;
  spec.cancel = run.cancel;
  if (with_progress) {
    spec.notify = true;
    spec.notify_path = attempt.attempt_dir;
    spec.notify_path += kProgressSocketName;
    spec.progress_callback = run.reporting->repart_progress();
  }
  return run.runner(spec);
}

bool command_failed(const CommandResult& result) noexcept {
  return result.status != SubprocessStatus::exited || result.code != 0;
}

// The first phase writes only the new, empty table; afterwards the disk must
// be the reviewed one with that table's UUID and no partitions.
Result<DiskInventory> prepare_whole_disk(const RunSteps& steps, const RepartPlan& repart) {
  const InstallationRun& run = steps.run;
  CommandResult prepared =
      TRY(run_repart(run, OperationId::repart_prepare, *repart.prepare_command, kRepartPrepareTimeoutNs,
                     /* with_progress= */ false, repart.attempt));
  if (command_failed(prepared)) return fail(Error::RepartPrepareFailed);
  TRY(run_udevadm(run, {"/usr/bin/udevadm", "settle"}, kSettleTimeoutNs));

  DiskInventory fresh = TRY(fresh_inventory(run));
  const DiskEntry* disk = find_disk(fresh, steps.reviewed.id);
  if (disk == nullptr) return fail(Error::TargetDisappeared);
  if (disk->ptuuid.empty()) return fail(Error::IdentityChanged);
  DiskEntry expected = steps.reviewed;
  expected.ptuuid = disk->ptuuid;
  expected.partitions.clear();
  if (!disk_still_usable(*disk, expected, /* free_space= */ false) || !inventory_unchanged(*run.disk_inventory, fresh))
    return fail(Error::IdentityChanged);
  return fresh;
}

Result<std::vector<RepartPartition>> execute_whole_disk(const RunSteps& steps, const RepartPlan& repart,
                                                        RepartKey& key) {
  auto executed = run_repart(steps.run, OperationId::repart_execute, repart.execute_command, kRepartExecuteTimeoutNs,
                             /* with_progress= */ true, repart.attempt);
  // The key goes before anything else is looked at, whatever the outcome.
  TRY(key.shred());
  if (!executed) return fail(executed.error());
  if (command_failed(*executed)) return fail(Error::RepartExecuteFailed);
  std::vector<RepartPartition> partitions;
  TRY(check_repart_output(repart, executed->stdout.view(), steps.reviewed.path, Error::RepartResultChanged,
                          partitions));
  return partitions;
}

// What every form hands the pipeline from the request.
InstallPlan plan_from_request(const InstallationRun& run, const OwnedInstallRequest& request) {
  InstallPlan plan;
  if (request.network.mode == NetworkMode::wifi && run.wifi.profile != nullptr) {
    plan.wifi_profile = *run.wifi.profile;
    plan.has_wifi_profile = 1;
  }
  if (request.encryption_passphrase) plan.luks_passphrase = request.encryption_passphrase->view();
  plan.hostname = request.hostname;
  plan.timezone = request.timezone;
  plan.keymap = request.keymap;
  plan.username = request.username;
  plan.user_password = request.user_password.view();
  plan.root_password = request.root_password.view();
  plan.voice_enabled = request.voice_enabled;
  plan.encrypt = request.encryption_passphrase ? 1 : 0;
  return plan;
}

// The new ESP as the firmware entry will name it, from systemd-repart's
// report in bytes.
Result<GptPartition> esp_row_of(const RepartPartition& esp, uint64_t sector_size) {
  if (sector_size == 0) return fail(Error::DivisionByZero);
  if (esp.offset % sector_size != 0 || esp.raw_size % sector_size != 0) return fail(Error::UnexpectedRemainder);
  GptPartition row;
  row.region = {esp.offset / sector_size, esp.raw_size / sector_size, esp.partno, 1, partuuid_from(esp.uuid)};
  row.type_guid = std::string(kEspTypeGuid);
  row.name = std::string(kPlannedEspName);
  return row;
}

Result<void> install_whole_disk(const RunSteps& steps) {
  const InstallationRun& run = steps.run;
  EngineReporting& reporting = steps.reporting();
  const TargetPlan& target = steps.plan();
  reporting.stage_begin(InstallStage::final_target_source_revalidation);
  TRY(steps.report(WorkItem::revalidation, false));
  DiskInventory fresh = TRY(revalidate_disk(steps, /* free_space= */ false));
  if (!target.repart_plan) return fail(Error::MissingCommandPlan);
  const RepartPlan& repart = *target.repart_plan;
  TRY(check_dry_run_unchanged(steps, repart));
  fresh = TRY(revalidate_disk(steps, /* free_space= */ false));
  if (target.boot.present) TRY(check_firmware_unchanged(run, target.boot));

  reporting.stage_begin(InstallStage::partition_format_copy_encrypt);
  TRY(steps.report(WorkItem::revalidation, true));
  TRY(reporting.emit(BackendEvent::stage_step(1)));
  TRY(steps.report(WorkItem::storage_prepare, false));

  std::vector<RepartPartition> result;
  {
    RepartKey key(run.artifacts, repart.attempt);
    if (steps.request.encryption_passphrase) TRY(key.write(steps.request.encryption_passphrase->view()));
    if (repart.prepare_command) fresh = TRY(prepare_whole_disk(steps, repart));
    result = TRY(execute_whole_disk(steps, repart, key));
  }
  TRY(steps.report(WorkItem::storage_prepare, true));
  TRY(steps.report(WorkItem::copy_image, true));
  TRY(steps.report(WorkItem::storage_finish, true));

  const RepartPartition* root = find_repart_partition(result, kRootX86TypeGuid);
  if (root == nullptr) return fail(Error::RootPartitionMissing);
  const RepartPartition* esp = find_repart_partition(result, kEspTypeGuid);
  if (esp == nullptr) return fail(Error::EspPartitionMissing);

  reporting.stage_begin(InstallStage::target_open_check_resize_mount);
  InstallPlan plan = plan_from_request(run, steps.request);
  plan.target_device = root->node;
  plan.esp_device = esp->node;
  const DiskEntry* disk = find_disk(fresh, steps.reviewed.id);
  if (target.boot.present) {
    if (disk == nullptr) return fail(Error::TargetDisappeared);
    plan.esp_partition = TRY(esp_row_of(*esp, disk->log_sec));
    plan.disk_path = disk->path;
    plan.boot_policy = &target.boot;
    plan.has_windows = target.boot.grub_windows;
    plan.explicit_boot = 1;
  }
  TRY(run.installer.install(run.installer.context, plan, reporting.hooks()));
  reporting.stage_begin(InstallStage::completion_intent);
  reporting.stage_complete();
  return reporting.emit(BackendEvent::completed());
}

// The last look at the Wi-Fi link: still joined to the network the
// validation chose, whose profile was recorded, and routable.
Result<void> check_wifi_link(const FinalWifiState& wifi, std::string_view network_id) {
  if (!wifi.connector.present || wifi.connector.context == nullptr || wifi.station_path.empty())
    return fail(Error::WifiUnavailable);
  const IwdNetworkRecord* record = nullptr;
  for (const IwdNetworkRecord& network : wifi.networks)
    if (network.id == network_id) record = &network;
  if (record == nullptr) return fail(Error::InvalidNetwork);
  if (wifi.connector.wait_connected == nullptr) return fail(Error::VerificationUnavailable);
  return wifi.connector.wait_connected(*wifi.connector.context, wifi.station_path, *record, kFinalWifiWaitUs);
}

Result<void> check_final_wifi(const FinalWifiState& wifi, std::string_view network_id) {
  diagnostic_log(DiagnosticLevel::info, {"connect_validation=start mode=wifi final=true"});
  if (!wifi.connected_network || *wifi.connected_network != network_id || wifi.profile == nullptr)
    return fail(Error::ConnectivityLost);
  diagnostic_log(DiagnosticLevel::info, {"connect_validation=stage name=association_auth final=true"});
  if (auto linked = check_wifi_link(wifi, network_id); !linked) {
    diagnostic_log(DiagnosticLevel::error, {"connect_validation=result failure=association_auth mode=wifi final=true "
                                            "cause=",
                                            log_error(linked.error())});
    return fail(Error::ConnectivityLost);
  }
  diagnostic_log(DiagnosticLevel::info, {"connect_validation=result success mode=wifi final=true"});
  return {};
}

Result<void> install_free_space(const RunSteps&) { return fail(Error::NotSupported); }

}  // namespace

Result<void> run_installation(const InstallationRun& run, const OwnedInstallRequest& request) {
  EngineReporting& reporting = *run.reporting;
  ExecutionLoan loan(reporting);
  reporting.stage_begin(InstallStage::account_connectivity_preflight);
  TRY(reporting.report_progress(WorkItem::preflight, false, 0));
  TRY(check_account_free(run.runner, request.username));
  TRY(check_source_account(run.runner));
  if (request.network.mode == NetworkMode::wifi) TRY(check_final_wifi(run.wifi, request.network.network_id));
  TRY(reporting.report_progress(WorkItem::preflight, true, 0));
  const DiskEntry* reviewed = find_disk(*run.disk_inventory, request.disk_id);
  if (reviewed == nullptr) return fail(Error::TargetDisappeared);
  RunSteps steps{run, request, *reviewed};
  return request.free_space ? install_free_space(steps) : install_whole_disk(steps);
}

bool is_boot_phase_failure(Error error) noexcept {
  return error == Error::BootFilesIncomplete || error == Error::FirmwareIncomplete;
}

void log_installation_failure(EngineReporting& reporting, Error error) {
  auto stage = reporting.running_stage();
  std::string_view name = stage ? stage_name(*stage) : "none";
  reporting.log_stage_failed(error);
  diagnostic_log(DiagnosticLevel::error,
                 {"installation=operation_failed stage=", name, " cause=", log_error(error)});
}

RetryStatus boot_failure_status(const InstallerBackend& installer, Error error) {
  RetryStatus status;
  if (installer.retry_status) {
    RetryStatus recorded = installer.retry_status(installer.context);
    status.retry_possible = recorded.retry_possible;
    status.passphrase_required = recorded.passphrase_required;
  }
  status.boot_files_ready = error == Error::FirmwareIncomplete ? 1 : 0;
  return status;
}

}  // namespace zox
