#pragma once
// The four operations the diagnostics perform on a source block device: open
// it (exclusively when it must not be in use), check that it is still the
// device that was listed, and read or set its read-only flag. They come as a
// table so that the session can carry them and tests can swap them.

#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"

namespace zox {

// An open block device. It closes its descriptor when it goes away.
struct DeviceHandle {
  UniqueFd fd;
  uint8_t flags = 0;  // always 0
};

enum class OpenMode : bool { shared, exclusive };

// The system's table reads its context as the runtime directory of its
// read-only marks; a test table can carry its own.
struct BlockDeviceOps {
  const void* context = nullptr;
  // NameTooLong for a path of 4096 bytes or more; SourceBusy when the open
  // fails (an exclusive open of a mounted or claimed device, a symbolic
  // link); NotBlockDevice for anything else than a block device; the error
  // of a failed stat. The descriptor is closed on every error.
  Result<DeviceHandle> (*open)(const void* context, std::string_view path, OpenMode mode) = nullptr;
  // IdentityUnavailable when the device cannot say; IdentityChanged unless
  // its number prints exactly as `expected_maj_min` and its disk sequence
  // number equals `expected_disk_seq`, which must not be 0.
  Result<void> (*verify_identity)(const void* context, const DeviceHandle& handle,
                                  std::string_view expected_maj_min, uint64_t expected_disk_seq) = nullptr;
  // True when read-only. ProtectionUnavailable when the flag cannot be read
  // or is neither 0 nor 1.
  Result<bool> (*get_read_only)(const void* context, const DeviceHandle& handle) = nullptr;
  // ProtectionFailed when the flag cannot be set.
  Result<void> (*set_read_only)(const void* context, const DeviceHandle& handle, bool read_only) = nullptr;
};

// The table over the kernel's block devices. It marks the read-only flags it
// switches on in `*runtime_dir` (nullptr: the default runtime directory),
// which must outlive the table.
BlockDeviceOps system_block_device_ops(const std::string_view* runtime_dir = nullptr) noexcept;

// Exactly `length` bytes, each a hexadecimal digit of either case.
bool is_hex_of_length(std::string_view text, size_t length) noexcept;

}  // namespace zox
