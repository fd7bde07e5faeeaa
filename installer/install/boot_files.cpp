/*
 * Writes and checks the installed system's boot files by running fixed tools through the command
 * layer. Every change on the target is a bootctl, grub-install, install, sync or mv run under an
 * operation id and a deadline, and every check is a sha256 of a file. configure_boot runs its
 * steps in order and stops at the first failure. verify_boot_files rebuilds the loader entry,
 * loader.conf and grub.cfg texts with the same builders the writers use and compares digests. The
 * provisioning helpers probe the medium's key file with test, read it with cat under a cap, and
 * validate every line before anything is copied.
 */
#include "installer/install/boot_files.h"

#include <algorithm>
#include <array>
#include <utility>

#include "installer/install/command_layer.h"
#include "installer/log/diagnostic_log.h"
#include "installer/model/boot_texts.h"
#include "installer/model/sha256.h"
#include "installer/model/validators.h"

namespace zox {
namespace {

// Caps the output captured from a test probe, which prints nothing that is used.
constexpr uint64_t k64KiB = 64 * 1024;

// Types are matched exactly, so "sk-ssh-ed25519" without its suffix or "ssh-dss" is refused.
constexpr std::array<std::string_view, 7> kKeyTypes = {
    "ssh-ed25519",
    "ssh-rsa",
    "ecdsa-sha2-nistp256",
    "ecdsa-sha2-nistp384",
    "ecdsa-sha2-nistp521",
    "sk-ssh-ed25519@openssh.com",
    "sk-ecdsa-sha2-nistp256@openssh.com",
};

// The base64 alphabet plus '=' padding.
bool is_base64_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=';
}

// Called only for trimmed lines that are neither blank nor comments. The length check comes first,
// so an overlong line is LineTooLong even if it is also malformed.
Result<void> check_key_line(std::string_view line) {
  if (line.size() > kProvisioningLineMax) return fail(Error::LineTooLong);
  size_t type_end = line.find_first_of(" \t");
  // A type with no blank after it, such as "ssh-ed25519" alone, has no key.
  if (type_end == std::string_view::npos) return fail(Error::InvalidKey);
  std::string_view type = line.substr(0, type_end);
  bool known = false;
  for (std::string_view candidate : kKeyTypes) known = known || type == candidate;
  if (!known) return fail(Error::InvalidKey);
  std::string_view rest = line.substr(type_end);
  // Skips the blanks after the type; min() turns npos, for a rest made only of blanks, into
  // removing all of it, which leaves an empty key.
  rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(" \t")));
  // The key runs up to the next blank; any comment after it is not checked.
  std::string_view key = rest.substr(0, rest.find_first_of(" \t"));
  // Fewer than four bytes is refused, e.g. "AAA".
  if (key.size() < 4) return fail(Error::InvalidKey);
  for (char c : key)
    if (!is_base64_byte(c)) return fail(Error::InvalidKey);
  return {};
}

// How a `test` probe ended: its exit status, or nothing when it did not exit
// normally. Runner errors (a timeout, say) pass through unchanged.
Result<std::optional<uint32_t>> probe_exit(const InstallerContext& context, OperationId operation,
                                           Argv argv) {
  // TRY passes runner errors through; only the exit status is used, the captured output is
  // dropped.
  CommandResult result =
      TRY(spawn_guarded(context, capture_spec(operation, std::move(argv), kCommandTimeoutNs, k64KiB)));
  std::optional<uint32_t> code;
  // A probe ended by a signal leaves `code` empty, which callers treat as a failed probe.
  if (result.status == SubprocessStatus::exited) code = result.code;
  // The result is freed on every path after its fields are read.
  free_command_result(result);
  return code;
}

Result<void> make_directory(const InstallerContext& context, std::string_view path, std::string_view mode) {
  return run_command(
      context, OperationId::target_boot_configure,
      {"/usr/bin/install", "--directory", std::string("--mode=").append(mode), std::string(path)}, {},
      kCommandTimeoutNs);
}

