#include "installer/engine/installation_run.h"

#include <unistd.h>

#include <atomic>
#include <cstring>

#include "base/runtime.h"
#include "installer/blockdev/device_numbers.h"
#include "installer/engine/target_device.h"
#include "installer/firmware/firmware_state.h"
#include "installer/log/diagnostic_log.h"
#include "installer/model/validators.h"
#include "installer/storage/disk_checks.h"
#include "installer/storage/boot_probes.h"
#include "installer/storage/partition_edit.h"
#include "installer/storage/repart_json.h"
#include "installer/storage/source_probe.h"

namespace zox {
namespace {

constexpr int64_t kRepartPrepareTimeoutNs = 600'000'000'000;
constexpr int64_t kRepartExecuteTimeoutNs = 7'200'000'000'000;
constexpr int64_t kSettleTimeoutNs = 600'000'000'000;
constexpr int64_t kTriggerTimeoutNs = 30'000'000'000;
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
    if (!written_) return;
    // The run has already failed; the key's fate must still be on record.
    if (auto shredded = shred(); !shredded)
      diagnostic_log(DiagnosticLevel::error, {"repart_key=shred_failed cause=", log_error(shredded.error())});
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
                                 const AttemptPaths& attempt, const std::atomic<uint8_t>* cancel) {
  CommandSpec spec;
  spec.operation = operation;
  spec.argv = argv;
  spec.timeout_ns = timeout_ns;
  spec.stdin_max = kUdevadmCapMax;
  spec.stdout_max = kRepartStdoutMax;
  spec.stderr_max = kRepartStderrMax;
  spec.cancel = cancel;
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
                     /* with_progress= */ false, repart.attempt, run.cancel));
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
  // systemd-repart holds the target's new partitions through mappings and
  // loop devices of its own while it formats, encrypts and copies, and only
  // it knows them: killed half-way it would leave them attached to the
  // disk. So it is never cut short once started; a cancel request ends the
  // run before it, or right after it returns.
  if (cancel_requested(steps.run.cancel)) return fail(Error::Canceled);
  auto executed = run_repart(steps.run, OperationId::repart_execute, repart.execute_command, kRepartExecuteTimeoutNs,
                             /* with_progress= */ true, repart.attempt, &kNeverCanceled);
  // The key goes before anything else is looked at, whatever the outcome.
  TRY(key.shred());
  if (cancel_requested(steps.run.cancel)) return fail(Error::Canceled);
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
Result<void> check_wifi_link(const FinalWifiState& wifi, std::string_view network_id,
                             const std::atomic<uint8_t>* cancel) {
  if (!wifi.connector.present || wifi.connector.context == nullptr || wifi.station_path.empty())
    return fail(Error::WifiUnavailable);
  const IwdNetworkRecord* record = nullptr;
  for (const IwdNetworkRecord& network : wifi.networks)
    if (network.id == network_id) record = &network;
  if (record == nullptr) return fail(Error::InvalidNetwork);
  if (wifi.connector.wait_connected == nullptr) return fail(Error::VerificationUnavailable);
  return wifi.connector.wait_connected(*wifi.connector.context, wifi.station_path, *record, kFinalWifiWaitUs,
                                       cancel);
}

Result<void> check_final_wifi(const FinalWifiState& wifi, std::string_view network_id,
                              const std::atomic<uint8_t>* cancel) {
  diagnostic_log(DiagnosticLevel::info, {"connect_validation=start mode=wifi final=true"});
  if (!wifi.connected_network || *wifi.connected_network != network_id || wifi.profile == nullptr)
    return fail(Error::ConnectivityLost);
  diagnostic_log(DiagnosticLevel::info, {"connect_validation=stage name=association_auth final=true"});
  if (auto linked = check_wifi_link(wifi, network_id, cancel); !linked) {
    diagnostic_log(DiagnosticLevel::error, {"connect_validation=result failure=association_auth mode=wifi final=true "
                                            "cause=",
                                            log_error(linked.error())});
    // A stop of the worker is no lost link.
    if (linked.error() == Error::Canceled) return linked;
    return fail(Error::ConnectivityLost);
  }
  diagnostic_log(DiagnosticLevel::info, {"connect_validation=result success mode=wifi final=true"});
  return {};
}

// A look into an ESP that failed for any reason but a cancel means the disk
// is no longer what the review saw.
Error changed_unless_canceled(Error error) noexcept {
  return error == Error::Canceled ? Error::Canceled : Error::TargetChanged;
}

