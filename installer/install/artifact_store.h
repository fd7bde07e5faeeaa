#pragma once
// The private staging area for systemd-repart: one attempt directory per
// partitioning attempt below /run/zox, holding the partition definitions
// and, for an encrypted root, the key. Every call re-opens and re-verifies
// the directories by handle; nothing is cached between calls.

#include <optional>
#include <string_view>

#include "installer/model/artifact_store.h"

namespace zox {

// The store's table. Its context is unused: every call names its attempt.
ArtifactStore real_artifact_store() noexcept;

// The attempt directory's own name ("attempt-" and 32 lowercase hex digits)
// when `path` is exactly "/run/zox/attempt-" followed by them.
std::optional<std::string_view> parse_attempt_path(std::string_view path) noexcept;

}  // namespace zox
