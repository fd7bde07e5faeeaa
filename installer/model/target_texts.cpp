/*
 * Pure text helpers for the install: format checks for UUIDs, device paths, FAT volume ids and
 * shadow lines, builders that join fixed prefixes with run ids and paths, the partition size
 * arithmetic, and the drop-in and fstab texts written into the target. Every builder goes through
 * concat, which sizes the result once before appending. The composers validate the user name or
 * UUIDs first, so a line break cannot reach the generated file from those inputs.
 */
#include "installer/model/target_texts.h"

#include "installer/model/validators.h"

namespace zox {
namespace {

constexpr bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Summing the part lengths first lets the single reserve cover the whole result.
std::string concat(std::initializer_list<std::string_view> parts) {
  size_t size = 0;
  for (std::string_view part : parts) size += part.size();
  std::string out;
  out.reserve(size);
  for (std::string_view part : parts) out.append(part);
  return out;
}

}  // namespace

bool is_uuid_text(std::string_view text) noexcept {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    // Offsets 8, 13, 18 and 23 give the 8-4-4-4-12 grouping; every other offset must be a hex
    // digit of either case.
    bool dash_position = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_position ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

bool is_device_path(std::string_view text) noexcept {
  constexpr std::string_view kPrefix = "/dev/";
  // The <= rejects "/dev/" alone, so at least one byte must follow the prefix.
  if (text.size() <= kPrefix.size() || !text.starts_with(kPrefix)) return false;
  return text.find_first_of(" \t\n\v\f\r") == std::string_view::npos;
}

bool has_line_break_or_nul(std::string_view text) noexcept {
  // The explicit length 3 keeps the NUL in the set; a plain literal would end before it.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool shadow_entry_usable(std::string_view line, std::string_view name) noexcept {
  // Trimming drops leading blanks and the trailing newline that a line of command output carries.
  line = trim_whitespace(line);
  size_t first_colon = line.find(':');
  // Comparing the whole first field means "alicex:..." does not match "alice".
  if (first_colon == std::string_view::npos || line.substr(0, first_colon) != name) return false;
  std::string_view rest = line.substr(first_colon + 1);
  // With no second colon the rest is the whole password field, so "alice:ab" still has a two-byte
  // password.
  std::string_view password = rest.substr(0, rest.find(':'));
  // A one-byte field such as "x" or an empty one fails the length test; "!" and "*" as first byte
  // mark locked and disabled entries.
  return password.size() >= 2 && password.front() != '*' && password.front() != '!';
}

bool is_fat_volume_id(std::string_view text) noexcept {
  // Offset 4 holds the dash, as in "ABCD-1234".
  if (text.size() != 9 || text[4] != '-') return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i != 4 && !is_hex(text[i])) return false;
  }
  return true;
}

std::string root_arg(std::string_view directory) { return concat({"--root=", directory}); }

std::string target_mapper_name(std::string_view run_id) { return concat({"zox-target-", run_id}); }

std::string target_mapper_path(std::string_view mapper_name) { return concat({"/dev/mapper/", mapper_name}); }

std::string target_mount_dir(std::string_view run_id) { return concat({"/run/zox/target-", run_id}); }

std::string path_join(std::string_view first, std::string_view second) { return concat({first, "/", second}); }

std::string dropin_path(std::string_view root, std::string_view relative) {
  return concat({root, "/etc/systemd/system/", relative});
}

Result<uint64_t> required_target_size(uint64_t source_bytes, bool encrypted, uint64_t block_size) noexcept {
  // Room for the LUKS2 header in front of the encrypted file system.
  constexpr uint64_t kEncryptionHeaderBytes = 32ull << 20;
  // Zero is refused before the modulo below, so block_size never divides by zero.
  if (source_bytes == 0 || block_size == 0) return fail(Error::InvalidCapacity);
  uint64_t total = source_bytes;
  // For 1 encrypted byte the total becomes 33554433 before rounding.
  if (encrypted && __builtin_add_overflow(total, kEncryptionHeaderBytes, &total)) return fail(Error::Overflow);
  uint64_t remainder = total % block_size;
  // Only a non-zero remainder rounds up, so a whole multiple near the top of the range is returned
  // as it is; 33554433 at block 4096 rounds to 33558528.
  if (remainder != 0 && __builtin_add_overflow(total, block_size - remainder, &total))
    return fail(Error::Overflow);
  return total;
}

Result<std::string> account_dropin_text(AccountDropinKind kind, std::string_view user_name) {
  // The name is validated before being spliced into an ExecStart or User line, so it cannot carry
  // a line break or an extra option.
  TRY(validate_username(user_name));
  switch (kind) {
    case AccountDropinKind::serial_autologin:
      // The empty ExecStart= clears the unit's existing command before the new one is set.
      return concat({"[Service]\nExecStart=\nExecStart=-/usr/bin/agetty --autologin ", user_name,
                     " --keep-baud 115200,57600,38400,9600 - $TERM\n"});
    case AccountDropinKind::console_autologin:
      return concat({"[Service]\nExecStart=\nExecStart=-/usr/bin/agetty --autologin ", user_name,
                     " --noclear %I $TERM\n"});
    case AccountDropinKind::kiosk:
      // The kiosk runs as the first user (uid 1000), whose user manager
      // provides the PipeWire runtime directory it plays through.
      return concat({"[Unit]\nAfter=user@1000.service\nWants=user@1000.service\n\n[Service]\nUser=", user_name,
                     "\nGroup=", user_name, "\nEnvironment=PIPEWIRE_RUNTIME_DIR=/run/user/1000\n"});
  }
  // Reached only for a kind value outside the three enumerators.
  return fail(Error::InvalidArgument);
}

Result<std::string> fstab_text(const TargetIdentity& identity) {
  // Both values must be UUID text; the LUKS UUID is not used in this text.
  if (!is_uuid_text(identity.fs_uuid) || !is_uuid_text(identity.esp_partuuid))
    return fail(Error::InvalidBootIdentity);
  return concat({"UUID=", identity.fs_uuid, " / ext4 defaults 0 1\nPARTUUID=", identity.esp_partuuid,
                 " /boot vfat umask=0077,nodev,nosuid,noexec 0 2\n"});
}

}  // namespace zox