// The Windows loader the review verified must still be where it was, on a
// volume with the same id.
Result<void> recheck_windows(const RunSteps& steps, const ProbeRunner& probe, const FirmwareState& firmware,
                             const DiskEntry& disk, const DiskInventory& fresh) {
  const TargetPlan& target = steps.plan();
  WindowsCandidate windows = TRY(find_windows_candidates(firmware, disk, fresh.disks, &target.area));
  if (!target.boot.windows_esp_uuid) return {};
  if (windows.kind != WindowsKind::verified) return fail(Error::TargetChanged);
  auto volume = verify_windows_loader(probe, windows);
  if (!volume) return fail(changed_unless_canceled(volume.error()));
  if (!*volume || !equal_ignoring_ascii_case(**volume, *target.boot.windows_esp_uuid))
    return fail(Error::TargetChanged);
  return {};
}

// The entries that would boot the partition the area replaces must be the
// ones the review found, in the same order.
Result<void> recheck_stale_routes(const RunSteps& steps, const ProbeRunner& probe, const FirmwareState& firmware,
                                  const DiskEntry& disk, const DiskInventory& fresh) {
  const TargetPlan& target = steps.plan();
  if (!target.area.is_partition || target.boot.stale_routes.empty()) return {};
  auto stale = verify_selected_esp_route(probe, firmware, disk, fresh.disks, target.area);
  if (!stale) return fail(changed_unless_canceled(stale.error()));
  if (*stale != target.boot.stale_routes) return fail(Error::TargetChanged);
  return {};
}

FreeSpaceEdit edit_of(const TargetPlan& target) {
  return {target.layout, target.area, target.esp_partition, target.root_partition, target.source_bytes,
          target.encrypt != 0};
}

// Writes the edited table, makes it durable and asks the kernel to read it
// again; the context is released either way.
Result<void> write_partition_table(GptHandle& handle) {
  fdisk_context* context = handle.context.get();
  if (fdisk_write_disklabel(context) != 0) return fail(Error::FdiskFailed);
  if (::fsync(fdisk_get_devfd(context)) != 0) return fail(Error::GptSyncFailed);
  if (fdisk_reread_partition_table(context) != 0) return fail(Error::KernelRereadFailed);
  return {};
}

// udev's view of the disk and its two new partitions, brought up to date
// before anything opens them by name.
Result<void> trigger_new_partitions(const RunSteps& steps) {
  const TargetPlan& target = steps.plan();
  std::vector<std::string> names = {steps.reviewed.kname};
  for (const GptPartition* planned : {&target.esp_partition, &target.root_partition}) {
    std::string device = TRY(partition_device_path(steps.reviewed.path, planned->region.entry));
    names.push_back(device.substr(device.rfind('/') + 1));
  }
  for (const std::string& name : names)
    TRY(run_udevadm(steps.run,
                    {"/usr/bin/udevadm", "trigger", "--action=change", "--settle", sysfs_block_path(name)},
                    kTriggerTimeoutNs));
  return {};
}

// The new partitions as the kernel lists them now: the table is exactly the
// reviewed one with the two rows added, and each row is a device nothing
// holds.
struct NewPartitions {
  PartitionEntry root;
  PartitionEntry esp;
};

Result<NewPartitions> find_new_partitions(const RunSteps& steps, const DiskEntry& disk) {
  const TargetPlan& target = steps.plan();
  GptHandle handle;
  TRY(open_gpt_readonly(handle, disk.path));
  GptLayout layout = TRY(read_gpt_layout(handle));
  TRY(check_layout_against_gpt(edit_of(target), layout));
  NewPartitions found;
  found.root = TRY(find_partition_device(disk, target.root_partition, layout.sector_size));
  found.esp = TRY(find_partition_device(disk, target.esp_partition, layout.sector_size));
  TRY(verify_target_identity(disk, found.root));
  TRY(verify_target_identity(disk, found.esp));
  return found;
}

