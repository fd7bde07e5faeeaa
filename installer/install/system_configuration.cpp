/*
 * Turns the copied image into the installed system in a fixed order: identity reset, the optional
 * Wi-Fi profile copy, accounts, policy files, then units and payload removal. Every step works
 * through Config, which binds the context, plan, hooks and target root for the run. Each step
 * reports its own work item done and the next one begun, so progress reports chain across the
 * steps. Any failure returns at once through TRY, leaving later steps undone. The public helpers
 * give the sshd drop-in and fstab texts and read the live machine id.
 */
#include "installer/install/system_configuration.h"

#include <utility>

#include "base/secret.h"
#include "installer/install/command_layer.h"
#include "installer/model/target_texts.h"
#include "installer/model/validators.h"

namespace zox {

namespace {

constexpr uint64_t k16KiB = 16 * 1024;
constexpr uint64_t k32KiB = 32 * 1024;
constexpr uint64_t k64KiB = 64 * 1024;

constexpr std::string_view kImageAccount = "zox";
constexpr std::string_view kUserGroups = "wheel,audio,input,render,seat,systemd-journal,video";
constexpr std::string_view kUserShell = "/usr/bin/fish";

constexpr std::string_view kIdentityFiles[] = {
    "/etc/machine-id",
    "/var/lib/dbus/machine-id",
    "/var/lib/systemd/random-seed",
    "/etc/ssh/ssh_host_dsa_key",
    "/etc/ssh/ssh_host_dsa_key.pub",
    "/etc/ssh/ssh_host_ecdsa_key",
    "/etc/ssh/ssh_host_ecdsa_key.pub",
    "/etc/ssh/ssh_host_ed25519_key",
    "/etc/ssh/ssh_host_ed25519_key.pub",
    "/etc/ssh/ssh_host_rsa_key",
    "/etc/ssh/ssh_host_rsa_key.pub",
};

struct AccountDropin {
  std::string_view path;  // below /etc/systemd/system
  AccountDropinKind kind;
};
constexpr AccountDropin kAccountDropins[] = {
    {"zox-kiosk.service.d/zz-installed-account.conf", AccountDropinKind::kiosk},
    {"getty@tty2.service.d/zz-installed-account.conf", AccountDropinKind::console_autologin},
    {"serial-getty@.service.d/zz-installed-account.conf", AccountDropinKind::serial_autologin},
};

// Holds references only, so it must not outlive configure_target_system's arguments; command()
// gives every call the shared kCommandTimeoutNs.
struct Config {
  InstallerContext& context;
  const InstallPlan& plan;
  const InstallerHooks& hooks;
  const std::string& root;

