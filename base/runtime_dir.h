#pragma once
// Where the installer keeps its runtime state: the single-instance lock, the
// partitioning attempts and the target's mount points all live below it.

#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"

namespace zox {

inline constexpr std::string_view kRuntimeDir = "/run/zox";

// Opens the runtime directory, creating it with mode 0700 when absent, and
// checks it through its own handle: a symbolic link, something that is not a
// directory, a directory owned by another user or one that grants anything
// to group or others is refused with UnsafeRuntime.
[[nodiscard]] Result<UniqueFd> open_runtime_dir(std::string_view path = kRuntimeDir);

}  // namespace zox
