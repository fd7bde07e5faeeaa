#pragma once
// The processes of the system as procfs shows them: each one's group, when
// it started and whether it is only a zombie, and the block devices it holds
// open. A start after a killed run reads them to find the commands that run
// left behind and whatever still holds a disk.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zox {

inline constexpr std::string_view kProcDir = "/proc";

struct ProcessStat {
  pid_t pid = 0;
  pid_t pgid = 0;
  // Clock ticks after boot; with the pid it names one process for the whole
  // boot, as pids are used again.
  uint64_t start_time = 0;
  bool zombie = false;
  // The session, which a process keeps through every group it makes or
  // joins until it calls setsid.
  pid_t session = 0;
  bool operator==(const ProcessStat&) const = default;
};

// One process's entry; nothing for a process that is gone or an entry that
// does not read as one.
std::optional<ProcessStat> read_process_stat(pid_t pid, std::string_view proc_dir = kProcDir);

// Every process but this one, in no particular order. Processes that end
// during the walk are left out; a folder that cannot be listed (EMFILE, say)
// is an error, never an empty table.
[[nodiscard]] Result<std::vector<ProcessStat>> list_processes(std::string_view proc_dir = kProcDir);

struct BlockHolder {
  ProcessStat process;
  std::vector<dev_t> devices;  // each block device it has open, once
};

// A process whose descriptors could not be looked at (EACCES): it may hold
// a device without the scan knowing.
struct UnreadableProcess {
  pid_t pid = 0;
  Error cause = Error::Unexpected;
  bool operator==(const UnreadableProcess&) const = default;
};

struct HolderScan {
  std::vector<BlockHolder> holders;
  std::vector<UnreadableProcess> unreadable;
};

// Every process but this one that has a block device open through one of its
// descriptors, however it named the node: each descriptor is looked at
// through the kernel's own link, so a node that was renamed or removed since
// still counts by its device number. Only the kernel's cached type of the
// file is asked for, never its file system, so a file on a mount whose
// server does not answer cannot stop the scan. A process folder that cannot
// be listed is an error.
[[nodiscard]] Result<HolderScan> find_block_holders(std::string_view proc_dir = kProcDir);

// The holders that still hold the same devices after `settle_ms`, each the
// same process (number and start time) with the devices it held both times:
// a program that opens a device for a moment (udev's probe after a change)
// is not one. A process that could not be looked at in either scan is
// listed once.
[[nodiscard]] Result<HolderScan> lasting_block_holders(uint64_t settle_ms, std::string_view proc_dir = kProcDir);

}  // namespace zox
