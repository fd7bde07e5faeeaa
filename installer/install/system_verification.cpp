/*
 * Finds the live medium's one kernel image and checks, before the target is first written, that
 * every live input the run needs can be read, then proves the configured target by running
 * commands against its mount. Check binds the context and the target's root so each command is
 * logged under target_verify and each path is resolved inside the root. verify_installed_system
 * runs four check groups in a fixed order (identity, account, packages and units, files), and the
 * first failure ends the run with its error.
 */
#include "installer/install/system_verification.h"

#include <utility>

#include "base/secret.h"
#include "installer/install/boot_files.h"
#include "installer/install/command_layer.h"
#include "installer/install/system_configuration.h"
#include "installer/model/boot_texts.h"
#include "installer/model/sha256.h"
#include "installer/model/target_texts.h"
#include "installer/model/validators.h"

namespace zox {

namespace {

// 300 s, used only for the pacman query below; every other command keeps kCommandTimeoutNs.
constexpr int64_t kPackageQueryTimeoutNs = 300'000'000'000;
constexpr std::string_view kSourceUkiDirectory = "/boot/EFI/Zox/";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The words of a text separated by spaces, tabs, CRs or LFs.
bool has_word(std::string_view text, std::string_view word) {
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_blank(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !is_blank(text[i])) ++i;
    if (i > start && text.substr(start, i - start) == word) return true;
  }
  return false;
}

struct Check {
  const InstallerContext& context;
  const std::string& root;

