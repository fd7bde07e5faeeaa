#pragma once
// Loop disks of the simulated live medium (tests/testbed) for tests that run
// inside it through script.blockdev_testbed: the bench's own lsblk, private
// /dev and /dev/mapper are only there, so such tests skip elsewhere.

#include <string>
#include <vector>

#include "base/result.h"

namespace zox {

// Whether this process runs inside the bench.
bool in_testbed();

// For a benchmark in build/<preset>/bench started outside the bench as root:
// replaces this process by the same program with the same arguments inside
// the bench. Returns when it cannot (not root, no launcher).
void run_benchmark_in_testbed(char** argv);

// tests/testbed/mkdisk with the given options and layout; the disk's path.
Result<std::string> make_testbed_disk(const std::vector<std::string>& args);

// tests/testbed/reattach: the disk's image detached and attached again, as
// a disk pulled and plugged back in; the device it is on now.
Result<std::string> reattach_testbed_disk(const std::string& disk);

// tests/testbed/refresh after a disk changed (all disks when empty).
Result<void> refresh_testbed(const std::string& disk = {});

// Sets one property of the device's udev record, which is where the
// bench's lsblk reads partition types, labels and file-system types: what
// another tool changing the device would leave there.
Result<void> set_udev_property(const std::string& device, const std::string& key, const std::string& value);

// A small file (sysfs, procfs) with blanks and line ends trimmed off both ends.
Result<std::string> read_trimmed_file(const std::string& path);

}  // namespace zox