  Result<void> command(OperationId operation, Argv argv, std::string_view input = {}) const {
    return run_command(context, operation, std::move(argv), input, kCommandTimeoutNs);
  }
  Result<std::string> under_root(std::string_view path) const { return target_path(root, path); }
  Result<void> progress(WorkItem item, bool done) const { return report_progress(hooks, item, done); }
};

// Removes the identity the image carried; answers the live machine id.
Result<std::string> reset_identity(const Config& run) {
  // Reads the live system's /etc/machine-id, not the target's, before the target's copies are
  // removed.
  std::string live_id = TRY(read_live_machine_id(run.context));
  Argv argv = {"/usr/bin/rm", "--force"};
  // Every path is resolved under the root before rm starts, so one bad path removes nothing;
  // --force keeps already missing files from failing the command.
  for (std::string_view path : kIdentityFiles) argv.push_back(TRY(run.under_root(path)));
  TRY(run.command(OperationId::target_identity_remove, std::move(argv)));
  // Runs after the removal, so firstboot, with --force, writes a fresh machine id and the plan's
  // hostname, timezone and keymap into the target.
  TRY(run.command(OperationId::target_firstboot,
                  {"/usr/bin/systemd-firstboot", root_arg(run.root), "--force", "--setup-machine-id",
                   "--hostname=" + std::string(run.plan.hostname),
                   "--timezone=" + std::string(run.plan.timezone), "--keymap=" + std::string(run.plan.keymap)}));
  TRY(run.progress(WorkItem::system_files, true));
  return live_id;
}

Result<void> copy_wifi_profile(const Config& run) {
  TRY(run.progress(WorkItem::wifi_profile, false));
  std::string directory = TRY(run.under_root("/var/lib/iwd"));
  // The directory exists with mode 0700 before the copier is looked at, and it stays even when no
  // copier is set and the step fails with NotSupported.
  TRY(run.command(OperationId::target_profile_prepare, {"/usr/bin/install", "--directory", "--mode=0700",
                                                        "--owner=root", "--group=root", directory}));
  const ProfileCopier& copier = run.context.profile_copier;
  if (copier.copy == nullptr) return fail(Error::NotSupported);
  TRY(copier.copy(copier.context, directory, run.plan.wifi_profile));
  return run.progress(WorkItem::wifi_profile, true);
}

// Both passwords go to chpasswd in one text on standard input, which is wiped
// whatever happens (the Secret's owner wipes it on every return).
Result<void> set_passwords(const Config& run, std::string_view user) {
  Secret text;
  // The 8 extra bytes are the fixed text: ':' is 1, '\nroot:' is 6 and the final '\n' is 1; for
  // username anna the text reads 'anna:<user password>\nroot:<root password>\n'.
  TRY(text.reserve(user.size() + run.plan.user_password.size() + run.plan.root_password.size() + 8));
  TRY(text.append(user));
  TRY(text.append(":"));
  TRY(text.append(run.plan.user_password));
  TRY(text.append("\nroot:"));
  TRY(text.append(run.plan.root_password));
  TRY(text.append("\n"));
  // The passwords reach chpasswd only on standard input, never in argv.
  return run.command(OperationId::target_password_configure, {"/usr/bin/chpasswd", "--root", run.root},
                     text.view());
}

Result<void> configure_accounts(const Config& run) {
  TRY(report_stage(run.hooks, InstallPhase::accounts_policies_units));
  TRY(run.progress(WorkItem::accounts, false));
  std::string_view user = run.plan.username;
  TRY(validate_username(user));
  std::string home = path_join("/home", user);
  // The image ships the account zox. Keeping that name only adds the shell and groups; any other
  // name renames the group, then the user, moving its home to /home/<name>.
  bool renamed = user != kImageAccount;
  if (!renamed) {
    TRY(run.command(OperationId::target_account_configure,
                    {"/usr/bin/usermod", "--root", run.root, "--shell", std::string(kUserShell), "--append",
                     "--groups", std::string(kUserGroups), std::string(kImageAccount)}));
  } else {
    TRY(run.command(OperationId::target_account_configure,
                    {"/usr/bin/groupmod", "--root", run.root, "--new-name", std::string(user),
                     std::string(kImageAccount)}));
    TRY(run.command(OperationId::target_account_configure,
                    {"/usr/bin/usermod", "--root", run.root, "--login", std::string(user), "--home", home,
                     "--move-home", "--shell", std::string(kUserShell), "--append", "--groups",
                     std::string(kUserGroups), std::string(kImageAccount)}));
  }
  // Runs after the rename, so chpasswd finds the account under its new name.
  TRY(set_passwords(run, user));
  if (renamed) {
    // --no-clobber: a marker already there for the new name is never replaced.
    std::string lingers = TRY(run.under_root("/var/lib/systemd/linger"));
    TRY(run.command(OperationId::target_account_configure,
                    {"/usr/bin/mv", "--no-clobber", path_join(lingers, kImageAccount), path_join(lingers, user)}));
  }
  TRY(run.progress(WorkItem::accounts, true));
  // Reports policies begun here, ahead of write_policies, keeping the chain of reports unbroken.
  return run.progress(WorkItem::policies, false);
}

Result<void> write_policies(const Config& run, const TargetIdentity& identity) {
  std::string_view user = run.plan.username;
  for (const AccountDropin& dropin : kAccountDropins) {
    std::string text = TRY(account_dropin_text(dropin.kind, user));
    // Splits the drop-in path at its last slash so that its directory, e.g. zox-kiosk.service.d,
    // is created before the file is written; a path with no slash stops the run.
    size_t slash = dropin.path.rfind('/');
    if (slash == std::string_view::npos) return fail(Error::InvalidDropInPath);
    TRY(run.command(OperationId::target_policy_write, {"/usr/bin/install", "--directory", "--mode=0755",
                                                       dropin_path(run.root, dropin.path.substr(0, slash))}));
    TRY(write_target_file(run.context, dropin_path(run.root, dropin.path), "0644", text));
  }
  TRY(write_target_file(run.context, TRY(run.under_root(kSudoersPath)), "0440", kSudoersText));
  std::string sshd = TRY(sshd_dropin_text(user));
  TRY(run.command(OperationId::target_policy_write, {"/usr/bin/install", "--directory", "--mode=0755",
                                                     TRY(run.under_root("/etc/ssh/sshd_config.d"))}));
  TRY(write_target_file(run.context, TRY(run.under_root(kSshdDropinPath)), "0600", sshd));
  std::string fstab = TRY(run.under_root("/etc/fstab"));
  // The comment alone is written first; when the identity is present, fstab_text is then written
  // to the same file.
  TRY(write_target_file(run.context, fstab, "0644", kFstabComment));
  if (identity.present) TRY(write_target_file(run.context, fstab, "0644", TRY(fstab_text(identity))));
  TRY(run.progress(WorkItem::policies, true));
  return run.progress(WorkItem::services, false);
}

// A failed disable leaves a unit the installed system does not need; a failed
// enable leaves one it does, so only the latter ends the run.
Result<void> switch_unit(const Config& run, const UnitSwitch& row) {
  CommandSpec spec;
  spec.operation = OperationId::target_units_configure;
  spec.argv = {"/usr/bin/systemctl", root_arg(run.root), "--no-reload", row.enable ? "enable" : "disable",
               std::string(row.unit)};
  spec.timeout_ns = kCommandTimeoutNs;
  spec.stdin_max = k64KiB;
  spec.stdout_max = k16KiB;
  spec.stderr_max = k32KiB;
  CommandResult result = TRY(spawn_guarded(run.context, std::move(spec)));
  // Only a normal exit with code 0 counts as clean; any other status counts as failure.
  bool clean = result.status == SubprocessStatus::exited && result.code == 0;
  // Freed before the decision, so neither return path keeps the captured output.
  free_command_result(result);
  if (!clean && row.enable) return fail(Error::UnitConfigurationFailed);
  return {};
}

Result<void> switch_units_and_remove_payload(const Config& run) {
  for (const UnitSwitch& row : kInstalledUnits) TRY(switch_unit(run, row));
  // Sent through run.command, not switch_unit, so its outcome is judged as for any other command,
  // whichever way voice_enabled points.
  TRY(run.command(OperationId::target_units_configure,
                  {"/usr/bin/systemctl", root_arg(run.root), "--no-reload",
                   run.plan.voice_enabled ? "enable" : "disable", "zox-voice.service"}));
  Argv argv = {"/usr/bin/rm", "--force"};
  // Removes the live payload with one rm, resolving every path first, as for the identity files.
  for (std::string_view path : kLivePayload) argv.push_back(TRY(run.under_root(path)));
  TRY(run.command(OperationId::target_live_payload_remove, std::move(argv)));
  TRY(run.progress(WorkItem::services, true));
  // Ends by opening the boot phase and its work item for the caller's next step.
  TRY(report_stage(run.hooks, InstallPhase::boot_configuration));
  return run.progress(WorkItem::boot, false);
}

}  // namespace

Result<std::string> sshd_dropin_text(std::string_view user_name) {
  // Validation comes before the name is appended to the AllowUsers line, the text's only variable
  // part.
  TRY(validate_username(user_name));
  std::string text =
      "PasswordAuthentication no\nKbdInteractiveAuthentication no\nPermitRootLogin no\n"
      "PermitEmptyPasswords no\nPubkeyAuthentication yes\nAuthenticationMethods publickey\n"
      "AuthorizedKeysFile /var/lib/zox/ssh/authorized_keys\nAllowUsers ";
  text.append(user_name);
  text.push_back('\n');
  return text;
}

Result<std::string> installed_fstab_text(const TargetIdentity& identity) {
  // Without an identity the text is only kFstabComment; with one, it is fstab_text alone.
  if (!identity.present) return std::string(kFstabComment);
  return fstab_text(identity);
}

Result<std::string> read_live_machine_id(const InstallerContext& context) {
  return run_capture(context, OperationId::target_identity_read, {"/usr/bin/head", "--lines=1", "/etc/machine-id"},
                     kCommandTimeoutNs, 256);
}

Result<std::string> configure_target_system(InstallerContext& context, const InstallPlan& plan,
                                            const PreparedTarget& target, const InstallerHooks& hooks) {
  // target.mounts.root_directory is the mounted target root that every under_root path and --root
  // argument refers to.
  Config run{context, plan, hooks, target.mounts.root_directory};
  // The live id is taken before anything changes and handed back to the caller unchanged.
  std::string live_id = TRY(reset_identity(run));
  if (plan.has_wifi_profile) TRY(copy_wifi_profile(run));
  TRY(configure_accounts(run));
  TRY(write_policies(run, target.identity));
  TRY(switch_units_and_remove_payload(run));
  return live_id;
}

}  // namespace zox