Result<void> install_free_space(const RunSteps& steps) {
  const InstallationRun& run = steps.run;
  EngineReporting& reporting = steps.reporting();
  const TargetPlan& target = steps.plan();
  if (!target.edit_present) return fail(Error::MissingCommandPlan);
  reporting.stage_begin(InstallStage::final_target_source_revalidation);
  TRY(steps.report(WorkItem::revalidation, false));

  // The lock keeps other writers away from here on. The disk is not opened
  // exclusively yet: the looks into its ESPs below mount its partitions,
  // which an exclusive open of the whole disk would refuse.
  DeviceIdentity identity = TRY(parse_dev_numbers(steps.reviewed));
  UniqueFd locked = TRY(open_verified_target(steps.reviewed.path, identity, TargetOpen::shared));
  DiskInventory fresh = TRY(revalidate_disk(steps, /* free_space= */ true));
  const DiskEntry* disk = find_disk(fresh, steps.reviewed.id);
  uint64_t source_bytes = TRY(probe_source_device(run.runner, *run.disk_inventory));
  if (source_bytes != target.source_bytes) return fail(Error::IdentityChanged);
  auto firmware = read_firmware_state(run.runner);
  if (!firmware) return fail(firmware.error() == Error::Canceled ? Error::Canceled : Error::TargetChanged);
  if (!firmware_state_equal(*firmware, target.boot.firmware)) return fail(Error::FirmwareChanged);
  ProbeRunner probe{run.runner, run.cancel};
  TRY(recheck_windows(steps, probe, *firmware, *disk, fresh));
  TRY(recheck_stale_routes(steps, probe, *firmware, *disk, fresh));

  // Now nothing else may hold the disk while its table is written: a second,
  // exclusive descriptor under the lock already held.
  UniqueFd exclusive =
      TRY(open_verified_target(steps.reviewed.path, identity, TargetOpen::exclusive_under_held_lock));
  {
    GptHandle handle;
    TRY(open_gpt_readonly(handle, steps.reviewed.path, exclusive.get()));
    TRY(apply_partition_edit(handle, edit_of(target)));
    TRY(steps.report(WorkItem::revalidation, true));
    reporting.stage_begin(InstallStage::partition_format_copy_encrypt);
    // The screens move on from the plan's validation as the partitioning
    // begins, as they do for a whole disk.
    TRY(reporting.emit(BackendEvent::stage_step(1)));
    TRY(steps.report(WorkItem::storage_prepare, false));
    TRY(write_partition_table(handle));
  }
  exclusive.reset();
  locked.reset();
  TRY(trigger_new_partitions(steps));

  locked = TRY(open_verified_target(steps.reviewed.path, identity, TargetOpen::shared));
  fresh = TRY(fresh_inventory(run));
  disk = find_disk(fresh, steps.reviewed.id);
  if (disk == nullptr) return fail(Error::TargetDisappeared);
  if (!disk->eligible || !inventory_unchanged(*run.disk_inventory, fresh)) return fail(Error::IdentityChanged);
  NewPartitions created = TRY(find_new_partitions(steps, *disk));
  uint64_t attempts = TRY(fat_id_attempts(fresh));
  FatVolumeId volume_id = TRY(choose_fat_volume_id(fresh, run.random, attempts));
  TRY(steps.report(WorkItem::storage_prepare, true));

  InstallPlan plan = plan_from_request(run, steps.request);
  plan.target_device = created.root.path;
  plan.esp_device = created.esp.path;
  plan.source_device = run.disk_inventory->source.path;
  plan.source_bytes = source_bytes;
  plan.target_capacity = created.root.size;
  std::memcpy(plan.esp_volume_id, volume_id.data(), volume_id.size());
  plan.raw_copy = 1;
  plan.disk_path = disk->path;
  plan.esp_partition = target.esp_partition;
  plan.boot_policy = &target.boot;
  if (target.boot.grub_windows && target.boot.windows_esp_uuid) plan.windows_esp_uuid = *target.boot.windows_esp_uuid;
  plan.has_windows = target.boot.grub_windows;
  plan.explicit_boot = 1;
  // Stage partition_format_copy_encrypt runs on into the pipeline's raw copy.
  TRY(run.installer.install(run.installer.context, plan, reporting.hooks()));
  return reporting.emit(BackendEvent::completed());
}

}  // namespace

Result<void> run_installation(const InstallationRun& run, const OwnedInstallRequest& request) {
  EngineReporting& reporting = *run.reporting;
  // Without the pipeline nothing may be partitioned that it would not finish,
  // nor without the check of what it will read from the live medium.
  if (run.installer.install == nullptr || run.installer.check_live_source == nullptr)
    return fail(Error::BackendFailure);
  ExecutionLoan loan(reporting);
  reporting.stage_begin(InstallStage::account_connectivity_preflight);
  TRY(reporting.report_progress(WorkItem::preflight, false, 0));
  TRY(check_account_free(run.runner, request.username));
  TRY(check_source_account(run.runner));
  // Whatever the pipeline reads from the live medium after the disk is
  // written is read now: a medium it could not finish with ends the run
  // while the disk is untouched.
  TRY(run.installer.check_live_source(run.installer.context));
  if (request.network.mode == NetworkMode::wifi)
    TRY(check_final_wifi(run.wifi, request.network.network_id, run.cancel));
  TRY(reporting.report_progress(WorkItem::preflight, true, 0));
  const DiskEntry* reviewed = find_disk(*run.disk_inventory, request.disk_id);
  if (reviewed == nullptr) return fail(Error::TargetDisappeared);
  // The copy of the live root must be mountable from the disk's sectors.
  TRY(check_sector_size_fits(reviewed->log_sec, TRY(probe_source_block_size(run.runner, *run.disk_inventory))));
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
