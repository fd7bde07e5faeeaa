/*
 * Collects diagnostic evidence from an installed system on a candidate disk. It checks the
 * partition's identity and live signature, puts the source device under read-only protection,
 * unlocks a LUKS2 volume read-only when the candidate is locked, and mounts the root read-only. It
 * then reads from the root only through a confined directory descriptor. run_installed_step runs
 * these stages in order, then writes provenance, policy files, packages, journals, pstore and the
 * ESP's boot files through one shared EvidenceWriter. InstalledStep holds references to the
 * caller's protection records, mapping record and mounted flags, and each is set as its resource
 * comes into being. The session's passphrase is wiped once the unlock has run or been skipped, and
 * again when collection returns.
 */
#include "installer/diagnostics/collect/installed_evidence.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "installer/blockdev/lsblk_json.h"
#include "installer/diagnostics/collect/candidates.h"
#include "installer/diagnostics/collect/debug_commands.h"
#include "installer/diagnostics/collect/luks_metadata.h"
#include "installer/model/validators.h"

namespace zox {
namespace {

// Profiles accepted by check_provenance; IMAGE_ID must read "zox-<profile>-x86_64" for one of
// them.
constexpr std::string_view kProfiles[] = {"intel", "amd", "nvidia"};
// The key lists below name which entries of each env-style file write_key_values is asked to
// record.
constexpr std::string_view kOsReleaseKeys[] = {"PRETTY_NAME", "VERSION_ID", "BUILD_ID", "IMAGE_ID",
                                               "IMAGE_VERSION"};
constexpr std::string_view kImageKeys[] = {"ZOX_IMAGE_REVISION", "ZOX_IMAGE_PROFILE", "ZOX_IMAGE_SOURCE_STATE"};
constexpr std::string_view kGhosttyKeys[] = {"GHOSTTY_BUILD_VERSION", "GHOSTTY_COMMIT",
                                             "GHOSTTY_PATCH_SERIES_SHA256", "GHOSTTY_BINARY_SHA256"};
constexpr std::string_view kJournalPolicyKeys[] = {"Storage", "SystemMaxUse", "RuntimeMaxUse", "MaxRetentionSec"};
// Boot arguments that reduced_boot_options copies verbatim; any other token on an options line is
// replaced by a placeholder.
constexpr std::string_view kKeptBootArguments[] = {"root=gpt-auto", "rw", "ro", "quiet",
                                                   "systemd.unit=graphical.target"};

// Relaxed ordering: the store orders no other memory, so a reader learns only the stage value from
// it.
void set_stage(DebugSession& session, DebugStage stage) noexcept {
  session.stage.store(static_cast<uint8_t>(stage), std::memory_order_relaxed);
}

// The session's copy of the passphrase goes as soon as nothing needs it.
void wipe_passphrase(DebugSession& session) noexcept { session.passphrase.reset(); }

// What blkid finds on the device itself, not what lsblk remembered.
Result<std::string> probe_signature(DebugSession& session, const std::string& device) {
  // With --match-tag TYPE and value output, blkid prints only the type, for example "ext4\n",
  // which is trimmed to "ext4".
  CaptureBuffer out = TRY(run_debug_command(
      session, OperationId::debug_inventory,
      {"/usr/bin/blkid", "--probe", "--output", "value", "--match-tag", "TYPE", device}, std::nullopt,
      Cancellable::yes));
  return std::string(trim_whitespace(out.view()));
}

// An exclusive open fails while a mapping, a mount or anyone else holds the
// device; only the open itself matters here.
Result<void> open_exclusively(const BlockDeviceOps& ops, const std::string& path) {
  // Without an open hook exclusivity cannot be shown, so the check refuses rather than passes.
  if (ops.open == nullptr) return fail(Error::NotSupported);
  // The returned handle is a temporary dropped at the end of this statement.
  TRY(ops.open(ops.context, path, OpenMode::exclusive));
  return {};
}

// Like open_exclusively, but keeps the handle so verify_identity can compare the opened device
// with the expected maj:min and disk sequence number; a path that now names another device fails
// here.
Result<void> verify_exclusively(const BlockDeviceOps& ops, const std::string& path, std::string_view maj_min,
                                uint64_t disk_seq) {
  if (ops.open == nullptr) return fail(Error::NotSupported);
  DeviceHandle handle = TRY(ops.open(ops.context, path, OpenMode::exclusive));
  return ops.verify_identity(ops.context, handle, maj_min, disk_seq);
}

// Nothing when the path does not exist, MapperAlreadyExists when it does,
// the access error otherwise.
Result<void> mapper_absent(std::string_view mapper_path) {
  // access needs a NUL-terminated string, which a string_view does not promise.
  const std::string terminated(mapper_path);
  if (access(terminated.c_str(), F_OK) == 0) return fail(Error::MapperAlreadyExists);
  // errno is read only after access has failed, so it describes that call.
  if (errno == ENOENT) return {};
  return fail(error_from_errno(errno));
}

// lsblk's view from the mapping downwards: exactly one crypt device whose
// only parent is the candidate partition.
Result<void> check_mapping_stack(DebugSession& session, std::string_view mapper_path,
                                 std::string_view partition_maj_min) {
  // --tree --inverse puts the mapping at the top with its backing devices as children. This runs
  // with Cancellable::no because it is part of deciding whether an existing mapping may be closed.
  CaptureBuffer out = TRY(run_debug_command(session, OperationId::debug_inventory,
                                            {"/usr/bin/lsblk", "--json", "--tree", "--inverse", "--output",
                                             "TYPE,MAJ:MIN,RO", std::string(mapper_path)},
                                            std::nullopt, Cancellable::no));
  JsonValue tree = TRY(parse_json_text(out.view()));
  const JsonValue* devices = json_object_field(tree, "blockdevices");
  // Passes only for a shape like
  // {"blockdevices":[{"type":"crypt","children":[{"maj:min":"259:2"}]}]}; a missing array, two top
  // entries or two parents are all MapperMismatch.
  if (devices == nullptr || !devices->is_array() || devices->size() != 1) return fail(Error::MapperMismatch);
  const JsonValue& mapping = (*devices)[0];
  if (json_string(mapping, "type") != "crypt") return fail(Error::MapperMismatch);
  const JsonValue* parents = json_object_field(mapping, "children");
  if (parents == nullptr || !parents->is_array() || parents->size() != 1) return fail(Error::MapperMismatch);
  if (json_string((*parents)[0], "maj:min") != partition_maj_min) return fail(Error::MapperMismatch);
  return {};
}

// blockdev --getro prints 1 for a read-only device; "0", empty or any other text gives
// MapperWritable.
Result<void> check_mapping_read_only(DebugSession& session, std::string_view mapper_path) {
  CaptureBuffer out = TRY(run_debug_command(session, OperationId::debug_protect,
                                            {"/usr/bin/blockdev", "--getro", std::string(mapper_path)},
                                            std::nullopt, Cancellable::no));
  if (trim_whitespace(out.view()) != "1") return fail(Error::MapperWritable);
  return {};
}

// Bundles collect_installed_evidence's arguments. The reference members write straight into the
// caller's records and flags, so the caller sees what was protected, opened and mounted even when
// a later stage fails.
struct InstalledStep {
  DebugSession& session;
  const DebugCandidate& candidate;
  std::string_view root_mount_dir;
  std::string_view esp_mount_dir;
  std::string_view mapper_path;
  std::string_view mapper_name;
  ProtectionRecord& root_protection;
  ProtectionRecord& esp_protection;
  MappingRecord& mapping;
  uint8_t& root_mounted;
  uint8_t& esp_mounted;
  EvidenceWriter& writer;
};

Result<void> check_identity(InstalledStep& step) {
  // The selected disk and partition are checked again before the recorded fstype is compared with
  // the live probe.
  TRY(reverify_selected_source(step.session, step.candidate));
  const std::string signature = TRY(probe_signature(step.session, step.candidate.partition.path));
  // The live signature must equal what lsblk recorded. Only ext4 and crypto_LUKS go on, and
  // crypto_LUKS leads to unlock_root.
  if (signature != step.candidate.partition.fstype) return fail(Error::SignatureChanged);
  if (signature != "ext4" && signature != "crypto_LUKS") return fail(Error::UnsupportedFilesystem);
  return {};
}

Result<void> protect_root(InstalledStep& step) {
  TRY(reverify_selected_source(step.session, step.candidate));
  // valid is set only after protect_source_device succeeds, so a failed protection never leaves a
  // record claimed.
  step.root_protection.protection = TRY(
      protect_source_device(step.session.block_ops, step.candidate.partition, step.candidate.disk.disk_seq));
  // Marked valid before the read-only check, so a failing check still leaves the protection
  // recorded in the caller's record.
  step.root_protection.valid = 1;
  return check_device_read_only(step.root_protection.protection);
}

// The header must describe a volume like the installer's own before any
// passphrase reaches cryptsetup. The dump is a private run's output, which
// is wiped when released.
Result<void> check_luks_header(InstalledStep& step) {
  auto dump = run_debug_command(step.session, OperationId::debug_crypto_metadata,
                                {"/usr/bin/cryptsetup", "luksDump", "--dump-json-metadata",
                                 "--disable-external-tokens", step.candidate.partition.path},
                                std::nullopt, Cancellable::yes);
  // An overlong dump is reported as MetadataTooLarge rather than as a stream error; every other
  // error passes through unchanged.
  if (!dump) return fail(dump.error() == Error::StreamTooLong ? Error::MetadataTooLarge : dump.error());
  return check_luks_metadata(dump->view());
}

// Opens the volume read-only. The mapping is recorded only once lsblk has
// identified it; one that exists but cannot be proven to be ours is left
// open and marks the clean-up unclean, since closing a stranger's mapping
// could take down something in use.
Result<void> unlock_root(InstalledStep& step) {
  DebugSession& session = step.session;
  const PartitionEntry& partition = step.candidate.partition;
  set_stage(session, DebugStage::unlocking);
  // Exclusivity and read-only state are checked both before and after the header dump and the
  // reverification. The second round sits right before cryptsetup, so a holder or a writable flag
  // that appeared during the dump is still caught.
  TRY(open_exclusively(session.block_ops, partition.path));
  TRY(check_device_read_only(step.root_protection.protection));
  TRY(check_luks_header(step));
  TRY(reverify_selected_source(session, step.candidate));
  TRY(check_device_read_only(step.root_protection.protection));
  TRY(open_exclusively(session.block_ops, partition.path));
  // An empty passphrase is refused here rather than handed to cryptsetup.
  if (session.passphrase.empty()) return fail(Error::UnlockRequired);
  // A device already at the mapper path would be indistinguishable from the one about to be made,
  // so it stops the unlock.
  TRY(mapper_absent(step.mapper_path));

  // --key-file=- makes cryptsetup read the key from the passphrase passed as standard input, so
  // the key never appears in argv.
  auto unlocked = run_debug_command(
      session, OperationId::debug_unlock,
      {"/usr/bin/cryptsetup", "open", "--type=luks2", "--readonly", "--disable-external-tokens", "--key-file=-",
       partition.path, std::string(step.mapper_name)},
      session.passphrase.view(), Cancellable::yes);
  // Not just "unsuccessful": a cancel must still end the export.
  const Error unlock_error = !unlocked && unlocked.error() == Error::Canceled ? Error::Canceled : Error::UnlockFailed;
  // Wiped right after cryptsetup whatever its outcome, before any further command runs.
  wipe_passphrase(session);

  // Queried even after a failed unlock, since cryptsetup may have left a mapping behind.
  auto identity = query_device_identity(session, step.mapper_path);
  if (!identity) {
    // Something is there that lsblk could not identify: it stays, and so
    // does whatever it holds.
    if (!mapper_absent(step.mapper_path)) session.result.cleanup_clean = 0;
    return fail(unlock_error);
  }
  // Marked open only once its identity is known, so what gets recorded is a device lsblk has
  // named.
  step.mapping.device = std::move(*identity);
  step.mapping.open = 1;
  auto checked = check_mapping_stack(session, step.mapper_path, partition.maj_min);
  // The read-only check runs only if the stack check passed. Either failure leaves the mapping
  // recorded as open but marks the clean-up unclean.
  if (checked) checked = check_mapping_read_only(session, step.mapper_path);
  if (!checked) {
    session.result.cleanup_clean = 0;
    return checked;
  }
  // A mapping that passed every check is ours; the clean-up closes it.
  if (!unlocked) return fail(unlock_error);
  return {};
}

Result<void> mount_root(InstalledStep& step) {
  DebugSession& session = step.session;
  // A locked candidate mounts the mapping, identified by the mapping's own identity; otherwise it
  // mounts the partition, identified by its protection record.
  const bool locked = step.candidate.locked == 1;
  const std::string device = locked ? std::string(step.mapper_path) : step.candidate.partition.path;
  const std::string& maj_min =
      locked ? step.mapping.device.maj_min : step.root_protection.protection.maj_min;
  const uint64_t disk_seq = locked ? step.mapping.device.disk_seq : step.root_protection.protection.disk_seq;
  TRY(reverify_selected_source(session, step.candidate));
  TRY(check_device_read_only(step.root_protection.protection));
  TRY(verify_exclusively(session.block_ops, device, maj_min, disk_seq));
  // The content must itself be ext4, so a LUKS volume holding anything else is refused.
  if (TRY(probe_signature(session, device)) != "ext4") return fail(Error::UnsupportedFilesystem);
  // Set before the mount is attempted, so the flag is already raised whichever way mount_read_only
  // ends.
  step.root_mounted = 1;
  // noload keeps the kernel from replaying the journal, which would write to
  // the source even on a read-only mount.
  TRY(mount_read_only(session, device, step.root_mount_dir, "ext4", "ro,noload,nodev,nosuid,noexec"));
  // Confirms the mount point now holds the expected device and filesystem type before anything is
  // read.
  TRY(verify_mount(session, step.root_mount_dir, maj_min, "ext4"));
  set_stage(session, DebugStage::collecting);
  return {};
}

Result<UniqueFd> open_mount_dir(std::string_view path) {
  const std::string terminated(path);
  // O_NOFOLLOW refuses a symlink as the last component, and O_DIRECTORY refuses a non-directory.
  // The descriptor becomes the base of every ConfinedRoot lookup.
  UniqueFd dir(open(terminated.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return fail(error_from_errno(errno));
  return dir;
}

std::string read_or_empty(ConfinedRoot root, std::string_view path) {
  auto text = read_small_file(root, path);
  // Any read failure becomes an empty string, which the callers treat as an absent file.
  return text ? std::move(*text) : std::string();
}

// Only systems that carry the distribution's marks are read any further;
// marks that do not agree with each other are reported, not trusted.
Result<void> check_provenance(EvidenceWriter& writer, ConfinedRoot root) {
  const std::string os_release = read_or_empty(root, "etc/os-release");
  const std::string image = read_or_empty(root, "etc/zox/image.env");
  const std::string ghostty = read_or_empty(root, "etc/zox/ghostty.env");
  const std::string_view image_id = parse_env_value(os_release, "IMAGE_ID").value_or("");
  // Refused only when all three marks are missing: an IMAGE_ID starting "zox-", a non-empty image
  // env and a non-empty build env. Any one of them lets collection continue.
  if (!image_id.starts_with("zox-") && image.empty() && ghostty.empty()) return fail(Error::NotZoxEvidence);

  const std::string_view profile = parse_env_value(image, "ZOX_IMAGE_PROFILE").value_or("");
  bool consistent = false;
  for (std::string_view known : kProfiles) consistent = consistent || profile == known;
  // Example: profile "amd" with IMAGE_ID "zox-amd-x86_64", a 40-hex-digit revision and a
  // 40-hex-digit commit is consistent. Profile "amd" with IMAGE_ID "zox-intel-x86_64" is not.
  consistent = consistent && image_id == "zox-" + std::string(profile) + "-x86_64" &&
               is_hex_of_length(parse_env_value(image, "ZOX_IMAGE_REVISION").value_or(""), 40) &&
               is_hex_of_length(parse_env_value(ghostty, "GHOSTTY_COMMIT").value_or(""), 40);

  // Written even when inconsistent; in that case the status line marks them as not authenticated.
  TRY(write_key_values(writer, "installed/os-release.txt", os_release, kOsReleaseKeys));
  TRY(write_key_values(writer, "installed/image.txt", image, kImageKeys));
  TRY(write_key_values(writer, "installed/ghostty.txt", ghostty, kGhosttyKeys));
  if (!consistent) {
    TRY(append_status_line(writer, "installed/identity",
                           "partial: missing or conflicting Zox provenance; not authenticated"));
  }
  return {};
}

Result<void> collect_policy(EvidenceWriter& writer, ConfinedRoot root) {
  // Current unit files are recorded by hash; the older unit and its drop-in go through
  // collect_legacy_unit_policy instead.
  TRY(write_file_hash_record(writer, root, "etc/systemd/system/zox-kiosk.service", "installed/policy-0.txt"));
  TRY(write_file_hash_record(writer, root, "etc/systemd/system/zox-kiosk.service.d/zz-installed-account.conf",
                             "installed/policy-1.txt"));
  TRY(collect_legacy_unit_policy(writer, root, "etc/systemd/system/zox-weston.service",
                                 "installed/policy-legacy-unit.txt"));
  TRY(collect_legacy_unit_policy(writer, root, "etc/systemd/system/zox-weston.service.d/zz-installed-account.conf",
                                 "installed/policy-legacy-account.txt"));
  const std::string journald = read_or_empty(root, "etc/systemd/journald.conf.d/20-zox.conf");
  TRY(write_key_values(writer, "installed/journal-policy.txt", journald, kJournalPolicyKeys));
  TRY(write_file_hash_record(writer, root, "etc/fstab", "installed/fstab.txt"));
  return collect_log_tail(writer, root, "var/log/pacman.log", "installed/pacman-history.txt");
}

// Failures to open or read an item are reported as its status; a cancel
// ends the step.
Result<void> report(EvidenceWriter& writer, std::string_view name, Error error) {
  // Only a cancel ends the step. Any other error becomes a status line carrying the error's name,
  // and the caller goes on to the next item.
  if (error == Error::Canceled) return fail(error);
  return append_status_line(writer, name, error_name(error));
}

bool is_system_journal_name(std::string_view name) noexcept {
  if (name == "system.journal" || name == "system.journal~") return true;
  return name.starts_with("system@") && (name.ends_with(".journal") || name.ends_with(".journal~"));
}

// A machine id, alone or with a suffix after a dot (namespaced journals).
bool is_journal_directory_name(std::string_view name) noexcept {
  // For a name shorter than 32, substr returns the whole name and the length-32 test fails. If the
  // test passes, the name has at least 32 characters, so name[32] is only read when it exists.
  return is_hex_of_length(name.substr(0, 32), 32) && (name.size() == 32 || name[32] == '.');
}

// The --file= arguments of every persistent system journal; per-user
// journals stay private. Nothing when the journal directory cannot be
// listed, which has then been reported.
Result<std::optional<std::vector<std::string>>> find_system_journals(EvidenceWriter& writer, ConfinedRoot root,
                                                      std::string_view root_mount_dir) {
  std::vector<std::string> files;
  auto directories = list_confined_directory(writer, root, "var/log/journal");
  if (!directories) {
    TRY(report(writer, "installed/journal", directories.error()));
    return std::nullopt;
  }
  for (const std::string& directory : *directories) {
    // Unexpected entries mark the evidence partial instead of being read.
    if (!is_journal_directory_name(directory)) {
      writer.partial = 1;
      continue;
    }
    const std::string relative_dir = "var/log/journal/" + directory;
    auto names = list_confined_directory(writer, root, relative_dir);
    if (!names) {
      TRY(report(writer, "installed/journal", names.error()));
      continue;
    }
    for (const std::string& name : *names) {
      if (!is_system_journal_name(name)) continue;
      const std::string relative = relative_dir + "/" + name;
      // The confined open checks that the entry is a regular file under the root; only its path is
      // kept.
      auto opened = open_confined(root, relative, WantKind::file);
      if (!opened) {
        TRY(report(writer, "installed/journal", opened.error()));
        continue;
      }
      // journalctl runs outside the root, so it gets the absolute path under the mount point, for
      // example "--file=<mount>/var/log/journal/<id>/system.journal".
      files.push_back("--file=" + std::string(root_mount_dir) + "/" + relative);
    }
  }
  // An empty vector means the directory was listed but held no system journals, which the caller
  // reports differently from nullopt.
  return files;
}

// Frees the command's buffers when it leaves scope, including on early TRY returns.
struct OwnedOutput {
  CommandResult result;
  ~OwnedOutput() { free_command_result(result); }
};

// Lists the boots, keeps the list as evidence and returns its text; nothing
// when the list could not be taken.
Result<std::optional<std::string>> capture_boot_list(EvidenceWriter& writer, std::vector<std::string> argv) {
  CommandRunner& runner = writer.session.runner;
  if (runner.run == nullptr) return fail(Error::NotSupported);
  auto ran = runner(evidence_command_spec(writer, std::move(argv), std::nullopt));
  if (!ran) {
    TRY(report(writer, "installed/boots", ran.error()));
    return std::optional<std::string>();
  }
  OwnedOutput list{std::move(*ran)};
  const CommandResult& result = list.result;
  TRY(write_evidence_file(writer, "installed/boots.txt", result.stdout.view()));
  // Clean means the process exited with code 0. Truncated stdout, any other status or any stderr
  // text keeps the list but marks it partial and saves stderr as well.
  const bool clean = result.status == SubprocessStatus::exited && result.code == 0;
  if (result.stopped_at_stdout_max || !clean || result.stderr.size() != 0) {
    TRY(append_status_line(writer, "installed/boots", "partial/corrupt/truncated: using readable boot IDs only"));
    TRY(write_evidence_file(writer, "installed/boots-errors.txt", result.stderr.view()));
  }
  // Returned even when partial, so any boot ids still readable in it are used.
  return std::optional<std::string>(result.stdout.view());
}

// Copies base and appends to the copy, so base stays unchanged for the next call.
std::vector<std::string> with(const std::vector<std::string>& base, std::initializer_list<std::string> extra) {
  std::vector<std::string> argv = base;
  argv.insert(argv.end(), extra);
  return argv;
}

}  // namespace

Result<void> collect_installed_journals(EvidenceWriter& writer, ConfinedRoot root,
                                           std::string_view root_mount_dir) {
  std::optional<std::vector<std::string>> found = TRY(find_system_journals(writer, root, root_mount_dir));
  // nullopt means the listing failure has already been reported; the export goes on.
  if (!found) return {};
  const std::vector<std::string>& files = *found;
  if (files.empty()) {
    return append_status_line(writer, "installed/journal",
                              "missing: no persistent system journals; not proof of no errors");
  }
  std::vector<std::string> base = {"/usr/bin/journalctl", "--no-pager", "--utc"};
  // Every query carries all the --file= arguments, so journalctl reads the installed system's
  // journal files rather than the running system's.
  base.insert(base.end(), files.begin(), files.end());
  std::optional<std::string> boots = TRY(capture_boot_list(writer, with(base, {"--list-boots"})));
  if (!boots) return {};

  // --reverse puts the newest entries first in each extract.
  const std::string newest_first[] = {"--reverse", "--output=short-iso-precise"};
  const auto extract = [&](std::initializer_list<std::string> filters) {
    std::vector<std::string> argv = with(base, {newest_first[0], newest_first[1]});
    argv.insert(argv.end(), filters);
    return argv;
  };
  TRY(capture_live_command(writer, "installed/failures.txt", extract({"--priority=warning"})));
  TRY(capture_live_command(writer, "installed/services.txt",
                           extract({"--unit=zox-kiosk.service", "--unit=zox-weston.service", "--unit=iwd.service",
                                    "--unit=systemd-networkd.service", "--unit=systemd-resolved.service",
                                    "--unit=systemd-cryptsetup@*.service"})));
  TRY(capture_live_command(writer, "installed/kernel.txt", extract({"_TRANSPORT=kernel"})));
  // The journal's message id of a core dump.
  TRY(capture_live_command(writer, "installed/core-metadata.txt",
                           extract({"MESSAGE_ID=fc2e22bc6ee647b6b90729ab34a250b1"})));

  // journalctl lists boots oldest first; reversing makes boot-0.txt the newest boot.
  const std::vector<std::string> ids = boot_ids_newest_first(*boots);
  if (ids.empty()) return append_status_line(writer, "installed/journal", "partial: no readable boot IDs");
  for (size_t n = 0; n < ids.size(); ++n) {
    TRY(capture_live_command(writer, "installed/boot-" + std::to_string(n) + ".txt",
                             extract({"--boot=" + ids[n]})));
    // The budget is checked after each boot. Once it is reached with boots left, the rest are
    // skipped with a status line; if the last boot reaches it, nothing is added.
    if (writer.used >= writer.budget && n + 1 < ids.size()) {
      return append_status_line(writer, "installed/journal", "truncated: remaining boots omitted for capacity");
    }
  }
  return {};
}

Result<void> collect_installed_packages(EvidenceWriter& writer, ConfinedRoot root) {
  auto entries = list_confined_directory(writer, root, "var/lib/pacman/local");
  if (!entries) return report(writer, "installed/packages", entries.error());
  std::string text;
  for (const std::string& entry : *entries) {
    // The database version file sits beside the package directories but is not a package.
    if (entry == "ALPM_DB_VERSION") continue;
    auto desc = read_small_file(root, "var/lib/pacman/local/" + entry + "/desc");
    if (!desc) {
      writer.partial = 1;
      continue;
    }
    std::optional<std::string> line = package_line(*desc);
    if (!line) {
      writer.partial = 1;
      continue;
    }
    // The filter refuses more than the probe bound, which would lose every
    // package; the list stops before the package that would cross it.
    if (text.size() + line->size() > kEvidenceProbeBound) {
      TRY(append_status_line(writer, "installed/packages", "truncated: probe bound"));
      break;
    }
    text += *line;
  }
  // Written even when empty or truncated, so the evidence always has a package file once the
  // directory could be listed.
  return write_evidence_file(writer, "installed/packages.txt", text);
}

// Only "options" lines contribute, one token per output line. For example, "options root=gpt-auto
// rw splash" yields "root=gpt-auto\nrw\n[omitted boot argument]\n", and title or linux lines yield
// nothing.
std::string reduced_boot_options(std::string_view entry) {
  std::string reduced;
  for (std::string_view line : split_text(entry, '\n')) {
    std::vector<std::string_view> fields = blank_separated_fields(line);
    if (fields.empty() || fields.front() != "options") continue;
    for (size_t i = 1; i < fields.size(); ++i) {
      bool kept = false;
      for (std::string_view known : kKeptBootArguments) kept = kept || fields[i] == known;
      reduced.append(kept ? fields[i] : "[omitted boot argument]").append("\n");
    }
  }
  return reduced;
}

namespace {

Result<void> collect_esp(InstalledStep& step) {
  DebugSession& session = step.session;
  EvidenceWriter& writer = step.writer;
  // A missing ESP is not a failure: it adds a status line and the step ends successfully.
  if (!step.candidate.esp) {
    return append_status_line(writer, "boot",
                              "partial: ESP missing, busy or ambiguous; shared ESP labels are not required");
  }
  const PartitionEntry& esp = *step.candidate.esp;
  TRY(reverify_selected_source(session, step.candidate));
  step.esp_protection.protection =
      TRY(protect_source_device(session.block_ops, esp, step.candidate.disk.disk_seq));
  step.esp_protection.valid = 1;
  TRY(check_device_read_only(step.esp_protection.protection));
  // Raised before the mount attempt, as with the root.
  step.esp_mounted = 1;
  TRY(mount_read_only(session, esp.path, step.esp_mount_dir, "vfat", "ro,nodev,nosuid,noexec"));
  TRY(verify_mount(session, step.esp_mount_dir, esp.maj_min, "vfat"));

  const UniqueFd esp_dir = TRY(open_mount_dir(step.esp_mount_dir));
  // Lookups below resolve against the ESP's mount descriptor, not the root's.
  const ConfinedRoot root{esp_dir.get()};
  auto entry = read_small_file(root, "loader/entries/zox.conf");
  if (!entry) {
    TRY(report(writer, "boot/entry", entry.error()));
  } else {
    TRY(write_evidence_file(writer, "boot/entry-options.txt", reduced_boot_options(*entry)));
    TRY(write_file_hash_record(writer, root, "loader/entries/zox.conf", "boot/entry.txt"));
  }
  // Both loader binaries are hashed whether or not the entry file could be read.
  TRY(write_file_hash_record(writer, root, "EFI/Zox/zox.efi", "boot/zox-efi.txt"));
  return write_file_hash_record(writer, root, "EFI/systemd/systemd-bootx64.efi", "boot/systemd-boot.txt");
}

// Stage order matters: identity before protection, protection before unlock, unlock before mount,
// and every collector needs the mounted root. A failure in any stage skips the stages after it.
Result<void> run_installed_step(InstalledStep& step) {
  TRY(check_identity(step));
  TRY(protect_root(step));
  if (step.candidate.locked == 1) {
    TRY(unlock_root(step));
  } else {
    // An unlocked root needs no passphrase, so it is wiped at once.
    wipe_passphrase(step.session);
  }
  TRY(mount_root(step));

  const UniqueFd root_dir = TRY(open_mount_dir(step.root_mount_dir));
  const ConfinedRoot root{root_dir.get()};
  EvidenceWriter& writer = step.writer;
  TRY(check_provenance(writer, root));
  TRY(collect_policy(writer, root));
  TRY(collect_installed_packages(writer, root));
  TRY(collect_installed_journals(writer, root, step.root_mount_dir));
  TRY(collect_pstore(writer, root, "var/lib/systemd/pstore", "installed"));
  return collect_esp(step);
}

}  // namespace

// Splits on spaces and tabs only; runs of blanks collapse and leading or trailing blanks give no
// empty fields, so " a\t b " gives {"a", "b"}.
std::vector<std::string_view> blank_separated_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    const size_t start = at;
    while (at < line.size() && line[at] != ' ' && line[at] != '\t') ++at;
    if (at > start) fields.push_back(line.substr(start, at - start));
  }
  return fields;
}

// Each line's second field counts as a boot id only if it is 32 hex digits, so headers and damaged
// lines drop out. Walking the lines backwards puts the last-listed boot first.
std::vector<std::string> boot_ids_newest_first(std::string_view list) {
  std::vector<std::string> ids;
  std::vector<std::string_view> lines = split_text(list, '\n');
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    std::vector<std::string_view> fields = blank_separated_fields(*line);
    if (fields.size() >= 2 && is_hex_of_length(fields[1], 32)) ids.emplace_back(fields[1]);
  }
  return ids;
}

