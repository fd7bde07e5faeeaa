#pragma once
// The iwd profile of the joined network, from the live system into the
// installed one. A snapshot of a profile directory tells the connection which
// file it produced and pins that file's identity; the copy then moves exactly
// that file, refusing anything not owned by root with the private modes, any
// change while it reads, and any existing file of the same name in the target.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "installer/model/wifi_profile.h"
#include "installer/wifi/network_label.h"

namespace zox {

inline constexpr std::string_view kLiveIwdDirectory = "/var/lib/iwd";
inline constexpr uint64_t kMaxProfileSize = 65'536;

// A directory as listed, with the entries of its profile files in listing
// order.
struct ProfileSnapshot {
  ProfileEntry directory;  // its name is the directory's path
  std::vector<ProfileEntry> entries;
};

// Ends in ".psk" or ".open".
bool is_iwd_profile_name(std::string_view name) noexcept;
// 5 to 255 bytes, no "/", neither "." nor "..".
bool is_plain_profile_name(std::string_view name) noexcept;

// The ending of the profile of a network of that security: ".psk" or
// ".open"; none for the kinds that cannot be joined.
std::optional<std::string_view> iwd_profile_suffix(WifiSecurity security) noexcept;
// The name under which iwd keeps the profile of a network: the SSID itself
// when it holds only ASCII letters and digits, spaces, "_" and "-", else
// "=" and the SSID's bytes as lowercase hexadecimal; then the suffix. None
// for an empty SSID or a security without a profile suffix.
std::optional<std::string> iwd_profile_file_name(std::string_view ssid, WifiSecurity security);

[[nodiscard]] Result<ProfileEntry> profile_entry_from_stat(std::string_view name, const struct stat& status);

// Lists `directory` (an absolute path whose last component is not followed
// when it is a link) and checks what it found with check_profile_snapshot.
// The context is unused: the snapshotter is a constant table.
[[nodiscard]] Result<ProfileSnapshot> snapshot_profile_dir(void* context, std::string_view directory);
// The directory must be a root-owned 0700 directory (UnsafeProfileDirectory)
// and every profile file a root-owned regular 0600 file of at most 64 KiB
// with a plain name (UnsafeProfile).
[[nodiscard]] Result<void> check_profile_snapshot(const ProfileSnapshot& snapshot);

struct ProfileSnapshotter {
  void* context = nullptr;
  Result<ProfileSnapshot> (*snapshot)(void* context, std::string_view directory) = nullptr;
};
inline constexpr ProfileSnapshotter kProfileSnapshotter{nullptr, snapshot_profile_dir};

// Copies the referenced profile from the live iwd directory into
// `target_directory` under its own name, through an exclusive temporary file
// and a rename that never replaces an existing file. The context is unused:
// the temporary name comes from the system's secure random source.
[[nodiscard]] Result<void> copy_iwd_profile(void* context, std::string_view target_directory,
                                            const WifiProfileRef& profile);
// The same copy through the caller's buffer, which reads all zeros again
// when it returns, whatever the outcome.
inline constexpr size_t kProfileCopyBufferSize = 16'384;
[[nodiscard]] Result<void> copy_iwd_profile_through(std::span<uint8_t, kProfileCopyBufferSize> buffer,
                                                    std::string_view target_directory, const WifiProfileRef& profile);
// The copier the installation pipeline is given.
ProfileCopier iwd_profile_copier() noexcept;

// renameat2 with RENAME_NOREPLACE, called directly (glibc's wrapper is not
// available everywhere); the raw result, errno set on failure.
long renameat_noreplace(int old_directory, const char* old_name, int new_directory, const char* new_name) noexcept;

}  // namespace zox