  // Runs on the live system. Paths inside the target are passed already joined onto root by
  // target_path.
  Result<void> command(Argv argv, int64_t timeout_ns = kCommandTimeoutNs) const {
    return run_command(context, OperationId::target_verify, std::move(argv), {}, timeout_ns);
  }
  Result<std::string> capture(Argv argv, uint64_t limit) const {
    return run_capture(context, OperationId::target_verify, std::move(argv), kCommandTimeoutNs, limit);
  }
  Result<void> absent(std::string_view path) const {
    // Runs test on the host with the joined path, so it succeeds only when nothing exists at that
    // path inside the target.
    return command({"/usr/bin/test", "!", "-e", TRY(target_path(root, path))});
  }
  Result<std::string> in_chroot(std::string_view program, std::string_view a, std::string_view b,
                                uint64_t limit) const {
    // Captures a program run inside the target with exactly two arguments; the output is cut at
    // `limit` bytes.
    return capture({"/usr/bin/chroot", root, std::string(program), std::string(a), std::string(b)}, limit);
  }
  // The shadow line of one account: its password hash is read as a secret,
  // so the runner wipes the output and logs no tail of it.
  Result<void> shadow_usable(std::string_view name) const {
    CommandSpec spec;
    spec.operation = OperationId::target_verify;
    spec.argv = {"/usr/bin/chroot", root, "/usr/bin/getent", "shadow", std::string(name)};
    spec.timeout_ns = kCommandTimeoutNs;
    spec.stdin_max = 64 * 1024;
    spec.stdout_max = 4096;
    spec.stderr_max = 64 * 1024;
    spec.private_run = true;
    CommandResult result = TRY(spawn_guarded(context, std::move(spec)));
    bool clean = result.status == SubprocessStatus::exited && result.code == 0;
    // The output becomes a Secret only when the command exited with 0; otherwise an empty Secret
    // stands in, so the result is freed on every path.
    auto lines = clean ? Secret::from(trim_whitespace(result.stdout.view())) : Result<Secret>(Secret{});
    // Freed before any of the early returns below, so no outcome keeps the captured output alive.
    free_command_result(result);
    if (!clean) return fail(Error::CommandFailed);
    if (!lines) return fail(lines.error());
    // Every line must pass; a single line that does not ends the check with
    // AccountVerificationFailed.
    for (std::string_view line : split_text(lines->view(), '\n'))
      if (!shadow_entry_usable(trim_whitespace(line), name)) return fail(Error::AccountVerificationFailed);
    return {};
  }
};

Result<void> check_identity(const Check& check, std::string_view live_machine_id) {
  std::string target_id =
      TRY(check.capture({"/usr/bin/head", "--lines=1", TRY(target_path(check.root, "/etc/machine-id"))}, 256));
  std::string_view id = trim_whitespace(target_id);
  // The target's id must have the 32 characters of a machine id and must differ from the live id.
  // Both sides are trimmed first, so a trailing newline changes nothing.
  if (id.size() != 32 || id == trim_whitespace(live_machine_id)) return fail(Error::IdentityVerificationFailed);
  // The random seed and the ed25519 host key must both be gone from the target.
  TRY(check.absent("/var/lib/systemd/random-seed"));
  return check.absent("/etc/ssh/ssh_host_ed25519_key");
}

Result<void> check_account(const Check& check, std::string_view user) {
  std::string uid = TRY(check.in_chroot("/usr/bin/id", "--user", user, 256));
  // The user's uid must be exactly 1000.
  if (trim_whitespace(uid) != "1000") return fail(Error::AccountVerificationFailed);
  std::string groups =
      TRY(check.capture({"/usr/bin/chroot", check.root, "/usr/bin/id", "--groups", "--name", std::string(user)},
                        4096));
  if (!has_word(groups, "wheel")) return fail(Error::AccountVerificationFailed);
  // The live medium's sudoers drop-in (listed in kLivePayload) must be gone, and visudo must
  // accept the sudoers files that remain.
  TRY(check.absent("/etc/sudoers.d/10-wheel"));
  TRY(check.command({"/usr/bin/chroot", check.root, "/usr/bin/visudo", "--check"}));
  std::string passwd = TRY(check.in_chroot("/usr/bin/getent", "passwd", user, 4096));
  auto fields = split_text(trim_whitespace(passwd), ':');
  // Fields of user:x:1000:1000:gecos:/home/user:/usr/bin/fish. The password field and the gecos
  // field are not compared.
  bool matches = fields.size() == 7 && fields[0] == user && fields[2] == "1000" && fields[3] == "1000" &&
                 fields[5] == path_join("/home", user) && fields[6] == "/usr/bin/fish";
  if (!matches) return fail(Error::AccountVerificationFailed);
  // The user's shadow entry is checked first, then root's.
  TRY(check.shadow_usable(user));
  return check.shadow_usable("root");
}

Result<void> check_packages_and_units(const Check& check) {
  TRY(check.command({"/usr/bin/chroot", check.root, "/usr/bin/pacman", "--query", "pacman"},
                    kPackageQueryTimeoutNs));
  // test -s passes only for non-empty files, so both sync databases must hold data.
  for (std::string_view db : {"/var/lib/pacman/sync/core.db", "/var/lib/pacman/sync/extra.db"})
    TRY(check.command({"/usr/bin/test", "-s", TRY(target_path(check.root, db))}));
  for (const UnitSwitch& row : kInstalledUnits) {
    // Only units the table enables are checked; a disabled row is not queried.
    if (!row.enable) continue;
    std::string state =
        TRY(check.capture({"/usr/bin/systemctl", root_arg(check.root), "is-enabled", std::string(row.unit)}, 1024));
    if (trim_whitespace(state) != "enabled") return fail(Error::ServiceVerificationFailed);
  }
  TRY(check.absent("/usr/bin/zox-installer"));
  // The support tool stays installed and runnable.
  TRY(check.command({"/usr/bin/test", "-x", TRY(target_path(check.root, "/usr/bin/zox-support"))}));
  // A sample of kLivePayload entries that must not survive into the installed system.
  for (std::string_view path :
       {"/usr/lib/zox/installer-log", "/etc/sudoers.d/20-zox-support", "/etc/systemd/system/zox-ci-report.service"})
    TRY(check.absent(path));
  return {};
}

Result<void> check_files(const Check& check, const InstallPlan& plan, const TargetIdentity& identity,
                         HardwareProfile profile) {
  // The expected fstab is rebuilt from the identity and hashed, then compared with the hash of the
  // file on the target.
  std::string expected = TRY(sha256_hex(TRY(installed_fstab_text(identity))));
  std::string seen = TRY(hash_file(check.context, TRY(target_path(check.root, "/etc/fstab"))));
  if (seen != expected) return fail(Error::FstabVerificationFailed);
  std::string variant = TRY(check.capture(
      {"/usr/bin/head", "--lines=1", TRY(target_path(check.root, "/etc/zox/variant"))}, 64));
  if (trim_whitespace(variant) != hardware_profile_name(profile)) return fail(Error::ProfileVerificationFailed);
  // Without a chosen Wi-Fi profile, the file checks end here.
  if (!plan.has_wifi_profile) return {};
  // An open network's profile is empty on purpose, so only its existence is
  // tested here; owner, mode and size come from stat.
  std::string profile_path =
      TRY(target_path(check.root, "/var/lib/iwd/" + plan.wifi_profile.file_name));
  TRY(check.command({"/usr/bin/test", "-f", profile_path}));
  std::string stat = TRY(check.capture({"/usr/bin/stat", "--format=%u:%a:%s", profile_path}, 256));
  // The profile must be owned by uid 0 with mode 600 and the entry's size. For example, a 120-byte
  // entry must stat as "0:600:120".
  if (trim_whitespace(stat) != "0:600:" + std::to_string(plan.wifi_profile.entry.size))
    return fail(Error::ProfileVerificationFailed);
  return {};
}

}  // namespace

