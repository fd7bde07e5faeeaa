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

// Overwrites the key file of the attempt directory `attempt_fd` with zeros,
// makes that durable and removes the file: FileNotFound when there is none,
// UnsafeArtifactMode (the file stays) unless it is a regular 0600 file. A
// key not overwritten in full stays in place.
[[nodiscard]] Result<void> shred_repart_key_in(int attempt_fd);

// The attempt directory's own name ("attempt-" and 32 lowercase hex digits)
// when `path` is exactly "/run/zox/attempt-" followed by them.
std::optional<std::string_view> parse_attempt_path(std::string_view path) noexcept;

}  // namespace zox