std::optional<std::string> package_line(std::string_view desc) {
  std::optional<std::string_view> name, version;
  std::vector<std::string_view> lines = split_text(desc, '\n');
  // The i + 1 bound means a marker on the final line, with no value line after it, is ignored.
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    std::optional<std::string_view>* field = lines[i] == "%NAME%" ? &name : lines[i] == "%VERSION%" ? &version : nullptr;
    if (field == nullptr) continue;
    // A second name or version would make two packages of one entry.
    if (field->has_value() || !is_safe_package_text(lines[i + 1])) return std::nullopt;
    *field = lines[i + 1];
  }
  // Both fields are required; the result is "name version\n", one line per package.
  if (!name || !version) return std::nullopt;
  std::string line(*name);
  line.append(" ").append(*version).append("\n");
  return line;
}

Result<void> collect_installed_evidence(DebugSession& session, const DebugCandidate& candidate,
                                        std::string_view root_mount_dir, std::string_view esp_mount_dir,
                                        std::string_view mapper_path, std::string_view mapper_name,
                                        ProtectionRecord& root_protection, ProtectionRecord& esp_protection,
                                        MappingRecord& mapping, uint8_t& root_mounted, uint8_t& esp_mounted,
                                        EvidenceWriter& writer) {
  // Aggregate initialization binds each reference member to the caller's objects, so nothing is
  // copied back afterwards.
  InstalledStep step{session,         candidate,      root_mount_dir, esp_mount_dir, mapper_path, mapper_name,
                     root_protection, esp_protection, mapping,        root_mounted,  esp_mounted, writer};
  // The result is held rather than returned at once so the wipe below runs on every path.
  auto done = run_installed_step(step);
  // Every refusal before the unlock leaves the passphrase behind; it must
  // not outlive this step whichever way it ends.
  wipe_passphrase(session);
  return done;
}

}  // namespace zox
