/*
 * Runs the external tools of a debug session and checks the mounts and mappings they produce.
 * debug_command_spec turns an operation into bounded CommandSpecs, with caps, a timeout and,
 * unless the session is cleaning up, the session's cancel hook. run_debug_command runs that spec
 * through session.runner and keeps stdout only from a clean exit. The mount helpers build on this
 * path: verify_mount and unmount_verified read findmnt's JSON, falling back to the thread's
 * mountinfo. close_debug_mapping compares lsblk's identity and takes an exclusive open before it
 * lets cryptsetup close the mapping.
 */
#include "installer/diagnostics/collect/debug_commands.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd_util.h"
#include "installer/blockdev/lsblk_json.h"
#include "installer/model/validators.h"

namespace zox {
namespace {

// Timeouts are given in nanoseconds.
constexpr int64_t kSecond = 1'000'000'000;
constexpr uint64_t kStreamLimit = 512 * 1024;
// Inventory output gets 2 MiB, while every other stream is limited to 512 KiB.
constexpr uint64_t kInventoryStdoutLimit = 2 * 1024 * 1024;
constexpr size_t kMountinfoLimit = 2 * 1024 * 1024;
constexpr size_t kPathLimit = 4096;

// Unlock, mount, export and clean-up operations get 30 s; every other operation gets 8 s.
int64_t timeout_for(OperationId operation) noexcept {
  switch (operation) {
    case OperationId::debug_unlock:
    case OperationId::debug_mount:
    case OperationId::debug_export:
    case OperationId::debug_cleanup: return 30 * kSecond;
    default: return 8 * kSecond;
  }
}

// The calling thread's mounts: an export started from the --media screens
// mounts in a namespace of its own thread, which /proc/self (the main
// thread's) would not show.
Result<std::string> read_mountinfo() {
  return read_file_bounded("/proc/thread-self/mountinfo", kMountinfoLimit);
}

// The path as mountinfo writes it: the kernel escapes blanks,
// tabs, line ends and backslashes as three octal digits.
std::string mountinfo_escaped(std::string_view path) {
  // For example, "/run/a b" becomes "/run/a\040b", and a backslash becomes "\134".
  std::string escaped;
  for (char c : path) {
    switch (c) {
      case ' ': escaped += "\\040"; break;
      case '\t': escaped += "\\011"; break;
      case '\n': escaped += "\\012"; break;
      case '\\': escaped += "\\134"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

// The one file system findmnt reports, or MountMismatch.
Result<const JsonValue*> single_filesystem(const JsonValue& report) {
  const JsonValue* filesystems = json_object_field(report, "filesystems");
  // Zero or several file systems at the mount point count as a mismatch alike.
  if (filesystems == nullptr || !filesystems->is_array() || filesystems->size() != 1)
    return fail(Error::MountMismatch);
  return &(*filesystems)[0];
}

}  // namespace

CommandSpec debug_command_spec(const DebugSession& session, OperationId operation, std::vector<std::string> argv,
                               std::optional<std::string_view> stdin, Cancellable cancellable) {
  CommandSpec spec;
  spec.timeout_ns = timeout_for(operation);
  spec.argv = std::move(argv);
  spec.stdin = stdin;
  spec.stdin_max = kStreamLimit;
  spec.stdout_max = operation == OperationId::debug_inventory ? kInventoryStdoutLimit : kStreamLimit;
  spec.stderr_max = kStreamLimit;
  // The clean-up must run to its end whatever the user asks meanwhile.
  if (cancellable == Cancellable::yes && debug_stage(session) != DebugStage::cleaning) spec.cancel = &session.cancel;
  spec.operation = operation;
  // Every debug command runs as a private run with a minimal environment.
  spec.private_run = true;
  spec.minimal_environment = true;
  return spec;
}

Result<CaptureBuffer> run_debug_command(DebugSession& session, OperationId operation, std::vector<std::string> argv,
                                        std::optional<std::string_view> stdin, Cancellable cancellable) {
  // A runner without a run function fails before any spec is built.
  if (session.runner.run == nullptr) return fail(Error::NotSupported);
  CommandResult result =
      TRY(session.runner(debug_command_spec(session, operation, std::move(argv), stdin, cancellable)));
  // A private run's buffers are sensitive: releasing them wipes them.
  const bool succeeded = result.status == SubprocessStatus::exited && result.code == 0;
  // stderr is always released. On failure stdout is released too, so only a clean run's stdout
  // leaves this function.
  result.stderr.reset();
  if (!succeeded) {
    result.stdout.reset();
    return fail(Error::ProbeFailed);
  }
  return std::move(result.stdout);
}

Result<void> run_debug_command_discard(DebugSession& session, OperationId operation, std::vector<std::string> argv,
                                       Cancellable cancellable) {
  TRY(run_debug_command(session, operation, std::move(argv), std::nullopt, cancellable));
  return {};
}

Result<uint64_t> statvfs_free_bytes(std::string_view path) {
  // Paths of 4096 bytes or more are refused before being copied into the terminated string.
  if (path.size() >= kPathLimit) return fail(Error::NameTooLong);
  const std::string terminated(path);
  struct statvfs info{};
  if (statvfs(terminated.c_str(), &info) != 0) return fail(Error::CapacityUnavailable);
  uint64_t bytes = 0;
  // Available blocks times the fragment size; a product beyond 64 bits is reported as
  // CapacityUnavailable instead of wrapping.
  if (__builtin_mul_overflow(static_cast<uint64_t>(info.f_bavail), static_cast<uint64_t>(info.f_frsize), &bytes))
    return fail(Error::CapacityUnavailable);
  return bytes;
}

bool option_list_contains(std::string_view list, std::string_view option) noexcept {
  // Pieces are compared whole, so "ro" does not match "rw" or an option that merely starts with
  // "ro".
  for (std::string_view piece : split_text(list, ',')) {
    if (piece == option) return true;
  }
  return false;
}

Result<void> verify_mount(DebugSession& session, std::string_view mount_point, std::string_view expected_maj_min,
                          std::string_view expected_type) {
  CaptureBuffer out = TRY(run_debug_command(
      session, OperationId::debug_mount,
      {"/usr/bin/findmnt", "--json", "--mountpoint", std::string(mount_point), "--output",
       "MAJ:MIN,FSTYPE,VFS-OPTIONS,FS-OPTIONS"},
      std::nullopt, Cancellable::no));
  JsonValue report = TRY(parse_json_text(out.view()));
  const JsonValue& filesystem = *TRY(single_filesystem(report));
  // A missing maj:min compares as empty, and a missing fstype compares as an empty optional; both
  // mismatch any non-empty expectation.
  if (json_string(filesystem, "maj:min").value_or("") != expected_maj_min ||
      json_string(filesystem, "fstype") != expected_type)
    return fail(Error::MountMismatch);
  std::optional<std::string_view> vfs_options = json_string(filesystem, "vfs-options");
  std::optional<std::string_view> fs_options = json_string(filesystem, "fs-options");
  if (!vfs_options || !fs_options) return fail(Error::MountMismatch);
  // All four VFS flags must be present, and the file system itself must also report read-only.
  for (std::string_view option : {"ro", "nodev", "nosuid", "noexec"}) {
    if (!option_list_contains(*vfs_options, option)) return fail(Error::UnsafeMountOptions);
  }
  if (!option_list_contains(*fs_options, "ro")) return fail(Error::UnsafeMountOptions);
  // The kernel reports "noload" as "norecovery"; either keeps the journal of
  // the installed system from being replayed.
  if (expected_type == "ext4" && !option_list_contains(*fs_options, "noload") &&
      !option_list_contains(*fs_options, "norecovery"))
    return fail(Error::UnsafeMountOptions);
  return {};
}

Result<void> unmount_verified(DebugSession& session, std::string_view mount_point,
                              std::string_view expected_maj_min) {
  // The type follows from the mount point: a path ending in "/esp" is checked as vfat, any other
  // as ext4.
  std::string_view type = mount_point.ends_with("/esp") ? "vfat" : "ext4";
  // Only a mount that passes verification is unmounted; umount2 gets no flags.
  if (verify_mount(session, mount_point, expected_maj_min, type)) {
    const std::string terminated(mount_point);
    if (umount2(terminated.c_str(), 0) != 0) return fail(Error::UnmountFailed);
    return {};
  }
  // If verification failed, the mount point must be absent from this thread's mountinfo before the
  // call counts as done. If it is still present, something other than the verified mount sits
  // there.
  std::string mountinfo = TRY(read_mountinfo());
  // A mount point with a blank in it appears only in its escaped form; not
  // finding it there must not pass for nothing being mounted.
  if (mountinfo.find(mount_point) != std::string::npos ||
      mountinfo.find(mountinfo_escaped(mount_point)) != std::string::npos)
    return fail(Error::MountOwnershipChanged);
  return {};
}

Result<SourceDevice> query_device_identity(DebugSession& session, std::string_view device) {
  // --nodeps limits the output to this one device, which parse_source_device_json turns into a
  // SourceDevice.
  CaptureBuffer out = TRY(run_debug_command(
      session, OperationId::debug_inventory,
      {"/usr/bin/lsblk", "--json", "--nodeps", "--output", "MAJ:MIN,PATH,DISK-SEQ,PTUUID", std::string(device)},
      std::nullopt, Cancellable::no));
  return parse_source_device_json(out.view());
}

Result<void> mount_read_only(DebugSession& session, std::string_view device, std::string_view directory,
                             std::string_view type, std::string_view options) {
  // --internal-only skips mount helpers, and --options-source=disable keeps fstab options out, so
  // only the given type and options apply. "--" keeps the device from being read as an option.
  return run_debug_command_discard(session, OperationId::debug_mount,
                                   {"/usr/bin/mount", "--internal-only", "--no-mtab", "--options-source=disable",
                                    "--types", std::string(type), "--options", std::string(options), "--",
                                    std::string(device), std::string(directory)},
                                   Cancellable::no);
}

Result<void> close_debug_mapping(DebugSession& session, std::string_view mapper_path, std::string_view mapper_name,
                                 const SourceDevice& expected) {
  // The block operations must be wired, since the exclusive open below depends on them.
  if (session.block_ops.open == nullptr) return fail(Error::NotSupported);
  SourceDevice found = TRY(query_device_identity(session, mapper_path));
  // Major:minor, disk sequence and path must all match the mapping recorded when it was opened.
  if (found.maj_min != expected.maj_min || found.disk_seq != expected.disk_seq || found.path != expected.path)
    return fail(Error::MapperMismatch);
  {
    const BlockDeviceOps& ops = session.block_ops;
    DeviceHandle handle = TRY(ops.open(ops.context, mapper_path, OpenMode::exclusive));
    TRY(ops.verify_identity(ops.context, handle, expected.maj_min, expected.disk_seq));
  }
  // The close is not cancellable and counts as a clean-up operation, so it gets the 30 s timeout.
  return run_debug_command_discard(session, OperationId::debug_cleanup,
                                   {"/usr/bin/cryptsetup", "close", std::string(mapper_name)}, Cancellable::no);
}

}  // namespace zox
