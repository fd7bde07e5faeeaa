#pragma once
// Small pure helpers that the installation uses to check the texts of a plan,
// to name its directories and mappings, to join paths below the target and to
// compose the files it writes into the installed system from the user name
// and the boot identity. None of them runs a command or touches a file.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zox {

// The installed system's boot identity, read after the target is formatted.
struct TargetIdentity {
  std::string fs_uuid;                  // root file system
  std::optional<std::string> luks_uuid;  // present when the root is encrypted
  std::string esp_partuuid;
  bool present = false;
};

// 36 bytes, "-" at offsets 8, 13, 18 and 23, hexadecimal digits of either
// case elsewhere.
bool is_uuid_text(std::string_view text) noexcept;

// "/dev/" and at least one more byte, without blanks or line breaks.
bool is_device_path(std::string_view text) noexcept;

// Whether the text holds a CR, an LF or a NUL byte.
bool has_line_break_or_nul(std::string_view text) noexcept;

// Whether a "shadow" line of getent names the user and carries a usable
// password: at least two fields, the first the name, the second at least two
// bytes and neither locked ("!") nor disabled ("*").
bool shadow_entry_usable(std::string_view line, std::string_view name) noexcept;

// A FAT volume id as blkid prints it: "ABCD-1234", hexadecimal of either case.
bool is_fat_volume_id(std::string_view text) noexcept;

// Lowercase hexadecimal digits of a run id.
inline constexpr size_t kRunIdSize = 32;

std::string root_arg(std::string_view directory);
std::string target_mapper_name(std::string_view run_id);
std::string target_mapper_path(std::string_view mapper_name);
std::string target_mount_dir(std::string_view run_id);
// first + "/" + second; nothing is normalised.
std::string path_join(std::string_view first, std::string_view second);
// root + "/etc/systemd/system/" + relative, e.g. "getty@tty2.service.d".
std::string dropin_path(std::string_view root, std::string_view relative);

// The partition size that holds `source_bytes` (plus the encryption header
// when encrypted), rounded up to the block size. InvalidCapacity for a zero
// size or block size, Overflow past 64 bits.
[[nodiscard]] Result<uint64_t> required_target_size(uint64_t source_bytes, bool encrypted,
                                                    uint64_t block_size) noexcept;

enum class AccountDropinKind : uint8_t { kiosk = 0, console_autologin = 1, serial_autologin = 2 };

// The unit drop-in that logs the user in on a console or runs the kiosk as
// the user. InvalidUsername when the name fails validate_username.
[[nodiscard]] Result<std::string> account_dropin_text(AccountDropinKind kind, std::string_view user_name);

// /etc/fstab naming the root by file-system UUID and the ESP by PARTUUID.
// InvalidBootIdentity when either is not UUID text.
[[nodiscard]] Result<std::string> fstab_text(const TargetIdentity& identity);

}  // namespace zox
