#pragma once
// Every program the offline diagnostics start goes through run_debug_command,
// which gives it the diagnostics' limits, a private run and, when asked and
// not cleaning up, the session's cancel byte. On top of it: the read-only
// mount and its check with findmnt, the checked unmount, the lsblk identity
// of one device, the close of the diagnostics' mapping and the free space of
// a file system. Nothing here logs; errors go back to the caller.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "installer/diagnostics/debug_session.h"
#include "installer/model/disk_entry.h"
#include "installer/process/capture_buffer.h"
#include "installer/process/operation_id.h"

namespace zox {

enum class Cancellable : bool { no, yes };

// The CommandSpec the diagnostics run `argv` with (exposed for tests).
CommandSpec debug_command_spec(const DebugSession& session, OperationId operation, std::vector<std::string> argv,
                               std::optional<std::string_view> stdin, Cancellable cancellable);

// Standard output of a command that exited with 0; its standard error is
// wiped and dropped. ProbeFailed for any other end, with both outputs wiped,
// so that output of a failed command is never handed on. The runner's errors
// (Canceled, Timeout, StreamTooLong...) pass through.
[[nodiscard]] Result<CaptureBuffer> run_debug_command(DebugSession& session, OperationId operation,
                                                      std::vector<std::string> argv,
                                                      std::optional<std::string_view> stdin,
                                                      Cancellable cancellable);
[[nodiscard]] Result<void> run_debug_command_discard(DebugSession& session, OperationId operation,
                                                     std::vector<std::string> argv, Cancellable cancellable);

// f_bavail x f_frsize. NameTooLong for a path of 4096 bytes or more,
// CapacityUnavailable when statvfs fails or the product overflows.
[[nodiscard]] Result<uint64_t> statvfs_free_bytes(std::string_view path);

// Whether the comma-separated list holds the option exactly (no trimming).
bool option_list_contains(std::string_view list, std::string_view option) noexcept;

// findmnt must report exactly one file system at the mount point, of the
// expected device and type (MountMismatch), mounted read-only, nodev, nosuid,
// noexec, and for ext4 without journal replay (UnsafeMountOptions).
[[nodiscard]] Result<void> verify_mount(DebugSession& session, std::string_view mount_point,
                                        std::string_view expected_maj_min, std::string_view expected_type);

// Unmounts what the diagnostics mounted there ("vfat" below ".../esp",
// "ext4" elsewhere) once verify_mount holds. When it does not hold and the
// mount point no longer appears in the calling thread's mountinfo, there is
// nothing left to unmount; when it still appears, something else is mounted
// there now: MountOwnershipChanged. UnmountFailed when umount2 fails.
[[nodiscard]] Result<void> unmount_verified(DebugSession& session, std::string_view mount_point,
                                            std::string_view expected_maj_min);

// lsblk's identity of one device.
[[nodiscard]] Result<SourceDevice> query_device_identity(DebugSession& session, std::string_view device);

// Mounts `device` on `directory` with mount's own parsing of fstab and mtab
// switched off. `type` is "ext4" or "vfat".
[[nodiscard]] Result<void> mount_read_only(DebugSession& session, std::string_view device,
                                           std::string_view directory, std::string_view type,
                                           std::string_view options);

// Closes the diagnostics' mapping after checking, by lsblk and then on an
// exclusively opened handle, that it is still the expected device: a
// different one is MapperMismatch, one still mounted or held SourceBusy
// (and then it stays open).
[[nodiscard]] Result<void> close_debug_mapping(DebugSession& session, std::string_view mapper_path,
                                               std::string_view mapper_name, const SourceDevice& expected);

}  // namespace zox
