/*
 * Checks an install plan, then prepares a target disk step by step up to mounted root and ESP
 * partitions. name_target derives the run's names from 16 random bytes, and Run carries the
 * context, plan, hooks and target through every step. The order is fixed: create the mount
 * directory, then optionally wipe and format, open the encryption, copy the image and format the
 * ESP. After that it checks, re-identifies and grows the root file system, reads the boot identity
 * and mounts both file systems. Each setup command sets a flag in TargetMounts as soon as it
 * answers. A failed step hands those flags to recover_target, which releases what they name and
 * answers the step's error.
 */
#include "installer/install/target_preparation.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <utility>

#include "base/random.h"
#include "installer/firmware/boot_policy.h"
#include "installer/log/diagnostic_log.h"
#include "installer/model/validators.h"

namespace zox {

namespace {

// Upper bound in bytes for each password and passphrase accepted by usable_secret.
constexpr size_t kSecretMax = 1024;
constexpr uint64_t k64KiB = 64 * 1024;
constexpr uint64_t k256KiB = 256 * 1024;

bool usable_secret(std::string_view secret) {
  // A secret must be non-empty, at most 1024 bytes long, and contain no line break or NUL.
  return !secret.empty() && secret.size() <= kSecretMax && !has_line_break_or_nul(secret);
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Lowercases ASCII only; every other byte is returned unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The run's state while the steps execute: the names and the flags that say
// what the recovery has to release.
struct Run {
  InstallerContext& context;
  const InstallPlan& plan;
  const InstallerHooks& hooks;
  PreparedTarget& target;

  // Holds references only, so the steps write their results straight into the caller's
  // PreparedTarget.
  std::string_view target_device() const { return plan.target_device; }

  Result<void> progress(WorkItem item, bool done) const { return report_progress(hooks, item, done); }
  Result<void> stage(InstallPhase phase) const { return report_stage(hooks, phase); }
  Result<void> command(OperationId operation, Argv argv, std::string_view input = {},
                       int64_t timeout_ns = kCommandTimeoutNs) const {
    return run_command(context, operation, std::move(argv), input, timeout_ns);
  }
  // A command whose result the recovery releases: never cut short, so the
  // flag that owns it is set as soon as it answers.
  Result<void> setup(OperationId operation, Argv argv, std::string_view input = {}) const {
    return run_setup_command(context, operation, std::move(argv), input);
  }
  std::string_view passphrase() const { return plan.luks_passphrase.value_or(std::string_view{}); }
};

Result<void> check_capacity(const InstallPlan& plan) {
  if (!is_device_path(plan.source_device) || plan.source_bytes == 0) return fail(Error::InvalidCapacity);
  // The needed size is computed from the source size with the encryption flag; a target below it
  // is rejected before anything is wiped.
  uint64_t needed = TRY(required_target_size(plan.source_bytes, plan.encrypt != 0, 4096));
  if (plan.target_capacity < needed) return fail(Error::InvalidCapacity);
  return {};
}

Result<void> wipe_and_format(const Run& run) {
  TRY(check_capacity(run.plan));
  std::string device(run.target_device());
  // wipefs runs first, then luksFormat only when encrypting. The passphrase reaches cryptsetup on
  // standard input through --key-file=-.
  TRY(run.command(OperationId::selected_wipe, {"/usr/bin/wipefs", "--all", device}));
  if (run.plan.encrypt) {
    TRY(run.command(OperationId::selected_format,
                    {"/usr/bin/cryptsetup", "luksFormat", "--batch-mode", "--type=luks2",
                     "--cipher=aes-xts-plain64", "--key-size=512", "--offset=32768", "--pbkdf=argon2id",
                     "--key-file=-", device},
                    run.passphrase(), kLongCommandTimeoutNs));
  }
  return {};
}

Result<void> open_encryption(const Run& run) {
  TRY(run.progress(WorkItem::open_encryption, false));
  std::string device(run.target_device());
  // The raw-copy form adds --allow-discards and --persistent to the open; the other form opens
  // with the plain options.
  Argv argv = run.plan.raw_copy
                  ? Argv{"/usr/bin/cryptsetup", "open", "--type=luks2", "--allow-discards", "--persistent",
                         "--key-file=-", device, run.target.mounts.mapper_name}
                  : Argv{"/usr/bin/cryptsetup", "open", "--type=luks2", "--key-file=-", device,
                         run.target.mounts.mapper_name};
  TRY(run.setup(OperationId::target_open_encryption, std::move(argv), run.passphrase()));
  // Set right after the mapping answers, so a later failure makes the recovery close it.
  run.target.mounts.encryption_open = true;
  return run.progress(WorkItem::open_encryption, true);
}

Result<uint64_t> device_size(const Run& run, std::string_view device) {
  std::string output = TRY(run_capture(run.context, OperationId::selected_source,
                                       {"/usr/bin/blockdev", "--getsize64", std::string(device)},
                                       kCommandTimeoutNs, 128));
  // Only line ends are trimmed. Trailing text, an empty answer or a value beyond uint64 is
  // rejected: Overflow for the last case, InvalidCapacity for the others.
  std::string_view digits = trim_line_ends(output);
  uint64_t size = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
  if (ec == std::errc::result_out_of_range) return fail(Error::Overflow);
  if (ec != std::errc() || digits.empty() || end != digits.data() + digits.size())
    return fail(Error::InvalidCapacity);
  return size;
}

Result<void> copy_image(const Run& run) {
  const InstallPlan& plan = run.plan;
  // The size is measured on root_device, which is the mapping when encrypting, so encryption's
  // overhead is already taken off.
  uint64_t capacity = TRY(device_size(run, run.target.root_device));
  if (capacity < plan.source_bytes) return fail(Error::InvalidCapacity);
  TRY(run.progress(WorkItem::copy_image, false));
  TRY(copy_raw_image(run.context, plan.source_device, run.target.root_device, plan.source_bytes));
  TRY(run.progress(WorkItem::copy_image, true));
  TRY(run.progress(WorkItem::storage_finish, false));
  std::string_view volume_id(plan.esp_volume_id, sizeof(plan.esp_volume_id));
  // Every byte of the planned volume id must be a hex digit before mkfs.fat is given it.
  for (char c : volume_id)
    if (!is_hex_digit(c)) return fail(Error::InvalidRequest);
  std::string esp(plan.esp_device);
  TRY(run.command(OperationId::selected_format,
                  {"/usr/bin/mkfs.fat", "-F", "32", "-n", "Zox ESP", "-i", std::string(volume_id), esp}));
  std::string output = TRY(run_capture(run.context, OperationId::target_identity_read,
                                       {"/usr/bin/blkid", "--probe", "--output", "value", "--match-tag",
                                        "UUID", esp},
                                       kCommandTimeoutNs, 128));
  std::string_view seen = trim_line_ends(output);
  if (!is_fat_volume_id(seen)) return fail(Error::EspFormatVerificationFailed);
  // blkid shows the id as XXXX-XXXX, so characters 4 to 7 of the plan are read one place later to
  // skip the dash. For example, plan "1a2b3c4d" matches "1A2B-3C4D", and i=4 reads seen[5]='3'.
  // The comparison ignores case.
  for (size_t i = 0; i < 8; ++i) {
    char shown = seen[i < 4 ? i : i + 1];
    if (lower(shown) != lower(volume_id[i])) return fail(Error::EspFormatVerificationFailed);
  }
  return run.progress(WorkItem::storage_finish, true);
}

Result<void> check_and_grow_root(const Run& run) {
  const std::string& device = run.target.root_device;
  TRY(run.progress(WorkItem::check_filesystem, false));
  CommandSpec spec;
  spec.operation = OperationId::target_filesystem_check;
  spec.argv = {"/usr/bin/e2fsck", "-f", "-y", device};
  spec.timeout_ns = kLongCommandTimeoutNs;
  spec.stdin_max = k64KiB;
  spec.stdout_max = k256KiB;
  spec.stderr_max = k256KiB;
  CommandResult result = TRY(spawn_guarded(run.context, std::move(spec)));
  // 1 means errors were found and corrected.
  bool clean = result.status == SubprocessStatus::exited && result.code <= 1;
  free_command_result(result);
  if (!clean) return fail(Error::FilesystemCheckFailed);
  TRY(run.progress(WorkItem::check_filesystem, true));

  TRY(run.progress(WorkItem::resize_filesystem, false));
  // The copy carries the live image's UUID; the installed system gets its own.
  TRY(run.command(OperationId::target_filesystem_identity, {"/usr/bin/tune2fs", "-U", "random", device}));
  // Runs only after the forced check above has passed.
  TRY(run.command(OperationId::target_filesystem_resize, {"/usr/bin/resize2fs", device}, {},
                  kLongCommandTimeoutNs));
  return run.progress(WorkItem::resize_filesystem, true);
}

Result<void> read_boot_identity(const Run& run) {
  TargetIdentity& identity = run.target.identity;
  // The file-system UUID is read from the root device, and the LUKS UUID from the raw target
  // device only when encrypting.
  identity.fs_uuid = TRY(read_identity_uuid(run.context, run.target.root_device, false));
  if (run.plan.encrypt) identity.luks_uuid = TRY(read_identity_uuid(run.context, run.target_device(), true));
  identity.esp_partuuid = std::string(run.plan.esp_partition.region.partuuid_text());
  // Set last, so the identity counts as present only when every read succeeded.
  identity.present = true;
  return {};
}

Result<void> mount_target(const Run& run) {
  TargetMounts& mounts = run.target.mounts;
  TRY(run.progress(WorkItem::mount_target, false));
  TRY(run.setup(OperationId::target_mount_root, {"/usr/bin/mount", "--types=ext4", "--options=rw,nodev",
                                                 run.target.root_device, mounts.root_directory}));
  mounts.root_mounted = true;
  // The ESP mount point is created inside the mounted root, so it must follow the root mount. A
  // failure here leaves only root_mounted set.
  TRY(run.command(OperationId::target_prepare_esp,
                  {"/usr/bin/install", "--directory", "--mode=0700", mounts.esp_directory}));
  TRY(run.setup(OperationId::target_mount_esp,
                {"/usr/bin/mount", "--types=vfat", "--options=rw,nodev,nosuid,noexec",
                 std::string(run.plan.esp_device), mounts.esp_directory}));
  mounts.esp_mounted = true;
  TRY(run.progress(WorkItem::mount_target, true));
  // Ends by announcing the system-files stage; the configuration step expects system_files to be
  // running.
  TRY(run.stage(InstallPhase::identity_profile_system_files));
  return run.progress(WorkItem::system_files, false);
}

Result<void> prepare_steps(const Run& run) {
  TRY(run.command(OperationId::target_prepare_directory,
                  {"/usr/bin/mkdir", "--mode=0700", run.target.mounts.root_directory}));
  // Wiping and copying happen only in the raw-copy form. Opening the encryption depends on the
  // encrypt flag alone, and the checks, identity read and mount run in both forms.
  if (run.plan.raw_copy) TRY(wipe_and_format(run));
  if (run.plan.encrypt) TRY(open_encryption(run));
  if (run.plan.raw_copy) TRY(copy_image(run));
  TRY(check_and_grow_root(run));
  if (run.plan.explicit_boot) TRY(read_boot_identity(run));
  return mount_target(run);
}

Result<PreparedTarget> name_target(InstallerContext& context, const InstallPlan& plan) {
  std::array<uint8_t, 16> bytes{};
  // The run id is the lowercase hex of 16 random bytes. The mount directory, mapper name and
  // mapper path all derive from it, so names from different runs do not collide.
  TRY(context.io.random_bytes(context.io.context, bytes));
  PreparedTarget target;
  target.run_id.resize(kRunIdSize);
  hex_lower(bytes, target.run_id.data());
  target.mounts.root_directory = target_mount_dir(target.run_id);
  target.mounts.mapper_name = target_mapper_name(target.run_id);
  target.mapper_path = target_mapper_path(target.mounts.mapper_name);
  target.mounts.esp_directory = TRY(target_path(target.mounts.root_directory, "/boot"));
  // Later steps use root_device for the file system: the mapping when encrypting, the target
  // device otherwise.
  target.root_device = plan.encrypt ? target.mapper_path : std::string(plan.target_device);
  return target;
}

}  // namespace

Result<void> copy_raw_image(const InstallerContext& context, std::string_view source, std::string_view target,
                            uint64_t bytes) {
  CommandSpec spec;
  spec.operation = OperationId::selected_copy;
  // iflag=fullblock makes each read fill whole blocks. conv=fsync flushes the output before dd
  // exits, and nocreat refuses a target that does not exist.
  spec.argv = {"/usr/bin/dd",
               "if=" + std::string(source),
               "of=" + std::string(target),
               "bs=4M",
               "iflag=fullblock",
               "count=" + std::to_string(bytes) + "B",
               "conv=fsync,notrunc,nocreat"};
  spec.timeout_ns = kRawCopyTimeoutNs;
  spec.stdin_max = k64KiB;
  spec.stdout_max = 1024;
  spec.stderr_max = 4096;
  // dd's report is read below, so it must be in the C locale's wording.
  spec.minimal_environment = true;
  CommandResult result = TRY(spawn_guarded(context, std::move(spec)));
  // A zero exit alone is not enough; dd's report must also name exactly `bytes`.
  bool complete = result.status == SubprocessStatus::exited && result.code == 0 &&
                  dd_copy_complete(result.stderr.view(), bytes);
  free_command_result(result);
  if (!complete) return fail(Error::IncompleteCopy);
  return {};
}

Result<void> check_install_plan(const InstallPlan& plan) noexcept {
  if (plan.foreign_esp_write_forbidden) return fail(Error::ForeignEspWriteForbidden);
  TRY(validate_hostname(plan.hostname));
  TRY(validate_timezone_name(plan.timezone));
  TRY(validate_keymap_name(plan.keymap));
  TRY(validate_username(plan.username));
  // Any one of these rejects the plan with InvalidRequest. For example, encrypt set without a
  // passphrase, or a passphrase without encrypt, fails the equality test. The Windows and
  // boot-policy tests apply only with an explicit boot.
  bool bad = !is_device_path(plan.target_device) || !is_device_path(plan.esp_device) ||
             !usable_secret(plan.user_password) || !usable_secret(plan.root_password) ||
             plan.luks_passphrase.has_value() != (plan.encrypt != 0) ||
             (plan.explicit_boot && plan.windows_esp_uuid.has_value() != (plan.has_windows != 0)) ||
             (plan.explicit_boot && (plan.boot_policy == nullptr || !plan.boot_policy->present)) ||
             (plan.luks_passphrase && !usable_secret(*plan.luks_passphrase));
  if (bad) return fail(Error::InvalidRequest);
  return {};
}

bool dd_copy_complete(std::string_view text, uint64_t bytes) noexcept {
  std::array<std::string_view, 3> lines;
  // Takes exactly three LF-ended lines and rejects any text after them. For example, "10+0 records
  // in\n10+0 records out\n41943040 bytes (42 MB, 40 MiB) copied, 0.1 s, 400 MB/s\n" passes for
  // bytes=41943040.
  for (std::string_view& line : lines) {
    size_t end = text.find('\n');
    if (end == std::string_view::npos) return false;
    line = text.substr(0, end);
    text.remove_prefix(end + 1);
  }
  if (!text.empty()) return false;
  if (!lines[0].ends_with(" records in") || !lines[1].ends_with(" records out")) return false;
  if (lines[2].find(" copied,") == std::string_view::npos) return false;
  std::string_view last = lines[2];
  uint64_t copied = 0;
  // The last line must start with a number followed by " bytes", and that number must equal
  // `bytes`.
  auto [end, ec] = std::from_chars(last.data(), last.data() + last.size(), copied);
  if (ec != std::errc() || end == last.data()) return false;
  std::string_view rest(end, last.data() + last.size() - end);
  return rest.starts_with(" bytes") && copied == bytes;
}

Error recover_target(InstallerContext& context, TargetMounts& mounts, Error step_error) {
  // A cancel request of the worker cannot interrupt the release of mounts
  // and mappings; each command still has its own timeout.
  CancelBlock block(context);
  uint64_t start = context.io.monotonic_ns(context.io.context);
  diagnostic_log(DiagnosticLevel::info, {"stage=start id=target_sync_cleanup recovery=true"});
  // Passes no hooks, so the clean-up reports no progress.
  auto cleaned = cleanup_target(context, mounts, nullptr);
  uint64_t elapsed_ms = (context.io.monotonic_ns(context.io.context) - start) / 1'000'000;
  if (!cleaned) {
    // Marks a recorded retry as impossible only when a retry record exists.
    if (context.retry.present) context.retry.cause = RetryCause::not_retryable;
    diagnostic_log(DiagnosticLevel::error,
                   {"stage=failed id=target_sync_cleanup recovery=true duration_ms=", LogNumber(elapsed_ms),
                    " cause=", log_error(cleaned.error())});
    diagnostic_log(DiagnosticLevel::error,
                   {"target_cleanup=result failed_after_primary cause=", log_error(cleaned.error())});
  } else {
    diagnostic_log(DiagnosticLevel::info, {"stage=completed id=target_sync_cleanup recovery=true duration_ms=",
                                           LogNumber(elapsed_ms)});
  }
  // Answers the failed step's error on both branches; a clean-up error is only logged.
  return step_error;
}

Result<PreparedTarget> prepare_install_target(InstallerContext& context, const InstallPlan& plan,
                                              const InstallerHooks& hooks) {
  // Clears the retry state before the plan check, so a rejected plan leaves no earlier retry
  // record behind.
  clear_retry_state(context);
  TRY(check_install_plan(plan));
  PreparedTarget target = TRY(name_target(context, plan));
  Run run{context, plan, hooks, target};
  // A failure in the check or in naming returns without recovery, since nothing has been created
  // yet; only failures inside prepare_steps go through recover_target.
  auto prepared = prepare_steps(run);
  if (!prepared) return fail(recover_target(context, target.mounts, prepared.error()));
  return target;
}

}  // namespace zox