// Syncs a file written under a ".new" name and moves it over the real one,
// so an interrupted write never leaves a half file under the real name.
Result<void> replace_with(const InstallerContext& context, const std::string& fresh,
                          const std::string& path) {
  // The new file is synced before the rename, so the data is on disk before the real name points
  // to it.
  TRY(run_command(context, OperationId::target_boot_copy, {"/usr/bin/sync", fresh}, {}, kCommandTimeoutNs));
  return run_command(context, OperationId::target_boot_copy, {"/usr/bin/mv", "--force", fresh, path}, {},
                     kCommandTimeoutNs);
}

Result<void> install_systemd_boot(const InstallerContext& context, const BootFilesTarget& target) {
  // root_arg turns the root into "--root=<dir>"; "--variables=no" keeps bootctl from touching
  // firmware variables.
  return run_command(
      context, OperationId::target_boot_configure,
      {"/usr/bin/bootctl", root_arg(target.root_directory), "--esp-path=/boot", "--install-source=image",
       "--variables=no", "--entry-token=machine-id", "--make-entry-directory=no", "install"},
      {}, kCommandTimeoutNs);
}

Result<void> install_grub(const InstallerContext& context, const BootFilesTarget& target) {
  std::string esp(target.esp_directory);
  // Both the EFI and boot directories are the ESP. "--no-nvram" leaves firmware boot entries
  // alone. It runs under the long deadline.
  return run_command(context, OperationId::target_boot_configure,
                     {"/usr/bin/grub-install", "--target=x86_64-efi", "--efi-directory=" + esp,
                      "--boot-directory=" + esp, "--bootloader-id=Zox", "--no-nvram"},
                     {}, kLongCommandTimeoutNs);
}

Result<void> copy_kernel_image(const InstallerContext& context, const BootFilesTarget& target,
                               std::string_view source_uki) {
  std::string directory = TRY(target_path(target.esp_directory, "/EFI/Zox"));
  std::string fresh = TRY(target_path(target.esp_directory, "/EFI/Zox/zox.efi.new"));
  std::string path = TRY(target_path(target.esp_directory, "/EFI/Zox/zox.efi"));
  // The install tool makes the directory and any missing parents.
  TRY(make_directory(context, directory, "0755"));
  TRY(run_command(context, OperationId::target_boot_copy,
                  {"/usr/bin/install", "--mode=0644", std::string(source_uki), fresh}, {},
                  kLongCommandTimeoutNs));
  std::string source_hash = TRY(hash_file(context, source_uki));
  std::string copy_hash = TRY(hash_file(context, fresh));
  // On a mismatch the .new copy stays and the real name is never touched, so an older image in
  // place survives.
  if (source_hash != copy_hash) return fail(Error::UkiVerificationFailed);
  return replace_with(context, fresh, path);
}

// Reads the medium's key file after proving it is a regular file and not a
// symbolic link: the keys grant root access to the installed system.
Result<std::string> read_provisioning_keys(const InstallerContext& context) {
  std::string path(kProvisioningKeysPath);
  // Capped at kProvisioningFileMax; with stop_at_stdout_max a longer file stops the reader instead
  // of yielding truncated keys.
  CommandSpec spec = capture_spec(OperationId::target_provisioning_read, {"/usr/bin/cat", path},
                                  kCommandTimeoutNs, kProvisioningFileMax);
  spec.stop_at_stdout_max = true;
  CommandResult result = TRY(spawn_guarded(context, std::move(spec)));
  // Checked before the exit status, so an oversized file is FileTooLarge even if cat did not end
  // cleanly.
  if (result.stopped_at_stdout_max) {
    free_command_result(result);
    return fail(Error::FileTooLarge);
  }
  // Only a normal exit with code 0 counts; the text is copied out before the result is freed.
  bool clean = result.status == SubprocessStatus::exited && result.code == 0;
  std::string text(result.stdout.view());
  free_command_result(result);
  if (!clean) return fail(Error::CommandFailed);
  return text;
}

