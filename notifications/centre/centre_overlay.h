#pragma once
// Showing and hiding the centre's desktop overlay through the outside command
// `workspace overlay notifications show|hide`. The desktop owns the command
// and what the overlay is; the centre only relies on its exit status within
// 500 ms.

#include <cstdint>

#include "base/result.h"

namespace zox {

inline constexpr uint64_t kOverlayCommandLimitMs = 500;

enum class OverlayWish : uint8_t { hide, show };

// SpawnFailed, WaitFailed, WorkspaceTimeout (the child is killed) or
// WorkspaceFailed for any end other than exit status 0.
[[nodiscard]] Result<void> set_overlay_visible(OverlayWish wish);

}  // namespace zox
