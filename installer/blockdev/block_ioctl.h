#pragma once
// The block-device requests the installer asks of an open device: its disk
// sequence number, size, logical sector size and read-only flag. Each returns
// the kernel's answer or the error of the failed request; callers decide
// which of their own errors a failure becomes.

#include <cstdint>

#include "base/result.h"

namespace zox {

// BLKGETDISKSEQ. 0 means the kernel gave the device no number.
[[nodiscard]] Result<uint64_t> block_disk_seq(int fd);
// BLKGETSIZE64, in bytes.
[[nodiscard]] Result<uint64_t> block_size_bytes(int fd);
// BLKSSZGET.
[[nodiscard]] Result<uint32_t> block_logical_sector_size(int fd);
// BLKROGET as the kernel answers it: 0 writable, 1 read-only; callers refuse
// anything else.
[[nodiscard]] Result<int> block_read_only_flag(int fd);
// BLKROSET.
[[nodiscard]] Result<void> block_set_read_only_flag(int fd, bool read_only);

}  // namespace zox
