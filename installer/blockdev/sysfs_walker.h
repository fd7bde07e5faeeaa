#pragma once
// Which whole disks hold a block device: the walk down the "slaves"
// directories of sysfs from a device number to the devices that stack on
// nothing, each named by the disk it belongs to. Discovery uses it to find
// the disks of the live medium; the diagnostics to find those of a source.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zox {

// Where sysfs is mounted; tests point it at a fixture tree.
struct SysfsContext {
  std::string root = "/sys";
};

// The kernel names of the whole disks below the device "MAJ:MIN", each once,
// in the order the depth-first walk first reaches them. Errors:
// SysfsAncestryTooDeep at 16 stacked levels, InvalidSysfsAncestry for a device
// link that names no disk or a malformed device number, StreamTooLong for a
// "dev" file past 64 bytes, and the file errors of the walk.
[[nodiscard]] Result<std::vector<std::string>> sysfs_leaf_devices(const SysfsContext& context,
                                                                  std::string_view maj_min);

// The injected form that discovery and the diagnostics are handed.
struct SysfsWalker {
  const void* context = nullptr;
  Result<std::vector<std::string>> (*leaf_devices)(const void* context, std::string_view maj_min) = nullptr;

  [[nodiscard]] Result<std::vector<std::string>> operator()(std::string_view maj_min) const {
    return leaf_devices(context, maj_min);
  }
};

// A walker over the given sysfs; the context must outlive it.
SysfsWalker make_sysfs_walker(const SysfsContext& context) noexcept;
// A walker over the system's /sys, for the whole life of the program.
SysfsWalker system_sysfs_walker() noexcept;

}  // namespace zox
