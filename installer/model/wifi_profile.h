#pragma once
// The iwd network profile that the installation copies into the installed
// system: the file as the connection's snapshot saw it, and the table through
// which the pipeline asks the Wi-Fi side to copy exactly that file.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zox {

enum class ProfileEntryKind : uint8_t { directory = 0, regular = 1, symlink = 2, other = 3 };

// One file or directory as a snapshot saw it.
struct ProfileEntry {
  __extension__ __int128 mtime_ns = 0;  // seconds * 1e9 + nanoseconds
  std::string name;
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;  // a negative size reads as 0
  uint32_t uid = 0;
  uint32_t mode = 0;  // mode & 07777
  ProfileEntryKind kind = ProfileEntryKind::other;
};

// The profile chosen by the connection validation; the copy requires
// `file_name` to equal `entry.name`.
struct WifiProfileRef {
  ProfileEntry entry;
  std::string file_name;
};

// Copies the referenced profile from the live system's iwd directory into
// `target_directory` (which the caller has created, root-owned, mode 0700).
struct ProfileCopier {
  void* context = nullptr;
  Result<void> (*copy)(void* context, std::string_view target_directory,
                       const WifiProfileRef& profile) = nullptr;
};

}  // namespace zox
