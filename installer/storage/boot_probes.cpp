/*
 * Checks the EFI boot setup before an installation changes it. Firmware entries' hard-drive routes
 * are resolved against the disk listings to exactly one partition, and candidate ESPs are then
 * mounted read-only under fresh /run/zox directories by external commands, so their loader files
 * can be tested and read. EspMount pairs mkdir and mount with umount and rmdir, and finish_probe
 * always runs that take-down, letting the probe body's error win. verify_selected_esp_route
 * returns the entries whose ESP holds this system's own loader entry for the installation being
 * replaced. find_windows_candidates and verify_windows_loader accept a single Windows ESP only
 * after its volume id and bootmgfw.efi both check out.
 */
#include "installer/storage/boot_probes.h"

#include <algorithm>
#include <array>

#include "base/random.h"
#include "base/runtime.h"
#include "installer/blockdev/disk_records.h"
#include "installer/blockdev/lsblk_json.h"
#include "installer/log/diagnostic_log.h"
#include "installer/model/boot_texts.h"
#include "installer/model/target_texts.h"
#include "installer/model/validators.h"
#include "installer/storage/repart_plan.h"
#include "installer/storage/source_probe.h"

namespace zox {

namespace {

// Caps stdin for every probe command, and both output streams for run_review_command, at 64 KiB.
constexpr uint64_t kStreamMax = 64 * 1024;
constexpr std::string_view kVfat = "vfat";
constexpr std::string_view kSystemdBootFile = "/EFI/systemd/systemd-bootx64.efi";
constexpr std::string_view kGrubFile = "/EFI/Zox/grubx64.efi";
constexpr std::string_view kLoaderEntryFile = "/loader/entries/zox.conf";
constexpr std::string_view kWindowsLoaderFile = "/EFI/Microsoft/Boot/bootmgfw.efi";
// An own loader entry must begin with exactly this text; what follows it, up to the final newline,
// is the options line.
constexpr std::string_view kOwnEntryHead = "title Zox\nuki /EFI/Zox/zox.efi\noptions ";
// Longer entries are refused before any parsing takes place.
constexpr size_t kLoaderEntryMax = 4096;

// All UUID, loader path and file-system type comparisons here ignore ASCII case.
bool same_text(std::string_view a, std::string_view b) noexcept { return equal_ignoring_ascii_case(a, b); }

// Views all kPartuuidTextSize characters of the array; no terminator is looked for.
std::string_view partuuid_view(const std::array<char, kPartuuidTextSize>& partuuid) noexcept {
  return {partuuid.data(), partuuid.size()};
}

// True for the entry booted now or the one set for the next boot; verify_selected_esp_route never
// reports either of these as stale.
bool is_current_or_next(const FirmwareState& state, uint16_t number) noexcept {
  return (state.boot_current && *state.boot_current == number) || (state.boot_next && *state.boot_next == number);
}

// Every disk's listing is complete enough to say which partition a route
// names: without that, no route is trusted.
bool disks_have_identity(std::span<const DiskEntry> disks) noexcept {
  // A zero logical sector size would make every start and size conversion meaningless, so a single
  // such disk refuses all routes.
  return std::ranges::all_of(
      disks, [](const DiskEntry& disk) { return disk.log_sec != 0 && partitions_have_identity(disk.partitions); });
}

// The ESP-kind commands of one probe, from directory to removal.
struct ProbeSteps {
  std::string_view prefix;
  OperationId prepare;
  OperationId mount;
  OperationId unmount;
  OperationId remove;
};

// Each probe kind has its own directory prefix and its own operation ids for the four steps.
constexpr ProbeSteps kBootManagerSteps{"/run/zox/boot-manager-", OperationId::boot_manager_esp_prepare,
                                       OperationId::boot_manager_esp_mount, OperationId::boot_manager_esp_unmount,
                                       OperationId::boot_manager_esp_remove_directory};
constexpr ProbeSteps kSelectedSteps{"/run/zox/selected-esp-", OperationId::selected_zox_esp_prepare,
                                    OperationId::selected_zox_esp_mount, OperationId::selected_zox_esp_unmount,
                                    OperationId::selected_zox_esp_remove_directory};
constexpr ProbeSteps kWindowsSteps{"/run/zox/windows-esp-", OperationId::windows_esp_prepare,
                                   OperationId::windows_esp_mount, OperationId::windows_esp_unmount,
                                   OperationId::windows_esp_remove_directory};

// A fresh directory name for one probe: the prefix and 8 random bytes.
Result<std::string> probe_directory(std::string_view prefix) {
  // 8 random bytes become 16 lowercase hex characters appended to the prefix; a failure of the
  // random source fails the probe before anything is created.
  std::array<uint8_t, 8> bytes{};
  TRY(random_bytes(bytes));
  std::array<char, 16> hex{};
  hex_lower(bytes, hex.data());
  std::string directory(prefix);
  directory.append(hex.data(), hex.size());
  return directory;
}

// Every probe command gets kProbeTimeoutNs, the kStreamMax stdin cap and the probe's cancel flag;
// the output caps come from the caller.
CommandSpec probe_spec(const ProbeRunner& probe, OperationId operation, std::vector<std::string> argv,
                       uint64_t stdout_max, uint64_t stderr_max) {
  CommandSpec spec;
  spec.timeout_ns = kProbeTimeoutNs;
  spec.argv = std::move(argv);
  spec.stdin_max = kStreamMax;
  spec.stdout_max = stdout_max;
  spec.stderr_max = stderr_max;
  spec.operation = operation;
  spec.cancel = probe.cancel;
  return spec;
}

// A read-only vfat mount on a private directory, taken down again on every
// path: a failed mount leaves only the directory to remove, and a failed
// unmount still tries the removal. The take-down ignores the cancel flag,
// so that a canceled review leaves nothing mounted.
class EspMount {
 public:
  // Keeps references only, so the probe and the steps must outlive the mount.
  EspMount(const ProbeRunner& probe, const ProbeSteps& steps) : probe_(probe), steps_(steps) {}
  EspMount(const EspMount&) = delete;
  EspMount& operator=(const EspMount&) = delete;
  // The result is dropped here; release clears the directory, so a second call after an explicit
  // release does nothing.
  ~EspMount() { (void)release(); }