Result<void> carry_provisioning_keys(const InstallerContext& context, const BootFilesTarget& target) {
  std::optional<std::string> source = TRY(read_provisioning_source(context));
  // No key file on the medium: no provision directory is made and nothing is written.
  if (!source) return {};
  const std::string& keys = *source;
  std::string directory = TRY(target_path(target.esp_directory, "/provision"));
  std::string destination = TRY(target_path(target.esp_directory, "/provision/authorized_keys"));
  // Directory 0700 and file 0600 keep the root-granting keys readable only by their owner.
  TRY(make_directory(context, directory, "0700"));
  return write_target_file(context, destination, "0600", keys);
}

LoaderEntryOptions entry_options(const InstallerContext& context, const BootFilesTarget& target) {
  // Only bit 0 of software_mode is read here.
  return {(context.software_mode & 1u) != 0, target.hardware, context.console_options};
}

Result<std::string> expected_loader_entry(const InstallerContext& context, const BootFilesTarget& target) {
  // One static empty identity stands for the absent case, and the returned reference stays valid.
  // Writer and verifier therefore build the same text.
  static const TargetIdentity kAbsent;
  return build_loader_entry(entry_options(context, target), target.identity ? *target.identity : kAbsent);
}

Result<void> write_loader_files(const InstallerContext& context, const BootFilesTarget& target) {
  std::string directory = TRY(target_path(target.esp_directory, "/loader/entries"));
  std::string entry_path = TRY(target_path(target.esp_directory, "/loader/entries/zox.conf"));
  std::string conf_path = TRY(target_path(target.esp_directory, "/loader/loader.conf"));
  TRY(make_directory(context, directory, "0755"));
  std::string entry = TRY(expected_loader_entry(context, target));
  // The loader entry and loader.conf are written straight under their names; only grub.cfg and the
  // image go through a .new file.
  TRY(write_target_file(context, entry_path, "0644", entry));
  return write_target_file(context, conf_path, "0644", kLoaderConfText);
}

Result<void> write_grub_config(const InstallerContext& context, const BootFilesTarget& target,
                               std::optional<std::string_view> windows_volume_id) {
  // Checked before building the text, so nothing is written without a Windows id.
  if (!windows_volume_id) return fail(Error::MissingWindowsIdentity);
  std::string text = TRY(build_grub_config(*windows_volume_id));
  std::string fresh = TRY(target_path(target.esp_directory, "/grub/grub.cfg.new"));
  std::string path = TRY(target_path(target.esp_directory, "/grub/grub.cfg"));
  TRY(write_target_file(context, fresh, "0644", text));
  return replace_with(context, fresh, path);
}

// Whether the file on the target hashes to the digest of `expected`.
Result<void> expect_file_text(const InstallerContext& context, std::string_view path,
                              std::string_view expected) {
  // The expected text is hashed in-process and the file on the target by hash_file, so equal
  // digests mean equal contents.
  std::string want = TRY(sha256_hex(expected));
  std::string have = TRY(hash_file(context, path));
  if (want != have) return fail(Error::BootVerificationFailed);
  return {};
}

}  // namespace

Result<std::optional<std::string>> read_provisioning_source(const InstallerContext& context) {
  std::string path(kProvisioningKeysPath);
  // test -f follows links, so a link to a regular file passes here; hence the -L probe after it.
  std::optional<uint32_t> regular =
      TRY(probe_exit(context, OperationId::target_provisioning_probe, {"/usr/bin/test", "-f", path}));
  // Exit 1 means no regular file there, missing included, and the medium simply carries no keys.
  // An empty optional compares unequal, so a killed probe falls to the failure below.
  if (regular == 1u) return std::nullopt;
  if (regular != 0u) return fail(Error::ProvisioningProbeFailed);
  std::optional<uint32_t> link =
      TRY(probe_exit(context, OperationId::target_provisioning_probe, {"/usr/bin/test", "-L", path}));
  if (!link) return fail(Error::ProvisioningProbeFailed);
  // Only exit 1, "not a link", lets the read go on; exit 0 or any other code is treated as unsafe.
  if (*link != 1) return fail(Error::UnsafeProvisioningSource);
  std::string keys = TRY(read_provisioning_keys(context));
  TRY(check_authorized_keys(keys));
  return keys;
}

