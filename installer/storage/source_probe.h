#pragma once
// Short questions to system tools about the installer's own live source, and
// the check that the source is still an ext4 device of a usable size before
// it is copied.

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "installer/process/command_runner.h"
#include "installer/storage/disk_inventory.h"

namespace zox {

inline constexpr int64_t kSourceProbeTimeoutNs = 30'000'000'000;

// Runs a command whose whole answer fits 128 bytes, with no standard input
// and the process's environment; its standard output. CommandFailed for a
// non-zero exit or a signal, else the runner's errors (an answer past 128
// bytes among them).
[[nodiscard]] Result<std::string> engine_run_command(const CommandRunner& runner, OperationId operation,
                                                     std::vector<std::string> argv, int64_t timeout_ns);

// The size in bytes of the inventory's live source device, after blkid found
// ext4 on it. SourceIsNotExt4; InvalidSourceSize for a size that is no
// decimal number, 0 or not a whole number of 512-byte sectors; Overflow past
// 64 bits; or the command errors.
[[nodiscard]] Result<uint64_t> probe_source_device(const CommandRunner& runner, const DiskInventory& inventory);

// The block size of the live source's file system as blkid reads it from
// the superblock. The copy keeps it, and a file system cannot be mounted
// from a disk whose logical sectors are larger than its blocks.
// InvalidSourceBlockSize for an answer that is no power of two from 512 to
// 65536, or the command errors.
[[nodiscard]] Result<uint64_t> probe_source_block_size(const CommandRunner& runner, const DiskInventory& inventory);

// SectorSizeUnsupported when the disk's logical sectors are larger than the
// live source's file-system blocks (or unknown).
[[nodiscard]] Result<void> check_sector_size_fits(uint64_t logical_sector_size, uint64_t source_block_size);

}  // namespace zox
