#include "installer/blockdev/block_device_ops.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "installer/blockdev/block_ioctl.h"
#include "installer/blockdev/device_numbers.h"
#include "installer/blockdev/read_only_marks.h"

namespace zox {
namespace {

constexpr size_t kPathLimit = 4096;
constexpr std::string_view kDebugMapperPrefix = "/dev/mapper/zox-debug-";
constexpr size_t kDebugMapperHexDigits = 32;

// The diagnostics' own device-mapper node is a symbolic link that udev made
// to a dm node; it is the one path that may be followed. Every other path
// must name the device itself, so that a link placed there cannot redirect
// the open.
bool is_debug_mapper_path(std::string_view path) noexcept {
  return path.starts_with(kDebugMapperPrefix) &&
         is_hex_of_length(path.substr(kDebugMapperPrefix.size()), kDebugMapperHexDigits);
}

Result<DeviceHandle> open_source_device(const void*, std::string_view path, OpenMode mode) {
  if (path.size() >= kPathLimit) return fail(Error::NameTooLong);
  const std::string terminated(path);
  int flags = O_RDONLY | O_CLOEXEC;
  if (!is_debug_mapper_path(path)) flags |= O_NOFOLLOW;
  if (mode == OpenMode::exclusive) flags |= O_EXCL;
  DeviceHandle handle{UniqueFd(::open(terminated.c_str(), flags)), 0};
  if (!handle.fd) return fail(Error::SourceBusy);
  struct stat st{};
  if (fstat(handle.fd.get(), &st) != 0) return fail(error_from_errno(errno));
  if (!S_ISBLK(st.st_mode)) return fail(Error::NotBlockDevice);
  return handle;
}

Result<void> verify_device_identity(const void*, const DeviceHandle& handle, std::string_view expected_maj_min,
                                    uint64_t expected_disk_seq) {
  struct stat st{};
  if (fstat(handle.fd.get(), &st) != 0) return fail(Error::IdentityUnavailable);
  auto disk_seq = block_disk_seq(handle.fd.get());
  if (!disk_seq) return fail(Error::IdentityUnavailable);
  // A sequence number of 0 means the kernel gave none, so it proves nothing.
  if (format_maj_min(st.st_rdev) != expected_maj_min || *disk_seq == 0 || *disk_seq != expected_disk_seq)
    return fail(Error::IdentityChanged);
  return {};
}

Result<bool> get_read_only_flag(const void*, const DeviceHandle& handle) {
  auto flag = block_read_only_flag(handle.fd.get());
  if (!flag || (*flag != 0 && *flag != 1)) return fail(Error::ProtectionUnavailable);
  return *flag == 1;
}

// A flag switched on is marked in the runtime directory first, so that a
// run that never gets to switch it off again (killed, crashed) leaves a mark
// the next start finds; a flag that cannot be marked is not set. The mark
// goes once the flag is off.
Result<void> set_read_only_flag(const void* context, const DeviceHandle& handle, bool read_only) {
  std::string_view runtime_dir = context ? *static_cast<const std::string_view*>(context) : kRuntimeDir;
  struct stat st{};
  if (fstat(handle.fd.get(), &st) != 0 || !S_ISBLK(st.st_mode)) return fail(Error::ProtectionFailed);
  std::string maj_min = format_maj_min(st.st_rdev);
  if (read_only) {
    auto disk_seq = block_disk_seq(handle.fd.get());
    if (!disk_seq || !record_read_only_mark({maj_min, *disk_seq}, runtime_dir)) return fail(Error::ProtectionFailed);
  }
  if (!block_set_read_only_flag(handle.fd.get(), read_only)) {
    if (read_only) (void)forget_read_only_mark(maj_min, runtime_dir);
    return fail(Error::ProtectionFailed);
  }
  // A mark that stays is harmless: the next start finds the flag off.
  if (!read_only) (void)forget_read_only_mark(maj_min, runtime_dir);
  return {};
}

}  // namespace

BlockDeviceOps system_block_device_ops(const std::string_view* runtime_dir) noexcept {
  return {
      .context = runtime_dir,
      .open = open_source_device,
      .verify_identity = verify_device_identity,
      .get_read_only = get_read_only_flag,
      .set_read_only = set_read_only_flag,
  };
}

bool is_hex_of_length(std::string_view text, size_t length) noexcept {
  if (text.size() != length) return false;
  for (char c : text) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace zox
