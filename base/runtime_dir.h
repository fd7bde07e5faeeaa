#pragma once
// Where the installer keeps its runtime state: the single-instance lock, the
// partitioning attempts and the target's mount points all live below it.

#include <string_view>

namespace zox {

inline constexpr std::string_view kRuntimeDir = "/run/zox";

}  // namespace zox