  // The directory and the mount are never cut short once started: a cancel
  // request ends the probe before either, or at the next probe command, so
  // that what was made is always known and released.
  Result<void> open(std::string_view device) {
    // The commands below run with kNeverCanceled, and cancellation is checked only between them,
    // never while one runs.
    std::string directory = TRY(probe_directory(steps_.prefix));
    ProbeRunner setup{probe_.runner, &kNeverCanceled};
    if (cancel_requested(probe_.cancel)) return fail(Error::Canceled);
    // Mode 0700 keeps the mount point private to its owner.
    TRY(run_review_command(setup, steps_.prepare, {"/usr/bin/mkdir", "--mode=0700", directory}, kProbeTimeoutNs));
    // Recorded only after mkdir succeeded, so release never removes a directory that this probe
    // did not make.
    directory_ = std::move(directory);
    // A cancel arriving between mkdir and mount skips the mount; release then removes only the
    // directory.
    auto mounted = cancel_requested(probe_.cancel)
                       ? Result<void>(fail(Error::Canceled))
                       : run_review_command(setup, steps_.mount,
                                            {"/usr/bin/mount", "--types=vfat", "--options=ro,nodev,nosuid,noexec",
                                             std::string(device), directory_},
                                            kProbeTimeoutNs);
    // Any take-down failure is dropped here; the mount's error is what gets returned.
    if (!mounted) {
      (void)release();
      return mounted;
    }
    mounted_ = true;
    return {};
  }

