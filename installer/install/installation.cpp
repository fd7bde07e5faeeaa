/*
 * Runs one installation from a prepared target through system configuration, verification, boot
 * files and the firmware entry, and can later redo a failed boot setup from a retry record kept in
 * the context. execute_install prepares the target and hands it to configure_verify_and_boot,
 * which takes the steps in a fixed order and reports each boot failure through
 * log_boot_setup_incomplete; that call also sets the record's cause and whether the files were
 * ready. retry_boot_setup checks that record, picks fresh mount and mapper names, and has
 * reopen_and_redo_boot reopen the target and reinstall or only prove the boot files before
 * registering the entry. On success both paths release the target under a CancelBlock and then
 * clear the retry state; installer_backend exposes them as function pointers over a void context.
 */
#include "installer/install/installation.h"

#include <array>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "base/random.h"
#include "installer/install/boot_files.h"
#include "installer/firmware/firmware_registration.h"
#include "installer/install/command_layer.h"
#include "installer/install/system_configuration.h"
#include "installer/install/system_verification.h"
#include "installer/install/target_preparation.h"
#include "installer/log/diagnostic_log.h"
#include "installer/model/target_texts.h"

namespace zox {

namespace {

// What the boot files and the firmware entry need of an installation, from
// the run or from a retry record.
struct BootWork {
  // These references borrow from the run or the retry that built the BootWork, so it must not
  // outlive those objects.
  const std::string& root_directory;
  const std::string& esp_directory;
  const BootSource& source;
  const TargetIdentity& identity;
  bool foreign_esp_write_forbidden = false;
  bool grub = false;
  std::optional<std::string_view> windows_esp_uuid;
  // Written by the registration: the own entry's number and its progress.
  BootPolicy* policy = nullptr;
  std::string_view disk_path;
  const GptPartition* esp_partition = nullptr;
};

Result<void> install_boot_files(InstallerContext& context, const BootWork& work) {
  // A target identity whose present flag is clear is passed on as a null pointer.
  BootFilesTarget target{work.root_directory, work.esp_directory, work.source.profile,
                         work.identity.present ? &work.identity : nullptr, work.grub};
  return configure_boot(context, target, work.source.uki_path, work.foreign_esp_write_forbidden,
                        work.windows_esp_uuid);
}

// Builds the same BootFilesTarget as install_boot_files, but checks it against the source UKI's
// SHA-256 instead of writing anything.
Result<void> prove_boot_files(InstallerContext& context, const BootWork& work) {
  BootFilesTarget target{work.root_directory, work.esp_directory, work.source.profile,
                         work.identity.present ? &work.identity : nullptr, work.grub};
  return verify_boot_files(context, target, work.source.uki_sha256);
}

// efibootmgr runs through the pipeline's own door, so its commands carry the
// worker's cancel flag and are refused or reaped like every other command.
Result<void> register_boot_entry(InstallerContext& context, const BootWork& work) {
  // Precondition: policy and esp_partition must both be set, because they are dereferenced without
  // a check.
  return register_firmware_entry(*work.policy, guarded_runner(context), work.disk_path, *work.esp_partition);
}

// The steps after the target is mounted, up to the firmware entry. Errors
// are the run's.
struct Run {
  InstallerContext& context;
  const InstallPlan& plan;
  const InstallerHooks& hooks;
  PreparedTarget& target;
};

// The policy the registration writes: the record's copy when the run keeps
// one (so a retry resumes where this run stopped), else a copy of the run's
// own, which the review's plan never sees.
Result<BootPolicy*> owned_policy(Run& run, std::optional<BootPolicy>& run_policy) {
  // With a record, the registration writes into the record's policy, and run_policy stays empty.
  if (run.context.retry.present) return &run.context.retry.boot_policy;
  try {
    // When there is no record, plan.boot_policy must be non-null. Its copy can allocate, and
    // bad_alloc is answered as OutOfMemory rather than escaping.
    run_policy.emplace(*run.plan.boot_policy);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  // Points into the caller's optional, so it stays valid only while run_policy in
  // configure_verify_and_boot lives.
  return &*run_policy;
}

Result<void> configure_verify_and_boot(Run& run) {
  std::string live_id = TRY(configure_target_system(run.context, run.plan, run.target, run.hooks));
  BootSource source = TRY(find_boot_source(run.context));
  TRY(verify_installed_system(run.context, run.plan, run.target, live_id, source.profile));
  // The record is filled after verification and before any boot file is written, so a later boot
  // failure has everything a retry needs.
  if (run.plan.explicit_boot && run.plan.raw_copy)
    TRY(fill_retry_record(run.context, run.plan, run.target.identity, source));

  BootWork work{run.target.mounts.root_directory, run.target.mounts.esp_directory, source, run.target.identity};
  // Any nonzero value in the plan forbids writing to a foreign ESP.
  work.foreign_esp_write_forbidden = run.plan.foreign_esp_write_forbidden != 0;
  // GRUB is used only when explicit_boot and has_windows are both set. For example, has_windows
  // without explicit_boot gives false.
  work.grub = run.plan.explicit_boot && run.plan.has_windows;
  if (run.plan.explicit_boot) work.windows_esp_uuid = run.plan.windows_esp_uuid;
  work.disk_path = run.plan.disk_path;
  work.esp_partition = &run.plan.esp_partition;

  // A failure here is logged with files_ready false. A record's cause then becomes interrupted for
  // Timeout or Canceled, and not_retryable for any other error.
  if (auto done = install_boot_files(run.context, work); !done) {
    log_boot_setup_incomplete(run.context, done.error(), false);
    return fail(Error::BootFilesIncomplete);
  }
  TRY(report_progress(run.hooks, WorkItem::boot, true));
  TRY(report_stage(run.hooks, InstallPhase::verification));
  TRY(report_progress(run.hooks, WorkItem::verify, false));
  // A failed proof is treated like a failed install: the files do not count as ready.
  if (auto done = prove_boot_files(run.context, work); !done) {
    log_boot_setup_incomplete(run.context, done.error(), false);
    return fail(Error::BootFilesIncomplete);
  }
  // Marking the files ready before registration lets a retry after a firmware failure skip the
  // install and only prove the files.
  if (run.context.retry.present) run.context.retry.boot_files_ready = 1;
  if (run.plan.explicit_boot) {
    std::optional<BootPolicy> run_policy;
    work.policy = TRY(owned_policy(run, run_policy));
    if (auto done = register_boot_entry(run.context, work); !done) {
      // files_ready true lets the cause become efivars_readonly when the firmware variables are
      // not writable, unless the error was a timeout or a cancel.
      log_boot_setup_incomplete(run.context, done.error(), true);
      return fail(Error::FirmwareIncomplete);
    }
  }
  return {};
}

// The engine's table entries over the context.
Result<void> table_install(void* context, const InstallPlan& plan, const InstallerHooks& hooks) {
  // Each entry casts the void pointer back, so it must be the context given to installer_backend.
  return execute_install(*static_cast<InstallerContext*>(context), plan, hooks);
}
Result<void> table_retry(void* context, std::optional<std::string_view> passphrase, const InstallerHooks& hooks) {
  return retry_boot_setup(*static_cast<InstallerContext*>(context), passphrase, hooks);
}
RetryStatus table_retry_status(void* context) { return retry_status(*static_cast<InstallerContext*>(context)); }
void table_clear(void* context) { clear_retry_state(*static_cast<InstallerContext*>(context)); }
Result<void> table_check_live_source(void* context) {
  return check_live_source(*static_cast<InstallerContext*>(context));
}

// The retry's target as it reopens it; released on every failure.
struct RetryTarget {
  // The mounts' flags are set only after each step succeeds, so they record how far the reopen got
  // before a failure.
  TargetMounts mounts;
  std::string device;
};

Result<void> reopen_and_redo_boot(InstallerContext& context, std::optional<std::string_view> passphrase,
                                  const InstallerHooks& hooks, RetryTarget& target) {
  RetryRecord& record = context.retry;
  TRY(run_command(context, OperationId::target_prepare_directory,
                  {"/usr/bin/mkdir", "--mode=0700", target.mounts.root_directory}, {}, kCommandTimeoutNs));
  // Starts as the raw device and is replaced by the mapper path once an encrypted target is
  // opened.
  target.device = record.root_device;
  if (record.luks_uuid) {
    // The LUKS UUID is checked before unlocking, so a different disk at the recorded device path
    // is refused as TargetChanged.
    std::string luks = TRY(read_identity_uuid(context, record.root_device, true));
    if (luks != *record.luks_uuid) return fail(Error::TargetChanged);
    CommandSpec spec;
    spec.operation = OperationId::target_open_encryption;
    spec.argv = {"/usr/bin/cryptsetup", "open", "--type=luks2", "--key-file=-", record.root_device,
                 target.mounts.mapper_name};
    // retry_boot_setup has already required a passphrase exactly when the record has a LUKS UUID.
    spec.stdin = *passphrase;
    spec.timeout_ns = kCommandTimeoutNs;
    spec.stdin_max = 64 * 1024;
    spec.stdout_max = 256 * 1024;
    spec.stderr_max = 256 * 1024;
    CommandResult result = TRY(spawn_setup(context, std::move(spec)));
    bool exited = result.status == SubprocessStatus::exited;
    uint32_t code = result.code;
    // The result is freed before the status is judged, so every return path below has released it.
    free_command_result(result);
    // Exit code 2 is answered as RetryUnlockFailed. Any other nonzero code, or a process that did
    // not exit, becomes CommandFailed.
    if (exited && code == 2) return fail(Error::RetryUnlockFailed);
    if (!exited || code != 0) return fail(Error::CommandFailed);
    target.mounts.encryption_open = true;
    target.device = target_mapper_path(target.mounts.mapper_name);
  }
  // The filesystem UUID is read from the device actually mounted, which is the mapper when
  // encrypted, and must equal the recorded one.
  if (TRY(read_identity_uuid(context, target.device, false)) != record.fs_uuid) return fail(Error::TargetChanged);
  // The installed root stays read-only: no journal replay during a retry.
  TRY(run_setup_command(context, OperationId::target_mount_root,
                        {"/usr/bin/mount", "--types=ext4", "--options=ro,noload,nodev", target.device,
                         target.mounts.root_directory}));
  target.mounts.root_mounted = true;
  // From here on, a failed attempt leaves the record disabled, so a later retry call answers
  // RetryUnavailable.
  record.disabled = 1;
  TRY(run_setup_command(context, OperationId::target_mount_esp,
                        {"/usr/bin/mount", "--types=vfat", "--options=rw,nodev,nosuid,noexec", record.esp_device,
                         target.mounts.esp_directory}));
  target.mounts.esp_mounted = true;
  TRY(report_progress(hooks, WorkItem::boot, false));

  // The identity is rebuilt with present set, so on a retry the boot files always receive an
  // identity.
  TargetIdentity identity{record.fs_uuid, record.luks_uuid, record.esp_partuuid, true};
  BootSource source{record.source_uki_path, record.source_uki_sha256, record.hardware_profile};
  BootWork work{target.mounts.root_directory, target.mounts.esp_directory, source, identity};
  work.grub = record.has_windows != 0;
  if (record.windows_esp_uuid) work.windows_esp_uuid = *record.windows_esp_uuid;
  work.policy = &record.boot_policy;
  work.disk_path = record.disk_path;
  work.esp_partition = &record.esp_partition;
  // Files proven on an earlier attempt are not rewritten, but they are always proven again.
  if (!record.boot_files_ready) TRY(install_boot_files(context, work));
  TRY(prove_boot_files(context, work));
  record.boot_files_ready = 1;
  TRY(register_boot_entry(context, work));
  return report_progress(hooks, WorkItem::boot, true);
}

}  // namespace

// The log line is written even without a record; only the record update depends on one.
void log_boot_setup_incomplete(InstallerContext& context, Error error, bool files_ready) {
  diagnostic_log(DiagnosticLevel::error, {"boot_setup=incomplete files_ready=", files_ready ? "true" : "false",
                                          " cause=", log_error(error)});
  RetryRecord& record = context.retry;
  if (!record.present) return;
  record.boot_files_ready = files_ready ? 1 : 0;
  // Timeout and Canceled are checked first. For example, Canceled with files_ready true gives
  // interrupted, even when efivars are read-only.
  if (error == Error::Timeout || error == Error::Canceled) record.cause = RetryCause::interrupted;
  else if (files_ready && !efivars_writable(context)) record.cause = RetryCause::efivars_readonly;
  else record.cause = RetryCause::not_retryable;
}

Result<void> fill_retry_record(InstallerContext& context, const InstallPlan& plan, const TargetIdentity& identity,
                               const BootSource& source) {
  // Built aside and moved in, so a failed copy never leaves half a record.
  RetryRecord record;
  try {
    record.root_device = plan.target_device;
    record.esp_device = plan.esp_device;
    record.source_uki_path = source.uki_path;
    record.source_uki_sha256 = source.uki_sha256;
    record.hardware_profile = source.profile;
    record.fs_uuid = identity.fs_uuid;
    record.esp_partuuid = identity.esp_partuuid;
    record.luks_uuid = identity.luks_uuid;
    record.disk_path = plan.disk_path;
    record.esp_partition = plan.esp_partition;
    // A null policy leaves the record's default BootPolicy.
    if (plan.boot_policy != nullptr) record.boot_policy = *plan.boot_policy;
    if (plan.windows_esp_uuid) record.windows_esp_uuid = std::string(*plan.windows_esp_uuid);
  } catch (const std::bad_alloc&) {
    // Clearing on failure matches the header's promise: neither the new record nor any older one
    // survives.
    clear_retry_state(context);
    return fail(Error::OutOfMemory);
  }
  record.has_windows = plan.has_windows;
  // present is set last, just before the move, so the context only ever holds a complete record.
  record.present = 1;
  context.retry = std::move(record);
  return {};
}

Result<void> execute_install(InstallerContext& context, const InstallPlan& plan, const InstallerHooks& hooks) {
  // A failure to prepare is returned as it is, with no recovery.
  PreparedTarget target = TRY(prepare_install_target(context, plan, hooks));
  Run run{context, plan, hooks, target};
  if (auto done = configure_verify_and_boot(run); !done)
    return fail(recover_target(context, target.mounts, done.error()));
  // Once the boot setup is done the run only reports and releases the
  // target: a cancel request from here on would leave it half released.
  CancelBlock block(context);
  auto reported = report_progress(hooks, WorkItem::verify, true);
  if (reported) reported = report_stage(hooks, InstallPhase::target_sync_cleanup);
  if (!reported) return fail(recover_target(context, target.mounts, reported.error()));
  // The final clean-up reports to the engine; its failure is the run's answer
  // without a recovery, and a filled record keeps what it holds.
  TRY(cleanup_target(context, target.mounts, &hooks));
  // Reached only after the clean-up succeeds, so a successful run leaves no record.
  clear_retry_state(context);
  return {};
}

Result<void> retry_boot_setup(InstallerContext& context, std::optional<std::string_view> passphrase,
                              const InstallerHooks& hooks) {
  RetryRecord& record = context.retry;
  if (!record.present || record.disabled || record.cause == RetryCause::not_retryable)
    return fail(Error::RetryUnavailable);
  // A read-only-efivars cause is retried only once the variables are writable again.
  if (record.cause == RetryCause::efivars_readonly && !efivars_writable(context))
    return fail(Error::CauseNotCorrected);
  if (passphrase.has_value() != record.luks_uuid.has_value()) return fail(Error::InvalidRequest);
  // The live UKI's hash and the hardware profile must both still match the record; any difference
  // is SourceChanged.
  if (TRY(hash_file(context, record.source_uki_path)) != record.source_uki_sha256 ||
      TRY(read_hardware_profile(context)) != record.hardware_profile)
    return fail(Error::SourceChanged);

  // 16 random bytes are written as lowercase hex into run_id, giving this retry its own mount
  // directory and mapper name.
  std::array<uint8_t, 16> bytes{};
  TRY(context.io.random_bytes(context.io.context, bytes));
  std::string run_id(kRunIdSize, '0');
  hex_lower(bytes, run_id.data());
  RetryTarget target;
  target.mounts.root_directory = target_mount_dir(run_id);
  target.mounts.mapper_name = target_mapper_name(run_id);
  target.mounts.esp_directory = TRY(target_path(target.mounts.root_directory, "/boot"));

  // The result is kept rather than returned, so the target is cleaned up on failure too.
  auto redone = reopen_and_redo_boot(context, passphrase, hooks, target);
  // Neither clean-up is cut short by a cancel request: the target must not
  // stay mounted or open.
  CancelBlock block(context);
  if (!redone) {
    // The failed clean-up runs without hooks. If it fails as well, the record is disabled. The
    // answer stays the reopen's error.
    if (!cleanup_target(context, target.mounts, nullptr)) record.disabled = 1;
    return fail(redone.error());
  }
  TRY(cleanup_target(context, target.mounts, &hooks));
  clear_retry_state(context);
  return {};
}

InstallerBackend installer_backend(InstallerContext& context) noexcept {
  // The pointer order must follow InstallerBackend's field order.
  return {&context, &table_install, &table_retry, &table_retry_status, &table_clear, &table_check_live_source};
}

}  // namespace zox