Result<size_t> check_authorized_keys(std::string_view text) {
  size_t keys = 0;
  // Lines are checked one by one and the first bad line's error is returned.
  for (std::string_view raw : split_text(text, '\n')) {
    std::string_view line = trim_whitespace(raw);
    // Comments are skipped before any length check, so a comment longer than kProvisioningLineMax
    // is accepted.
    if (line.empty() || line.front() == '#') continue;
    TRY(check_key_line(line));
    ++keys;
  }
  // The count is judged only after every line passed, so 65 valid keys give TooManyKeys while a
  // bad 65th line gives its own error.
  if (keys == 0) return fail(Error::NoKeys);
  if (keys > kProvisioningKeysMax) return fail(Error::TooManyKeys);
  return keys;
}

Result<void> configure_boot(const InstallerContext& context, const BootFilesTarget& target,
                            std::string_view source_uki, bool foreign_esp_write_forbidden,
                            std::optional<std::string_view> windows_volume_id) {
  // Refused before the log line and before any command runs.
  if (foreign_esp_write_forbidden) return fail(Error::ForeignEspWriteForbidden);
  diagnostic_log(DiagnosticLevel::info,
                 {"boot=configure strategy=", target.grub ? "zox_grub_windows" : "direct_systemd_boot",
                  " grub=", log_bool(target.grub), " windows=", log_bool(windows_volume_id.has_value())});
  // systemd-boot goes in first, then GRUB, which chainloads it, then the image, keys, loader files
  // and grub.cfg.
  TRY(install_systemd_boot(context, target));
  if (target.grub) TRY(install_grub(context, target));
  TRY(copy_kernel_image(context, target, source_uki));
  TRY(carry_provisioning_keys(context, target));
  TRY(write_loader_files(context, target));
  if (target.grub) TRY(write_grub_config(context, target, windows_volume_id));
  return {};
}

Result<void> verify_boot_files(const InstallerContext& context, const BootFilesTarget& target,
                               std::string_view uki_sha256) {
  std::string uki_path = TRY(target_path(target.esp_directory, "/EFI/Zox/zox.efi"));
  std::string uki = TRY(hash_file(context, uki_path));
  // The installed image is compared with the caller's digest, not with the medium's file.
  if (uki != uki_sha256) return fail(Error::UkiVerificationFailed);

  std::string shipped_path =
      TRY(target_path(target.root_directory, "/usr/lib/systemd/boot/efi/systemd-bootx64.efi"));
  std::string installed_path = TRY(target_path(target.esp_directory, "/EFI/systemd/systemd-bootx64.efi"));
  std::string shipped = TRY(hash_file(context, shipped_path));
  std::string installed = TRY(hash_file(context, installed_path));
  if (shipped != installed) return fail(Error::BootVerificationFailed);

  std::string entry_path = TRY(target_path(target.esp_directory, "/loader/entries/zox.conf"));
  std::string entry = TRY(expected_loader_entry(context, target));
  TRY(expect_file_text(context, entry_path, entry));
  std::string conf_path = TRY(target_path(target.esp_directory, "/loader/loader.conf"));
  TRY(expect_file_text(context, conf_path, kLoaderConfText));
  // Without GRUB the check ends after loader.conf.
  if (!target.grub) return {};

  std::string grub_loader = TRY(target_path(target.esp_directory, "/EFI/Zox/grubx64.efi"));
  // For the GRUB loader only existence and a non-zero size are checked, not a hash.
  TRY(run_command(context, OperationId::target_boot_probe, {"/usr/bin/test", "-s", grub_loader}, {},
                  kCommandTimeoutNs));
  // The Windows id comes from the retry record, which outlives the plan, so
  // a retried boot setup proves the same menu as the first attempt wrote.
  const RetryRecord& record = context.retry;
  // Both the record and its Windows id must be there.
  if (!record.present || !record.windows_esp_uuid) return fail(Error::MissingWindowsIdentity);
  std::string grub_path = TRY(target_path(target.esp_directory, "/grub/grub.cfg"));
  std::string menu = TRY(build_grub_config(*record.windows_esp_uuid));
  return expect_file_text(context, grub_path, menu);
}

}  // namespace zox
