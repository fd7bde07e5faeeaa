#pragma once
// The operation table through which planning and the installation run reach
// the private staging area for systemd-repart's definitions and key. Storage
// calls it; the install library provides the real store.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/runtime_dir.h"

namespace zox {

// The paths of one partitioning attempt. attempt_dir is the only one the
// store trusts (and checks on every call); the other two are for command
// lines.
struct AttemptPaths {
  std::string attempt_dir;
  std::string definitions_dir;
  std::optional<std::string> key_path;
};

inline constexpr std::string_view kEspDefinitionName = "00-esp.conf";
inline constexpr std::string_view kRootDefinitionName = "10-root.conf";
inline constexpr uint16_t kPrivateFileMode = 0600;

// `context` is passed back to every operation unchanged.
struct ArtifactStore {
  void* context = nullptr;
  Result<AttemptPaths> (*create_attempt)(void* context, bool with_key) = nullptr;
  Result<void> (*write_repart_definition)(void* context, const AttemptPaths& paths,
                                          std::string_view name, std::string_view content,
                                          uint16_t mode) = nullptr;
  Result<void> (*write_repart_key)(void* context, const AttemptPaths& paths,
                                   std::span<const std::byte> key, uint16_t mode) = nullptr;
  Result<void> (*shred_repart_key)(void* context, const AttemptPaths& paths) = nullptr;
  // Best effort: whatever can be removed is removed; nothing is reported.
  void (*discard_attempt)(void* context, const AttemptPaths& paths) = nullptr;
};

}  // namespace zox
