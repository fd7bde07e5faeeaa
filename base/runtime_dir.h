#pragma once
// Where the installer keeps its runtime state: the single-instance lock, the
// partitioning attempts and the target's mount points all live below it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"

namespace zox {

inline constexpr std::string_view kRuntimeDir = "/run/zox";

// Opens the runtime directory, creating it with mode 0700 when absent, and
// checks it through its own handle: a symbolic link, something that is not a
// directory, a directory owned by another user or one that grants anything
// to group or others is refused with UnsafeRuntime.
[[nodiscard]] Result<UniqueFd> open_runtime_dir(std::string_view path = kRuntimeDir);

// A small record the installer keeps in the runtime directory: a regular
// file that holds one line of decimal numbers, each after a single blank but
// the first, and a line feed.
struct NumberFile {
  std::string name;
  std::vector<uint64_t> values;  // at least one
};

// Every such file directly in `dir` whose name starts with `prefix`, in no
// particular order; a directory that does not exist holds none, and an
// entry of that prefix that is no such file is left out.
[[nodiscard]] Result<std::vector<NumberFile>> list_number_files(std::string_view dir, std::string_view prefix);

}  // namespace zox