  // Unmounts and removes; the first failure is returned, after both ran.
  Result<void> release() {
    // Nothing was made, or it was already released: success.
    if (directory_.empty()) return {};
    ProbeRunner cleanup{probe_.runner, &kNeverCanceled};
    Result<void> outcome;
    if (mounted_) {
      outcome = run_review_command(cleanup, steps_.unmount, {"/usr/bin/umount", directory_}, kProbeTimeoutNs);
      // Cleared even when umount failed, so a later release does not unmount again; rmdir below
      // still runs either way.
      mounted_ = false;
    }
    auto removed = run_review_command(cleanup, steps_.remove, {"/usr/bin/rmdir", directory_}, kProbeTimeoutNs);
    directory_.clear();
    // An unmount failure is reported ahead of a removal failure.
    if (!outcome) return outcome;
    return removed;
  }

  // The directory followed by the ESP path `path` ("\" as "/").
  std::string path_of(std::string_view path) const {
    // No separator is inserted, so `path` must begin with one: "\EFI\Zox\x.efi" becomes
    // "<directory>/EFI/Zox/x.efi".
    std::string full = directory_;
    for (char c : path) full.push_back(c == '\\' ? '/' : c);
    return full;
  }

 private:
  const ProbeRunner& probe_;
  const ProbeSteps& steps_;
  std::string directory_;
  bool mounted_ = false;
};

// The body's error wins over the take-down's.
template <typename T>
Result<T> finish_probe(EspMount& mount, Result<T> body) {
  // Released before the body's result is looked at, so a failed body still unmounts and removes
  // the directory.
  auto released = mount.release();
  if (!body) return body;
  if (!released) return fail(released.error());
  return body;
}

// Answers of a `test -f` whose output is read: 0 present, 1 missing, and
// none for anything a plain test never answers.
Result<std::optional<bool>> run_file_check(const ProbeRunner& probe, OperationId operation,
                                           std::string path) {
  CommandResult result =
      TRY(probe.runner(probe_spec(probe, operation, {"/usr/bin/test", "-f", std::move(path)}, 1024, 4096)));
  // Any output at all means the command did not behave as a plain test, so no answer is given.
  bool quiet = result.stdout.empty() && result.stderr.empty();
  std::optional<bool> answer;
  // Exit 0 means present and 1 missing; a higher code, such as 2 for bad usage, or death by a
  // signal gives none, which callers turn into a probe failure.
  if (quiet && result.status == SubprocessStatus::exited && result.code <= 1) answer = result.code == 0;
  free_command_result(result);
  return answer;
}

bool token_ends_with(std::string_view text, std::string_view suffix) noexcept { return text.ends_with(suffix); }

}  // namespace

Result<void> run_review_command(const ProbeRunner& probe, OperationId operation, std::vector<std::string> argv,
                                int64_t timeout_ns) {
  // Both output streams are capped at kStreamMax, and the caller's timeout replaces the default.
  CommandSpec spec = probe_spec(probe, operation, std::move(argv), kStreamMax, kStreamMax);
  spec.timeout_ns = timeout_ns;
  CommandResult result = TRY(probe.runner(spec));
  // Only a normal exit with code 0 succeeds; anything else becomes CommandFailed, and the output
  // is thrown away.
  bool ok = result.status == SubprocessStatus::exited && result.code == 0;
  free_command_result(result);
  if (!ok) return fail(Error::CommandFailed);
  return {};
}

// `index` counts from zero: index 0 of "/dev/sda" gives "/dev/sda1", and of "/dev/nvme0n1", whose
// name ends in a digit, gives "/dev/nvme0n1p1".
Result<std::string> partition_device_path(std::string_view disk_path, uint64_t index) {
  if (disk_path.empty()) return fail(Error::InvalidIdentity);
  std::string path(disk_path);
  if (path.back() >= '0' && path.back() <= '9') path.push_back('p');
  path += std::to_string(index + 1);
  return path;
}

// The listing's start is in 512-byte units and its size in bytes; the route counts in logical
// sectors. With 4096-byte sectors, a start of 2048 is 1048576 bytes, which is sector 256.
bool partition_matches_route(const PartitionEntry& partition, uint64_t sector_size, uint64_t start, uint64_t size,
                             std::string_view partuuid) noexcept {
  if (sector_size == 0) return false;
  if (partition.size % sector_size != 0 || partition.size / sector_size != size) return false;
  // A start at or above 2^55 is refused because multiplying it by 512 (2^9) would overflow 64
  // bits.
  if (partition.start >= (uint64_t{1} << 55)) return false;
  uint64_t start_bytes = partition.start * 512;
  if (start_bytes % sector_size != 0 || start_bytes / sector_size != start) return false;
  return same_text(partition.partuuid, partuuid);
}

const PartitionEntry* resolve_entry_esp(const HdRoute& route, std::string_view disk_id,
                                        std::span<const DiskEntry> disks) {
  // Route partition numbers count from one, so 0 names no partition; the path helper is given the
  // number minus one.
  if (route.partition == 0 || !disks_have_identity(disks)) return nullptr;
  const PartitionEntry* found = nullptr;
  const DiskEntry* found_disk = nullptr;
  size_t matches = 0;
  for (const DiskEntry& disk : disks) {
    auto path = partition_device_path(disk.path, route.partition - 1);
    // A disk whose path cannot form a partition path abandons the whole resolution rather than
    // skipping that disk.
    if (!path) return nullptr;
    for (const PartitionEntry& partition : disk.partitions) {
      if (partition.path != *path ||
          !partition_matches_route(partition, disk.log_sec, route.start, route.size, partuuid_view(route.partuuid)))
        continue;
      ++matches;
      found = &partition;
      found_disk = &disk;
    }
  }
  // The route must match exactly one partition across all disks, and that partition must lie on
  // `disk_id`; a route that is ambiguous or points elsewhere resolves to nothing.
  if (matches != 1 || found_disk->id != disk_id) return nullptr;
  return found;
}

std::optional<ManagerRoute> boot_manager_of_entry(const FirmwareEntry& entry) noexcept {
  HdRoute route = parse_hd_route(entry);
  if (!route.present) return std::nullopt;
  // Starts as systemd_boot, is changed for the grub and fallback loaders, and any other loader
  // gives no route.
  ManagerRoute manager{route.partition, route.start, route.size, route.partuuid, BootManagerKind::systemd_boot};
  if (same_text(route.loader, kSystemdBootLoader)) return manager;
  if (same_text(route.loader, kGrubLoader)) {
    manager.kind = BootManagerKind::own_grub;
    return manager;
  }
  if (same_text(route.loader, kFallbackLoader)) {
    manager.kind = BootManagerKind::fallback;
    return manager;
  }
  return std::nullopt;
}

// Compares partition number, start, size and PARTUUID, ignoring the loader kind, so two loaders on
// the same ESP match.
bool same_gpt_region(const ManagerRoute& a, const ManagerRoute& b) noexcept {
  return a.partition == b.partition && a.start == b.start && a.size == b.size &&
         same_text(partuuid_view(a.partuuid), partuuid_view(b.partuuid));
}

Result<std::vector<uint16_t>> collect_disk_boot_routes(const FirmwareState& state, std::span<const DiskEntry> disks,
                                                       std::string_view disk_id, const GptRegion* area) {
  std::vector<uint16_t> routes;
  // Walks the boot order, so the result keeps the firmware's order; entries that are missing, have
  // no hard-drive route, or are not on `disk_id` are skipped.
  for (uint16_t number : state.order) {
    const FirmwareEntry* entry = find_firmware_entry(state, number);
    if (entry == nullptr) continue;
    HdRoute route = parse_hd_route(*entry);
    if (!route.present) continue;
    const PartitionEntry* partition = resolve_entry_esp(route, disk_id, disks);
    if (partition == nullptr) continue;
    // An entry whose ESP is the partition about to be replaced is left out.
    if (area != nullptr && area->is_partition && same_text(area->partuuid_text(), partition->partuuid)) continue;
    routes.push_back(number);
  }
  return routes;
}

bool disk_still_usable(const DiskEntry& reread, const DiskEntry& reviewed, bool free_space) noexcept {
  // The reread disk must equal the reviewed record, and must still be gpt_ready when installing
  // into free space, or eligible otherwise.
  return block_device_record_equal(reread, reviewed) && (free_space ? reread.gpt_ready : reread.eligible) != 0;
}

Result<bool> probe_boot_manager(const ProbeRunner& probe, uint16_t number, std::string_view loader,
                                std::string_view disk_id, const PartitionEntry& partition) {
  BootNumberText id(number);
  diagnostic_log(DiagnosticLevel::info, {"boot_policy=manager_probe id=", id, " loader=", loader, " disk=", disk_id,
                                         " partition=", partition.path, " partuuid=", partition.partuuid});
  EspMount mount(probe, kBootManagerSteps);
  // A failed or canceled open returns here, before the body runs and before any result is logged.
  TRY(mount.open(partition.path));
  auto body = [&]() -> Result<bool> {
    std::string path = mount.path_of(loader);
    // No clear answer fails the probe; a present loader must also not be a symbolic link, or `test
    // ! -L` fails with CommandFailed.
    std::optional<bool> present = TRY(run_file_check(probe, OperationId::boot_manager_loader_check, path));
    if (!present) return fail(Error::BootManagerProbeFailed);
    if (*present)
      TRY(run_review_command(probe, OperationId::boot_manager_loader_check, {"/usr/bin/test", "!", "-L", path},
                             kProbeTimeoutNs));
    return *present;
  };
  // True means the route's loader was found; false means the route is stale.
  bool present = TRY(finish_probe(mount, body()));
  if (present)
    diagnostic_log(DiagnosticLevel::info,
                   {"boot_policy=manager_verified id=", id, " loader=", loader, " partuuid=", partition.partuuid});
  else
    diagnostic_log(DiagnosticLevel::warn,
                   {"boot_policy=manager_route_stale id=", id, " loader=", loader, " partuuid=", partition.partuuid});
  return present;
}

bool is_own_loader_entry(std::string_view text, std::string_view fstype, std::string_view fs_uuid,
                         std::string_view esp_partuuid) {
  // Accepts only text that one of the known builds reproduces byte for byte: the header first,
  // then the root and LUKS tokens, then a rebuild of the whole entry.
  if (text.empty() || text.size() > kLoaderEntryMax) return false;
  if (!text.starts_with(kOwnEntryHead) || !text.ends_with('\n')) return false;
  std::string_view options = text.substr(kOwnEntryHead.size(), text.size() - kOwnEntryHead.size() - 1);
  std::optional<std::string_view> root;
  std::optional<std::string_view> luks;
  constexpr std::string_view kRoot = "root=UUID=";
  constexpr std::string_view kLuks = "rd.luks.name=";
  constexpr std::string_view kLuksTail = "=zox-root";
  // Tokens are split on single spaces, so a doubled, leading or trailing space, or empty options,
  // gives an empty token and a refusal; root= and rd.luks.name= may each occur only once.
  for (std::string_view rest = options;;) {
    size_t space = rest.find(' ');
    std::string_view token = rest.substr(0, space);
    if (token.empty()) return false;
    if (token.starts_with(kRoot)) {
      if (root) return false;
      root = token.substr(kRoot.size());
    } else if (token.starts_with(kLuks)) {
      // The size check keeps the prefix and the tail from overlapping: "rd.luks.name=zox-root" has
      // both, but its 21 characters are fewer than 13 + 9, so it is refused.
      if (luks || !token_ends_with(token, kLuksTail) || token.size() < kLuks.size() + kLuksTail.size()) return false;
      luks = token.substr(kLuks.size(), token.size() - kLuks.size() - kLuksTail.size());
    }
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  if (!root || !is_uuid_text(*root)) return false;
  // For LUKS the mapped name must be the replaced partition's UUID, and root= is checked only as
  // UUID text; otherwise no LUKS token may appear and root= must equal that UUID.
  bool encrypted = same_text(fstype, "crypto_LUKS");
  if (encrypted) {
    if (!luks || !same_text(*luks, fs_uuid)) return false;
  } else if (luks || !same_text(*root, fs_uuid)) {
    return false;
  }
  // The console options run from "console=" up to the blank before " log_buf_len=4M": "...
  // console=ttyS0 quiet log_buf_len=4M" yields "console=ttyS0 quiet".
  size_t console = options.find(" console=");
  if (console == std::string_view::npos) return false;
  size_t tail = options.find(" log_buf_len=4M", console + 1);
  if (tail == std::string_view::npos) return false;
  std::string_view console_options = options.substr(console + 1, tail - console - 1);

  TargetIdentity identity;
  identity.fs_uuid = std::string(*root);
  if (encrypted) identity.luks_uuid = std::string(*luks);
  identity.esp_partuuid = std::string(esp_partuuid);
  identity.present = true;
  // Two modes times three hardware profiles give six builds; the text is this system's own only
  // when one of them equals it exactly.
  for (bool software_mode : {false, true}) {
    for (HardwareProfile hardware : {HardwareProfile::intel, HardwareProfile::amd, HardwareProfile::nvidia}) {
      auto built = build_loader_entry_uuid({software_mode, hardware, console_options}, identity);
      if (built && *built == text) return true;
    }
  }
  return false;
}

namespace {

// The replaced partition, when an earlier installation of this system can
// be recognised on it: ext4 or LUKS with a file-system UUID no other
// partition shares.
const PartitionEntry* replaced_installation(const DiskEntry& reviewed, std::span<const DiskEntry> disks,
                                            const GptRegion& area) {
  // Only a partition area, found by path, geometry and PARTUUID on the reviewed disk, can be
  // recognised.
  if (!area.is_partition || !disks_have_identity(disks)) return nullptr;
  auto path = partition_device_path(reviewed.path, area.entry);
  if (!path) return nullptr;
  const PartitionEntry* replaced = nullptr;
  for (const PartitionEntry& partition : reviewed.partitions)
    if (partition.path == *path &&
        partition_matches_route(partition, reviewed.log_sec, area.start, area.size, area.partuuid_text()))
      replaced = &partition;
  if (replaced == nullptr) return nullptr;
  // Only an ext4 file system or a LUKS container counts as an earlier installation.
  if (!same_text(replaced->fstype, "ext4") && !same_text(replaced->fstype, "crypto_LUKS")) return nullptr;
  if (!is_uuid_text(replaced->uuid)) return nullptr;
  // If another partition on any disk carries the same UUID, the loader entry could point at
  // either, so nothing is recognised.
  size_t carriers = 0;
  for (const DiskEntry& disk : disks)
    for (const PartitionEntry& partition : disk.partitions)
      if (same_text(partition.uuid, replaced->uuid)) ++carriers;
  return carriers == 1 ? replaced : nullptr;
}

struct SelectedCandidate {
  // The first entry number seen for this GPT region, its route, and the resolved ESP listing.
  uint16_t number = 0;
  ManagerRoute route;
  const PartitionEntry* esp = nullptr;
};

// Reads the candidate's loader entry after its files checked out; none when
// cat did not answer cleanly.
Result<std::optional<std::string>> read_selected_entry(const ProbeRunner& probe, const SelectedCandidate& candidate) {
  EspMount mount(probe, kSelectedSteps);
  TRY(mount.open(candidate.esp->path));
  auto body = [&]() -> Result<std::optional<std::string>> {
    // The loader entry and systemd-boot are always required, and the grub binary too for own_grub;
    // each must be a regular file and not a symbolic link, or the probe fails.
    std::vector<std::string_view> files = {kLoaderEntryFile, kSystemdBootFile};
    if (candidate.route.kind == BootManagerKind::own_grub) files.push_back(kGrubFile);
    for (std::string_view file : files) {
      std::string path = mount.path_of(file);
      TRY(run_review_command(probe, OperationId::selected_zox_esp_check, {"/usr/bin/test", "-f", path},
                             kProbeTimeoutNs));
      TRY(run_review_command(probe, OperationId::selected_zox_esp_check, {"/usr/bin/test", "!", "-L", path},
                             kProbeTimeoutNs));
    }
    CommandResult result = TRY(probe.runner(probe_spec(
        probe, OperationId::selected_zox_esp_read, {"/usr/bin/cat", mount.path_of(kLoaderEntryFile)}, 4096, 4096)));
    std::optional<std::string> text;
    if (result.status == SubprocessStatus::exited && result.code == 0 && result.stderr.empty())
      text = std::string(result.stdout.view());
    free_command_result(result);
    return text;
  };
  return finish_probe(mount, body());
}

void add_once(std::vector<uint16_t>& list, uint16_t number) {
  // Keeps first-seen order and drops repeats.
  if (std::ranges::find(list, number) == list.end()) list.push_back(number);
}

}  // namespace

Result<std::vector<uint16_t>> verify_selected_esp_route(const ProbeRunner& probe, const FirmwareState& state,
                                                        const DiskEntry& reviewed, std::span<const DiskEntry> disks,
                                                        const GptRegion& area) {
  std::vector<uint16_t> stale;
  // Without a recognisable earlier installation no ESP is mounted and no entry is stale.
  const PartitionEntry* replaced = replaced_installation(reviewed, disks, area);
  if (replaced == nullptr) return stale;

  std::vector<SelectedCandidate> candidates;
  for (const FirmwareEntry& entry : state.entries) {
    auto route = boot_manager_of_entry(entry);
    // Fallback routes and the current or next entry are never probed; the ESP must resolve on the
    // reviewed disk with the ESP type and vfat, and a GPT region is probed only once.
    if (!route || route->kind == BootManagerKind::fallback || is_current_or_next(state, entry.number)) continue;
    const PartitionEntry* esp = resolve_entry_esp(parse_hd_route(entry), reviewed.id, disks);
    if (esp == nullptr || !same_text(esp->parttype, kEspTypeGuid) || !same_text(esp->fstype, kVfat)) continue;
    bool repeated = std::ranges::any_of(
        candidates, [&](const SelectedCandidate& earlier) { return same_gpt_region(earlier.route, *route); });
    if (!repeated) candidates.push_back({entry.number, *route, esp});
  }

  for (const SelectedCandidate& candidate : candidates) {
    auto text = read_selected_entry(probe, candidate);
    if (!text) {
      // Cancellation and lack of memory end the whole check; any other probe failure only skips
      // this candidate with a warning.
      if (text.error() == Error::Canceled || text.error() == Error::OutOfMemory) return fail(text.error());
      diagnostic_log(DiagnosticLevel::warn, {"firmware=selected_esp_skipped id=", BootNumberText(candidate.number),
                                             " cause=", log_error(text.error())});
      continue;
    }
    // Every entry other than the current or next one whose route shares the candidate's GPT region
    // is stale, including fallback routes to that ESP.
    if (!*text || !is_own_loader_entry(**text, replaced->fstype, replaced->uuid, candidate.esp->partuuid)) continue;
    std::vector<uint16_t> numbers;
    for (const FirmwareEntry& entry : state.entries) {
      if (is_current_or_next(state, entry.number)) continue;
      auto route = boot_manager_of_entry(entry);
      if (route && same_gpt_region(*route, candidate.route)) add_once(numbers, entry.number);
    }
    for (uint16_t number : numbers) add_once(stale, number);
  }
  return stale;
}

Result<WindowsCandidate> find_windows_candidates(const FirmwareState& state, const DiskEntry& reviewed,
                                                 std::span<const DiskEntry> disks, const GptRegion* area) {
  WindowsCandidate candidate;
  const FirmwareEntry* windows = nullptr;
  size_t count = 0;
  // Counts the active entries whose device path names the Windows loader; none leaves the default
  // kind, more than one is unusable.
  for (const FirmwareEntry& entry : state.entries) {
    if (!entry.active) continue;
    auto device_path = entry_device_path(entry);
    if (!device_path) continue;
    auto parts = split_device_path(*device_path);
    if (!parts || !same_text(parts->loader, kWindowsLoader)) continue;
    ++count;
    windows = &entry;
  }
  if (count == 0) return candidate;
  candidate.kind = WindowsKind::unusable;
  if (count > 1) return candidate;
  HdRoute route = parse_hd_route(*windows);
  // The single entry must also carry a hard-drive route to the Windows loader.
  if (!route.present || route.partition == 0 || !same_text(route.loader, kWindowsLoader)) return candidate;

  // Only the reviewed disk is searched for the route's partition.
  std::string path = TRY(partition_device_path(reviewed.path, route.partition - 1));
  const PartitionEntry* esp = nullptr;
  size_t matches = 0;
  for (const PartitionEntry& partition : reviewed.partitions) {
    if (partition.path != path ||
        !partition_matches_route(partition, reviewed.log_sec, route.start, route.size, partuuid_view(route.partuuid)))
      continue;
    ++matches;
    esp = &partition;
  }
  // Exactly one match, with the ESP type, vfat, a FAT volume id and write access, or the candidate
  // stays unusable.
  if (matches != 1 || !same_text(esp->parttype, kEspTypeGuid) || !same_text(esp->fstype, kVfat) ||
      !is_fat_volume_id(esp->uuid) || esp->read_only)
    return candidate;
  // An ESP that is the area being replaced cannot be kept for Windows.
  if (area != nullptr && area->is_partition && same_text(area->partuuid_text(), esp->partuuid)) return candidate;
  // The volume id must occur on exactly one partition across all disks.
  size_t carriers = 0;
  for (const DiskEntry& disk : disks)
    for (const PartitionEntry& partition : disk.partitions)
      if (same_text(partition.uuid, esp->uuid)) ++carriers;
  if (carriers != 1) return candidate;
  candidate.kind = WindowsKind::verified;
  candidate.esp = *esp;
  candidate.partition = route.partition;
  return candidate;
}

Result<std::optional<std::string>> verify_windows_loader(const ProbeRunner& probe,
                                                         const WindowsCandidate& candidate) {
  // blkid reads the volume id from the device itself; after CR and LF are trimmed from both ends
  // it must equal the listing's value, or nothing is mounted and there is no result.
  std::string reported =
      TRY(engine_run_command(probe.runner, OperationId::windows_loader_check,
                             {"/usr/bin/blkid", "--probe", "--output", "value", "--match-tag", "UUID",
                              candidate.esp.path},
                             kProbeTimeoutNs));
  std::string_view volume_id = reported;
  while (!volume_id.empty() && (volume_id.front() == '\r' || volume_id.front() == '\n')) volume_id.remove_prefix(1);
  while (!volume_id.empty() && (volume_id.back() == '\r' || volume_id.back() == '\n')) volume_id.remove_suffix(1);
  if (!is_fat_volume_id(volume_id) || !same_text(volume_id, candidate.esp.uuid)) return std::nullopt;

  EspMount mount(probe, kWindowsSteps);
  TRY(mount.open(candidate.esp.path));
  auto body = [&]() -> Result<bool> {
    std::optional<bool> present =
        TRY(run_file_check(probe, OperationId::windows_loader_check, mount.path_of(kWindowsLoaderFile)));
    // An unclear test answer fails the check; a missing loader gives no result instead.
    if (!present) return fail(Error::WindowsLoaderCheckFailed);
    return *present;
  };
  bool present = TRY(finish_probe(mount, body()));
  if (!present) return std::nullopt;
  return std::optional<std::string>(candidate.esp.uuid);
}

Result<std::string> random_uuid_text() {
  std::array<uint8_t, 16> bytes{};
  TRY(random_bytes(bytes));
  // Sets the version nibble to 4 and the top two bits of byte 8 to 10, the random UUID layout of
  // RFC 4122.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  std::array<char, 32> hex{};
  hex_lower(bytes, hex.data());
  // The 16 bytes become 32 lowercase hex characters before formatting.
  return format_uuid_text({hex.data(), hex.size()});
}

}  // namespace zox
