#include "installer/app/earlier_run.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/clock.h"
#include "base/fd_util.h"
#include "installer/blockdev/device_numbers.h"
#include "installer/blockdev/held_devices.h"
#include "installer/blockdev/read_only_marks.h"
#include "installer/install/artifact_store.h"
#include "installer/log/diagnostic_log.h"
#include "installer/model/delete_tree.h"
#include "installer/process/command_groups.h"

namespace zox {
namespace {

constexpr int64_t kReleaseTimeoutNs = 30'000'000'000;
constexpr size_t kMountinfoMax = 2 * 1024 * 1024;
constexpr size_t kUeventMax = 4096;
constexpr size_t kRunIdDigits = 32;
constexpr size_t kProbeIdDigits = 16;
// A killed command may first have to finish the write it sits in.
constexpr uint64_t kEndCommandMs = 5000;
// Longer than udev's probe of a device keeps it open.
constexpr uint64_t kHolderSettleMs = 200;

bool is_lower_hex(std::string_view text, size_t length) noexcept {
  return text.size() == length &&
         std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The installer's own names, each a prefix and a random id.
struct OwnName {
  std::string_view prefix;
  size_t digits;
};
constexpr OwnName kOwnMappings[] = {{"zox-target-", kRunIdDigits}, {"zox-debug-", kRunIdDigits}};
constexpr std::string_view kAttemptPrefix = "attempt-";
constexpr OwnName kOwnTrees[] = {{"target-", kRunIdDigits},       {kAttemptPrefix, kRunIdDigits},
                                 {"debug-", kRunIdDigits},        {"boot-manager-", kProbeIdDigits},
                                 {"selected-esp-", kProbeIdDigits}, {"windows-esp-", kProbeIdDigits}};

template <size_t N>
bool is_own_name(std::string_view name, const OwnName (&names)[N]) noexcept {
  return std::ranges::any_of(names, [&](const OwnName& own) {
    return name.starts_with(own.prefix) && is_lower_hex(name.substr(own.prefix.size()), own.digits);
  });
}
bool is_own_mapping(std::string_view name) { return is_own_name(name, kOwnMappings); }
bool is_own_tree(std::string_view name) { return is_own_name(name, kOwnTrees); }

// A dead run's partitioning attempt may still hold the LUKS passphrase in
// its key file: that is shredded first, as every attempt's key is, and a key
// that cannot be shredded keeps its whole tree in place.
Result<void> remove_tree(int runtime_fd, const std::string& name) {
  if (name.starts_with(kAttemptPrefix)) {
    UniqueFd attempt(::openat(runtime_fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Something else than a directory by that name holds no key.
    if (!attempt && errno != ENOTDIR && errno != ELOOP) return fail(error_from_errno(errno));
    if (attempt) {
      auto shredded = shred_repart_key_in(attempt.get());
      if (!shredded && shredded.error() != Error::FileNotFound) return shredded;
    }
  }
  return delete_tree(runtime_fd, name);
}

Result<void> remove_file(int runtime_fd, const std::string& name) {
  if (::unlinkat(runtime_fd, name.c_str(), 0) != 0 && errno != ENOENT) return fail(error_from_errno(errno));
  return {};
}

// The kernel writes blanks, tabs, line feeds and backslashes of a mount point
// as a backslash and three octal digits.
std::string unescape_mount_field(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      std::string_view digits = field.substr(i + 1, 3);
      if (std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '7'; })) {
        out.push_back(static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

struct MountEntry {
  std::string point;
  std::string device;  // "major:minor" of a block device, else empty
};

// The mount points inside the installer's own trees below `root`, in the
// order of the table: a mount made on top of another comes after it. A mount
// of any other name below the runtime directory is someone else's.
std::vector<MountEntry> own_mounts(std::string_view mountinfo, std::string_view root) {
  std::vector<MountEntry> points;
  std::string prefix = std::string(root) + "/";
  size_t at = 0;
  while (at < mountinfo.size()) {
    size_t end = mountinfo.find('\n', at);
    if (end == std::string_view::npos) end = mountinfo.size();
    std::string_view line = mountinfo.substr(at, end - at);
    at = end + 1;
    // The third field is the device number, the fifth the mount point.
    std::string_view fields[5];
    size_t start = 0;
    size_t count = 0;
    for (; count < 5 && start <= line.size(); ++count) {
      size_t stop = line.find(' ', start);
      if (stop == std::string_view::npos) stop = line.size();
      fields[count] = line.substr(start, stop - start);
      start = stop + 1;
    }
    if (count < 5) continue;
    std::string point = unescape_mount_field(fields[4]);
    if (!point.starts_with(prefix)) continue;
    std::string_view inside = std::string_view(point).substr(prefix.size());
    if (!is_own_tree(inside.substr(0, inside.find('/')))) continue;
    // Major 0: no block device (tmpfs, a bind of one).
    std::string device = fields[2].starts_with("0:") ? std::string() : std::string(fields[2]);
    points.push_back({std::move(point), std::move(device)});
  }
  return points;
}

Result<void> run_release(const CommandRunner& runner, OperationId operation, std::vector<std::string> argv) {
  CommandSpec spec;
  spec.argv = std::move(argv);
  spec.timeout_ns = kReleaseTimeoutNs;
  spec.stdout_max = 65536;
  spec.stderr_max = 65536;
  spec.operation = operation;
  spec.reap_group = 1;
  spec.minimal_environment = 1;
  CommandResult result = TRY(runner(spec));
  if (result.status != SubprocessStatus::exited || result.code != 0) return fail(Error::CommandFailed);
  return {};
}

class Releaser {
 public:
  Releaser(const CommandRunner& runner, const BlockDeviceOps& ops, const EarlierRunPaths& paths)
      : runner_(runner), ops_(ops), paths_(paths) {}

  void note(std::string_view kind, std::string_view what, const Result<void>& done, std::string_view device = {}) {
    if (done) {
      ++outcome_.released;
      diagnostic_log(DiagnosticLevel::info, {"startup_release=", kind, " target=", what, " result=released"});
      return;
    }
    diagnostic_log(DiagnosticLevel::error,
                   {"startup_release=", kind, " target=", what, " result=held cause=", log_error(done.error())});
    outcome_.held.push_back({std::string(kind), std::string(what), done.error(), std::string(device)});
  }

  // Whether the earlier run had commands running.
  bool end_commands() {
    auto found = end_recorded_commands(kEndCommandMs, paths_.runtime_dir, paths_.proc_dir);
    if (!found) {
      note("end_command", paths_.runtime_dir, fail(found.error()));
      return true;
    }
    for (const EndedCommand& ended : found->ended) {
      std::string group = "group-" + std::to_string(ended.pgid);
      if (ended.fate == RecordedGroupFate::ended || ended.fate == RecordedGroupFate::held) {
        note("end_command", group,
             ended.fate == RecordedGroupFate::ended ? Result<void>{} : Result<void>(fail(ended.cause)));
        continue;
      }
      // Not signalled: nothing proves the group is the earlier run's.
      diagnostic_log(DiagnosticLevel::warn, {"startup_release=end_command target=", group,
                                             " result=skipped reason=", recorded_group_fate_name(ended.fate)});
    }
    return found->recorded;
  }

  // Whatever still holds a device open when the earlier run left something
  // behind: a child that left its command's group, another program. Without
  // a trace of a run, a device held open is no earlier run's business.
  void hold_held_open(bool commands_recorded) {
    if (!commands_recorded && outcome_.released == 0 && outcome_.held.empty() &&
        own_entries(paths_.runtime_dir, is_own_tree).empty())
      return;
    auto scan = lasting_block_holders(kHolderSettleMs, paths_.proc_dir);
    if (!scan) {
      note("holder", paths_.proc_dir, fail(scan.error()));
      return;
    }
    for (const BlockHolder& holder : scan->holders)
      for (dev_t device : holder.devices)
        note("holder", std::to_string(holder.process.pid), fail(Error::DeviceInUse), format_maj_min(device));
    // It may hold a disk; which one cannot be told.
    for (const UnreadableProcess& process : scan->unreadable)
      diagnostic_log(DiagnosticLevel::warn, {"startup_release=holder target=", LogNumber(int64_t{process.pid}),
                                             " result=unreadable cause=", log_error(process.cause)});
  }

  void unmount_all() {
    auto table = read_file_bounded(paths_.mountinfo, kMountinfoMax);
    if (!table) {
      note("unmount", paths_.mountinfo, fail(table.error()));
      return;
    }
    std::vector<MountEntry> mounts = own_mounts(*table, paths_.runtime_dir);
    // The last mount first: one made inside another goes before it.
    for (auto mount = mounts.rbegin(); mount != mounts.rend(); ++mount)
      note("unmount", mount->point,
           run_release(runner_, OperationId::startup_release_unmount, {"/usr/bin/umount", mount->point}),
           mount->device);
  }

  void close_mappings() {
    for (const std::string& name : own_entries(paths_.mapper_dir, is_own_mapping)) {
      std::string device = device_number(std::string(paths_.mapper_dir) + "/" + name);
      note("close", name,
           run_release(runner_, OperationId::startup_release_close, {"/usr/bin/cryptsetup", "close", name}), device);
    }
  }

  void clear_read_only_flags() {
    auto marks = list_read_only_marks(paths_.runtime_dir);
    if (!marks) {
      note("read_only", paths_.runtime_dir, fail(marks.error()));
      return;
    }
    // The flags protect the source the run's volume was opened on: while
    // that volume stays open, so do they.
    bool volume_open = std::ranges::any_of(
        outcome_.held, [](const HeldLeftover& held) { return held.kind == "close" && !held.device.empty(); });
    for (const ReadOnlyMark& mark : *marks)
      note("read_only", mark.maj_min, volume_open ? Result<void>(fail(Error::DeviceInUse)) : clear_flag(mark),
           mark.maj_min);
  }

  // Also the temporary files of read-only marks never renamed into place.
  void remove_trees() {
    UniqueFd dir(::open(std::string(paths_.runtime_dir).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return;
    for (const std::string& name : own_entries(paths_.runtime_dir, is_own_tree))
      note("remove", name, remove_tree(dir.get(), name));
    for (const std::string& name : own_entries(paths_.runtime_dir, is_unfinished_read_only_mark))
      note("remove", name, remove_file(dir.get(), name));
  }

  EarlierRunRelease take() { return std::move(outcome_); }

 private:
  std::vector<std::string> own_entries(std::string_view path, bool (*is_own)(std::string_view name)) {
    std::vector<std::string> found;
    DIR* listing = ::opendir(std::string(path).c_str());
    if (listing == nullptr) return found;
    while (struct dirent* entry = ::readdir(listing))
      if (is_own(entry->d_name)) found.emplace_back(entry->d_name);
    ::closedir(listing);
    std::ranges::sort(found);
    return found;
  }

  // The number of the block device a node names (followed, as udev's
  // mapper names are links), or empty.
  static std::string device_number(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return {};
    return format_maj_min(st.st_rdev);
  }

  // The device node the kernel names for the number: FileNotFound when no
  // device has that number, IdentityUnavailable when its name is unusable.
  Result<std::string> device_path(std::string_view maj_min) {
    std::string path = std::string(paths_.sys_dev_block) + "/" + std::string(maj_min) + "/uevent";
    std::string uevent = TRY(read_file_bounded(path, kUeventMax));
    size_t at = uevent.find("DEVNAME=");
    if (at == std::string::npos || (at != 0 && uevent[at - 1] != '\n')) return fail(Error::IdentityUnavailable);
    at += 8;
    size_t end = uevent.find('\n', at);
    std::string name = uevent.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (name.empty() || name.find("..") != std::string::npos) return fail(Error::IdentityUnavailable);
    return std::string(paths_.dev_dir) + "/" + name;
  }

  // A flag is cleared only on the device it was set on; one that is gone (or
  // was replaced: a new disk sequence number) took the flag with it. Any
  // other failure proves nothing about the flag, so the mark stays for a
  // later start and the device stays held.
  Result<void> clear_flag(const ReadOnlyMark& mark) {
    auto path = device_path(mark.maj_min);
    if (!path) {
      if (path.error() == Error::FileNotFound) return forget_read_only_mark(mark.maj_min, paths_.runtime_dir);
      return fail(path.error());
    }
    DeviceHandle handle = TRY(ops_.open(ops_.context, *path, OpenMode::shared));
    if (auto same = ops_.verify_identity(ops_.context, handle, mark.maj_min, mark.disk_seq); !same) {
      if (same.error() == Error::IdentityChanged) return forget_read_only_mark(mark.maj_min, paths_.runtime_dir);
      return fail(same.error());
    }
    if (TRY(ops_.get_read_only(ops_.context, handle))) {
      TRY(ops_.set_read_only(ops_.context, handle, false));
      if (TRY(ops_.get_read_only(ops_.context, handle))) return fail(Error::ProtectionRestoreFailed);
    }
    return forget_read_only_mark(mark.maj_min, paths_.runtime_dir);
  }

  const CommandRunner& runner_;
  const BlockDeviceOps& ops_;
  const EarlierRunPaths& paths_;
  EarlierRunRelease outcome_;
};

}  // namespace

EarlierRunRelease release_earlier_run(const CommandRunner& runner, const BlockDeviceOps& block_ops,
                                      bool release_mounts, const EarlierRunPaths& paths) {
  uint64_t started = monotonic_ms();
  Releaser releaser(runner, block_ops, paths);
  bool commands_recorded = releaser.end_commands();
  if (release_mounts) releaser.unmount_all();
  releaser.close_mappings();
  releaser.hold_held_open(commands_recorded);
  releaser.clear_read_only_flags();
  releaser.remove_trees();
  EarlierRunRelease outcome = releaser.take();
  std::vector<std::string> held;
  for (const HeldLeftover& leftover : outcome.held)
    if (!leftover.device.empty()) held.push_back(leftover.device);
  publish_held_devices(std::move(held));
  diagnostic_log(outcome.held.empty() ? DiagnosticLevel::info : DiagnosticLevel::error,
                 {"startup_release=completed released=", LogNumber(outcome.released), " held=",
                  LogNumber(static_cast<uint64_t>(outcome.held.size())), " duration_ms=",
                  LogNumber(monotonic_ms() - started)});
  return outcome;
}

}  // namespace zox
