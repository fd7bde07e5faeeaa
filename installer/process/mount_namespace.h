#pragma once
// The diagnostics mode looks at installed systems only from a mount namespace
// of its own whose mounts do not propagate back to the live system.

#include "base/result.h"

namespace zox {

// Success when the calling thread already runs in a mount namespace other
// than that of process 1 and none of its mounts is shared. Answers
// SharedMountNamespace otherwise, or the error of reading /proc.
[[nodiscard]] Result<void> check_private_mount_namespace();

// Moves the calling thread into a new mount namespace and makes every mount
// in it recursively private. The caller does this before any other thread
// exists: unshare moves only the calling thread.
[[nodiscard]] Result<void> make_mount_namespace_private();

}  // namespace zox
