#pragma once
// What an earlier run of this installer left behind when it was killed
// outright (SIGKILL, the out-of-memory killer, a crash): its mounts below the
// runtime directory, its volumes (the installation's "zox-target-" and the
// diagnostics' "zox-debug-" mappings), the read-only flags its export set,
// and its attempt, target, probe and staging trees. The start releases them
// under the single-instance lock, before anything looks at the disks, so a
// disk that was only held by the dead run is offered again.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/runtime_dir.h"
#include "installer/blockdev/block_device_ops.h"
#include "installer/process/command_runner.h"
#include "installer/process/process_table.h"

namespace zox {

struct EarlierRunPaths {
  std::string_view runtime_dir = kRuntimeDir;
  std::string_view mountinfo = "/proc/self/mountinfo";
  std::string_view mapper_dir = "/dev/mapper";
  std::string_view sys_dev_block = "/sys/dev/block";
  std::string_view dev_dir = "/dev";
  std::string_view proc_dir = kProcDir;
};

// One release that failed: what it was (a mount point, a mapping's name, a
// device number, a tree's name), why, and the block device it keeps held
// ("major:minor"; empty for a tree or a mount of no block device).
struct HeldLeftover {
  std::string kind;  // "end_command", "unmount", "close", "holder", "read_only", "remove"
  std::string what;
  Error cause = Error::Unexpected;
  std::string device;
  bool operator==(const HeldLeftover&) const = default;
};

struct EarlierRunRelease {
  uint32_t released = 0;
  std::vector<HeldLeftover> held;
};

// Releases, in this order: every command the earlier run was running whose
// process group is still alive (command_groups.h: a forked child outlives
// the parent-death signal), ended with SIGKILL; every mount inside the
// installer's own trees below the runtime directory, deepest first (only
// with `release_mounts`: the diagnostics run in a private copy of the mount
// table, where an unmount would release nothing of the live system's); every
// mapping of the two names. Then, when the earlier run left anything, every
// process that still holds a block device open is listed as holding it.
// Then every read-only flag marked as switched on by this installer, when
// the device is still the one marked (a flag on another device at that
// number is not ours; a device that cannot be checked keeps its mark and is
// held), unless a volume of the run stays open: the protection of the source
// below it then stays until a start closes it. Last every tree of the
// installer's own names, never across a mount, an attempt's key shredded
// before its tree goes; the temporary files of marks never renamed into
// place. Each release logs one line; one that fails leaves what it held in
// place and is listed, and its device is published as held
// (held_devices.h), so discovery refuses that disk with the reason "Held by
// an earlier installer run".
EarlierRunRelease release_earlier_run(const CommandRunner& runner, const BlockDeviceOps& block_ops,
                                      bool release_mounts, const EarlierRunPaths& paths = {});

}  // namespace zox