Result<std::string> single_source_uki(std::string_view find_output) {
  std::string_view found;
  // Blank lines are skipped. A second non-blank line fails with AmbiguousSourceUki, even when the
  // first line alone would be valid.
  for (std::string_view line : split_text(find_output, '\n')) {
    line = trim_whitespace(line);
    if (line.empty()) continue;
    if (!found.empty()) return fail(Error::AmbiguousSourceUki);
    found = line;
  }
  if (found.empty()) return fail(Error::SourceUkiNotFound);
  std::string_view name = found;
  // "/boot/EFI/Zox/zox.efi" passes. "/boot/EFI/Zox/sub/x.efi" keeps a '/' after the prefix is
  // removed, so it is rejected as ambiguous.
  if (!name.starts_with(kSourceUkiDirectory) || !name.ends_with(".efi")) return fail(Error::AmbiguousSourceUki);
  name.remove_prefix(kSourceUkiDirectory.size());
  if (name.find('/') != std::string_view::npos) return fail(Error::AmbiguousSourceUki);
  return std::string(found);
}

Result<BootSource> find_boot_source(const InstallerContext& context) {
  BootSource source;
  source.profile = TRY(read_hardware_profile(context));
  // find stays on one file system and lists regular *.efi files directly in the directory; the
  // listing is cut at 16 KiB.
  std::string listing = TRY(run_capture(context, OperationId::target_boot_source_find,
                                        {"/usr/bin/find", "/boot/EFI/Zox", "-xdev", "-maxdepth", "1", "-type", "f",
                                         "-name", "*.efi", "-print"},
                                        kCommandTimeoutNs, 16 * 1024));
  source.uki_path = TRY(single_source_uki(listing));
  source.uki_sha256 = TRY(hash_file(context, source.uki_path));
  return source;
}

Result<void> check_live_source(const InstallerContext& context) {
  // Each result is discarded; only the reads and checks matter here, and the first one that fails
  // decides the error.
  TRY(find_boot_source(context));
  TRY(read_live_machine_id(context));
  TRY(read_provisioning_source(context));
  return validate_console_options(context.console_options);
}

Result<void> verify_installed_system(const InstallerContext& context, const InstallPlan& plan,
                                     const PreparedTarget& target, std::string_view live_machine_id,
                                     HardwareProfile profile) {
  Check check{context, target.mounts.root_directory};
  TRY(check_identity(check, live_machine_id));
  TRY(check_account(check, plan.username));
  TRY(check_packages_and_units(check));
  return check_files(check, plan, target.identity, profile);
}

}  // namespace zox
