/*
 * Runs every external program of the installer through one guard, spawn_guarded. The guard refuses
 * an empty argv and shell or env launchers, forces reap_group, and attaches either the context's
 * cancel flag or a never-set one before handing the spec to the context's runner. run_command and
 * run_capture build on it: they turn any ending other than exit status 0 into CommandFailed and
 * free the CommandResult themselves, while the setup variants first check for a pending cancel and
 * then hold a CancelBlock while the command runs. The small helpers are fixed argvs over these
 * calls. cleanup_target walks a TargetMounts through sync, unmount, close and rmdir, clearing each
 * flag it undoes and retrying unmounts and the close through run_release_command.
 */
#include "installer/install/command_layer.h"

#include <utility>

#include "base/runtime.h"
#include "installer/log/diagnostic_log.h"
#include "installer/model/target_texts.h"
#include "installer/model/validators.h"

namespace zox {

namespace {

// Output caps: 64 KiB bounds every spec's stdin and a capture's stderr, while 256 KiB bounds both
// output streams of run_command.
constexpr uint64_t k64KiB = 64 * 1024;
constexpr uint64_t k256KiB = 256 * 1024;

// Only a normal exit with code 0 counts; a signal ending or any nonzero code is a failure even
// though the runner itself returned a result.
bool clean_exit(const CommandResult& result) {
  return result.status == SubprocessStatus::exited && result.code == 0;
}

// Base spec shared by capture_spec and run_command; the output caps are left for those callers to
// set, and stdin is bounded to 64 KiB whether or not input is given.
CommandSpec plain_spec(OperationId operation, Argv argv, int64_t timeout_ns) {
  CommandSpec spec;
  spec.operation = operation;
  spec.argv = std::move(argv);
  spec.timeout_ns = timeout_ns;
  spec.stdin_max = k64KiB;
  return spec;
}

// Uppercase letters are refused, so a digest must match sha256sum's lowercase form exactly.
bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// An unmount or a close that fails is most often refused as busy for a
// moment (a process that still had a file open, udev probing the volume):
// each is tried a few more times, half a second apart, two seconds in all,
// before the clean-up counts it failed.
constexpr int kReleaseAttempts = 5;
constexpr uint64_t kReleasePauseNs = 500'000'000;

// Writes the single ERROR line naming the operation and its cause; shared by run_cleanup_command
// and the last failed try of a release.
void log_cleanup_failure(OperationId operation, Error error) {
  diagnostic_log(DiagnosticLevel::error, {"target_cleanup=operation_failed operation=", operation_name(operation),
                                          " cause=", log_error(error)});
}

// A release of the clean-up with its retries; only the last failure is an
// error line, each retry a warning. A command that ran into its own timeout
// has already waited long enough and is not tried again.
Result<void> run_release_command(const InstallerContext& context, OperationId operation, const Argv& argv) {
  // Attempt counts from 1, so with kReleaseAttempts at 5 there are at most five commands and four
  // pauses; e.g. failures on tries 1 to 4 and success on try 5 give four warnings and no error
  // line.
  for (int attempt = 1;; ++attempt) {
    // The argv is copied on each try because run_command takes it by value.
    auto done = run_command(context, operation, argv, {}, kCommandTimeoutNs);
    if (done) return done;
    if (attempt == kReleaseAttempts || done.error() == Error::Timeout) {
      log_cleanup_failure(operation, done.error());
      return done;
    }
    diagnostic_log(DiagnosticLevel::warn,
                   {"target_cleanup=retry operation=", operation_name(operation), " attempt=",
                    LogNumber(static_cast<uint64_t>(attempt)), " cause=", log_error(done.error())});
    // Without a pause hook the retries follow one another at once; the hook receives the io
    // context and the pause in nanoseconds.
    if (context.io.pause != nullptr) context.io.pause(context.io.context, kReleasePauseNs);
  }
}

}  // namespace

// Strips only CR and LF, so spaces or tabs at either end survive; input made only of line ends
// yields an empty view.
std::string_view trim_line_ends(std::string_view text) noexcept {
  while (!text.empty() && (text.front() == '\r' || text.front() == '\n')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  return text;
}

// Takes the spec by value so it can overwrite reap_group and cancel without touching the caller's
// copy.
Result<CommandResult> spawn_guarded(const InstallerContext& context, CommandSpec spec) {
  if (spec.argv.empty()) return fail(Error::UnsafeCommand);
  const std::string& program = spec.argv.front();
  // The test is on the path's suffix, e.g. /bin/sh, /usr/bin/bash and /usr/bin/env each end in a
  // refused name.
  if (program.ends_with("/sh") || program.ends_with("/bash") || program.ends_with("/env"))
    return fail(Error::UnsafeCommand);
  // Set unconditionally, so a caller's false is overridden.
  spec.reap_group = true;
  // A blocked command carries the flag nobody sets, so that no runner below
  // hands it the task's.
  spec.cancel = context.cancel_blocked ? &kNeverCanceled : context.cancel;
  // The runner's answer, success or error, is returned as is; a successful CommandResult must be
  // released by the caller with free_command_result.
  return context.runner(spec);
}

Result<CommandResult> spawn_setup(InstallerContext& context, CommandSpec spec) {
  // A pending cancel stops the command before anything starts, unless an outer block is already
  // active, in which case the command runs regardless.
  if (!context.cancel_blocked && cancel_requested(context.cancel)) return fail(Error::Canceled);
  // The block lives until spawn_guarded returns, so the spec gets kNeverCanceled and the command
  // cannot be cut short midway.
  CancelBlock block(context);
  return spawn_guarded(context, std::move(spec));
}

// The returned runner keeps a pointer to context, so context must outlive every use of that
// runner.
CommandRunner guarded_runner(const InstallerContext& context) noexcept {
  // The runner's context is untyped; spawn_guarded only reads it.
  return {const_cast<InstallerContext*>(&context), [](void* self, const CommandSpec& spec) {
            return spawn_guarded(*static_cast<const InstallerContext*>(self), spec);
          }};
}

CommandSpec capture_spec(OperationId operation, Argv argv, int64_t timeout_ns, uint64_t stdout_max) {
  CommandSpec spec = plain_spec(operation, std::move(argv), timeout_ns);
  spec.stdout_max = stdout_max;
  // stderr is capped at 64 KiB for captures, whatever stdout_max the caller chose.
  spec.stderr_max = k64KiB;
  return spec;
}

Result<std::string> run_capture(const InstallerContext& context, OperationId operation, Argv argv,
                                int64_t timeout_ns, uint64_t stdout_max) {
  // TRY passes a runner error such as Timeout or UnsafeCommand through unchanged, so only a run
  // that ended but not cleanly becomes CommandFailed.
  CommandResult result =
      TRY(spawn_guarded(context, capture_spec(operation, std::move(argv), timeout_ns, stdout_max)));
  if (!clean_exit(result)) {
    // Freed on both paths because the result's buffers belong to the caller once spawn_guarded
    // returns.
    free_command_result(result);
    return fail(Error::CommandFailed);
  }
  // The output is copied out before the free, since the view points into the result's buffer.
  std::string output(result.stdout.view());
  free_command_result(result);
  return output;
}

Result<void> run_command(const InstallerContext& context, OperationId operation, Argv argv,
                         std::string_view input, int64_t timeout_ns) {
  CommandSpec spec = plain_spec(operation, std::move(argv), timeout_ns);
  spec.stdout_max = k256KiB;
  spec.stderr_max = k256KiB;
  // An empty input leaves spec.stdin unset, so the runner sees no standard input at all rather
  // than a zero-length one.
  if (!input.empty()) spec.stdin = input;
  CommandResult result = TRY(spawn_guarded(context, std::move(spec)));
  // The exit state is read before the result is freed.
  bool ok = clean_exit(result);
  free_command_result(result);
  if (!ok) return fail(Error::CommandFailed);
  return {};
}

Result<void> run_setup_command(InstallerContext& context, OperationId operation, Argv argv,
                               std::string_view input, int64_t timeout_ns) {
  if (!context.cancel_blocked && cancel_requested(context.cancel)) return fail(Error::Canceled);
  CancelBlock block(context);
  return run_command(context, operation, std::move(argv), input, timeout_ns);
}

Result<void> run_cleanup_command(const InstallerContext& context, OperationId operation, Argv argv) {
  // A single try with no retry; syncs and the directory removal use it, while unmounts and the
  // close go through run_release_command.
  auto done = run_command(context, operation, std::move(argv), {}, kCommandTimeoutNs);
  if (!done) log_cleanup_failure(operation, done.error());
  return done;
}

Result<std::string> hash_file(const InstallerContext& context, std::string_view path) {
  // 4096 bytes of stdout leaves room for the digest plus the echoed file name; the long timeout
  // covers hashing a large file.
  std::string output = TRY(run_capture(context, OperationId::target_file_hash,
                                       {"/usr/bin/sha256sum", "--binary", std::string(path)},
                                       kLongCommandTimeoutNs, 4096));
  // Only the first 64 bytes are checked and kept, and the rest of the line is dropped; e.g. 64 hex
  // digits followed by " *tmp/file\n" yields just the digits.
  if (output.size() < 64) return fail(Error::InvalidHashOutput);
  for (size_t i = 0; i < 64; ++i)
    if (!is_lower_hex(output[i])) return fail(Error::InvalidHashOutput);
  output.resize(64);
  return output;
}

Result<HardwareProfile> read_hardware_profile(const InstallerContext& context) {
  std::string output = TRY(run_capture(context, OperationId::target_hardware_profile,
                                       {"/usr/bin/head", "--lines=1", "/etc/zox/variant"},
                                       kCommandTimeoutNs, 64));
  // Matching is exact and case-sensitive after whitespace trimming, so "Intel" or an empty file
  // gives InvalidHardwareProfile.
  std::string_view variant = trim_whitespace(output);
  if (variant == "intel") return HardwareProfile::intel;
  if (variant == "amd") return HardwareProfile::amd;
  if (variant == "nvidia") return HardwareProfile::nvidia;
  return fail(Error::InvalidHardwareProfile);
}

Result<std::string> target_path(std::string_view root, std::string_view path) {
  // Rejects relative paths, the bare "/", and any ".." substring, even one inside a name such as
  // "/a..b"; root is joined unchecked and without a separator, because path supplies the leading
  // slash.
  if (path.size() < 2 || path.front() != '/' || path.find("..") != std::string_view::npos)
    return fail(Error::InvalidTargetPath);
  std::string joined;
  joined.reserve(root.size() + path.size());
  joined.append(root);
  joined.append(path);
  return joined;
}

Result<std::string> read_identity_uuid(const InstallerContext& context, std::string_view device,
                                       bool luks) {
  Argv argv = luks ? Argv{"/usr/bin/cryptsetup", "luksUUID", std::string(device)}
                   : Argv{"/usr/bin/blkid", "--probe", "--output", "value", "--match-tag", "UUID",
                          std::string(device)};
  std::string output =
      TRY(run_capture(context, OperationId::target_identity_read, std::move(argv), kCommandTimeoutNs, 128));
  // Only line ends are trimmed before is_uuid_text decides, so surrounding spaces make the text
  // fail.
  std::string_view uuid = trim_line_ends(output);
  if (!is_uuid_text(uuid)) return fail(Error::InvalidBootIdentity);
  return std::string(uuid);
}

Result<void> write_target_file(const InstallerContext& context, std::string_view destination,
                               std::string_view mode, std::string_view content) {
  std::string mode_arg = "--mode=";
  // Only the first four characters of mode are used, e.g. "0644" gives "--mode=0644"; a longer
  // string is cut and a shorter one is passed as is.
  mode_arg.append(mode.substr(0, 4));
  // install reads the content from /dev/stdin, so it passes only through standard input and the
  // file gets its mode in the same call.
  return run_command(context, OperationId::target_policy_write,
                     {"/usr/bin/install", std::move(mode_arg), "/dev/stdin", std::string(destination)},
                     content, kCommandTimeoutNs);
}

Result<void> report_progress(const InstallerHooks& hooks, WorkItem item, bool done) {
  // A missing hook counts as success.
  if (hooks.progress == nullptr) return {};
  return hooks.progress(hooks.context, item, done);
}

Result<void> report_stage(const InstallerHooks& hooks, InstallPhase phase) {
  if (hooks.stage == nullptr) return {};
  return hooks.stage(hooks.context, phase);
}

bool efivars_writable(const InstallerContext& context) {
  // Any failure, a nonzero exit or a runner error alike, reads as false.
  return run_command(context, OperationId::firmware_read,
                     {"/usr/bin/test", "-w", "/sys/firmware/efi/efivars"}, {}, kCommandTimeoutNs)
      .has_value();
}

Result<void> cleanup_target(const InstallerContext& context, TargetMounts& target,
                            const InstallerHooks* hooks) {
  // Set by any failed sync, release or removal; later steps still run, but reports stop.
  bool failed = false;
  // Reports stop at the first failed release: the engine then sees the run
  // fail rather than a clean-up that looks complete. A report the engine
  // could not take is ignored: it says nothing about the target, which is
  // released all the same.
  auto report = [&](WorkItem item, bool done) {
    if (hooks == nullptr || hooks->progress == nullptr || failed) return;
    (void)hooks->progress(hooks->context, item, done);
  };
  // attempt runs a step once and release retries it; both record a failure in failed instead of
  // stopping.
  auto attempt = [&](OperationId operation, Argv argv) {
    bool ok = run_cleanup_command(context, operation, std::move(argv)).has_value();
    if (!ok) failed = true;
    return ok;
  };
  auto release = [&](OperationId operation, const Argv& argv) {
    bool ok = run_release_command(context, operation, argv).has_value();
    if (!ok) failed = true;
    return ok;
  };

  report(WorkItem::sync_target, false);
  // Each mounted file system is flushed before anything is unmounted; a failed sync marks failure
  // but does not skip the unmounts.
  if (target.esp_mounted)
    attempt(OperationId::target_sync_esp, {"/usr/bin/sync", "--file-system", target.esp_directory});
  if (target.root_mounted)
    attempt(OperationId::target_sync_root, {"/usr/bin/sync", "--file-system", target.root_directory});
  report(WorkItem::sync_target, true);
  report(WorkItem::unmount_target, false);
  // The ESP is mounted inside the root, so it goes first.
  if (target.esp_mounted &&
      release(OperationId::target_unmount_esp, {"/usr/bin/umount", target.esp_directory}))
    target.esp_mounted = false;
  // Root is unmounted even if the ESP unmount failed; a flag is cleared only on success, so a
  // later call repeats exactly what remains.
  if (target.root_mounted &&
      release(OperationId::target_unmount_root, {"/usr/bin/umount", target.root_directory}))
    target.root_mounted = false;
  report(WorkItem::unmount_target, true);
  // close_encryption is reported only when a mapping is open, so a target without one yields six
  // reports instead of eight.
  if (target.encryption_open) {
    report(WorkItem::close_encryption, false);
    if (release(OperationId::target_close_encryption,
                {"/usr/bin/cryptsetup", "close", target.mapper_name}))
      target.encryption_open = false;
    report(WorkItem::close_encryption, true);
  }
  report(WorkItem::cleanup, false);
  // Removal is not guarded by a flag, so every call, including a repeated one, ends with this
  // rmdir.
  bool removed = attempt(OperationId::target_remove_directory, {"/usr/bin/rmdir", target.root_directory});
  // Any failure skips the final cleanup report and the completion log line.
  if (!removed || failed) return fail(Error::TargetCleanupFailed);
  report(WorkItem::cleanup, true);
  if (failed) return fail(Error::TargetCleanupFailed);
  diagnostic_log(DiagnosticLevel::info, {"target_cleanup=result completed"});
  return {};
}

}  // namespace zox
