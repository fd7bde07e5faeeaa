/*
 * Builds the loader entry and the GRUB menu as strings after checking every piece that comes from
 * outside: the console tokens, the UUIDs and the FAT volume id. Both entry forms start from the
 * same head and end through the same tail, and differ only in how they name the root. The output
 * is therefore byte-for-byte alike outside that part.
 */
#include "installer/model/boot_texts.h"

#include <optional>

#include "installer/model/validators.h"

namespace zox {
namespace {

constexpr std::string_view kEntryHead = "title Zox\nuki /EFI/Zox/zox.efi\noptions ";
constexpr std::string_view kQuietOptions =
    " log_buf_len=4M quiet logo.nologo vt.global_cursor_default=0 systemd.show_status=error";

// The options after the console tokens that both forms share, up to the
// newline; `luks_uuid` sits between the fixed options and the mode flags.
void append_entry_tail(std::string& out, const LoaderEntryOptions& options,
                       const std::optional<std::string>& luks_uuid) {
  // kQuietOptions begins with a space, and that space separates it from the last console token.
  out.append(kQuietOptions);
  // The LUKS name comes before the mode flags, and software mode before the NVIDIA flag; the
  // golden tests fix this order.
  if (luks_uuid) {
    out.append(" rd.luks.name=");
    out.append(*luks_uuid);
    out.append("=zox-root");
  }
  if (options.software_mode) out.append(" zox.mode=software");
  if (options.hardware == HardwareProfile::nvidia) out.append(" nvidia_drm.modeset=1");
  out.push_back('\n');
}

}  // namespace

Result<void> validate_console_options(std::string_view options) noexcept {
  constexpr std::string_view kPrefix = "console=";
  size_t tokens = 0;
  // Runs of spaces, or spaces at either end, give empty tokens, which are skipped, so
  // "console=tty0  console=ttyS0" counts two tokens; a tab is no separator and stays inside its
  // token.
  for (std::string_view token : split_text(options, ' ')) {
    if (token.empty()) continue;
    if (!token.starts_with(kPrefix) || !is_safe_option_token(token.substr(kPrefix.size())))
      return fail(Error::InvalidConsoleOptions);
    ++tokens;
  }
  // A text of nothing but spaces has no tokens and is refused like an empty one.
  if (tokens == 0) return fail(Error::InvalidConsoleOptions);
  return {};
}

Result<std::string> build_loader_entry_uuid(const LoaderEntryOptions& options,
                                            const TargetIdentity& identity) {
  // The identity is checked before the console options, so an input that is bad in both fails with
  // InvalidBootIdentity.
  if (!is_uuid_text(identity.fs_uuid) || !is_uuid_text(identity.esp_partuuid) ||
      (identity.luks_uuid && !is_uuid_text(*identity.luks_uuid)))
    return fail(Error::InvalidBootIdentity);
  TRY(validate_console_options(options.console_options));
  std::string out(kEntryHead);
  out.append("root=UUID=");
  out.append(identity.fs_uuid);
  // Auto-discovery is off: the UUID names the root, and a second Linux on
  // the disk must not be mounted in its place.
  out.append(" rw rd.systemd.gpt_auto=0 systemd.gpt_auto=0 systemd.unit=graphical.target ");
  // The console text is copied verbatim, double spaces included, so the entry keeps the live
  // kernel's spacing.
  out.append(options.console_options);
  append_entry_tail(out, options, identity.luks_uuid);
  return out;
}

Result<std::string> build_loader_entry_gpt_auto(const LoaderEntryOptions& options) {
  TRY(validate_console_options(options.console_options));
  std::string out(kEntryHead);
  out.append("root=gpt-auto rw systemd.unit=graphical.target ");
  out.append(options.console_options);
  append_entry_tail(out, options, std::nullopt);
  return out;
}

Result<std::string> build_loader_entry(const LoaderEntryOptions& options, const TargetIdentity& identity) {
  if (identity.present) return build_loader_entry_uuid(options, identity);
  return build_loader_entry_gpt_auto(options);
}

Result<std::string> build_grub_config(std::string_view windows_volume_id) {
  // The id is written as given, mixed case included.
  if (!is_fat_volume_id(windows_volume_id)) return fail(Error::InvalidBootIdentity);
  std::string out(
      "set default=0\nset timeout=5\n\n"
      "menuentry 'Zox' {\n    insmod chain\n    chainloader /EFI/systemd/systemd-bootx64.efi\n}\n");
  out.append(
      "\nmenuentry 'Windows' {\n    insmod part_gpt\n    insmod fat\n    insmod search_fs_uuid\n"
      "    insmod chain\n    search --no-floppy --fs-uuid --set=windows ");
  out.append(windows_volume_id);
  out.append("\n    chainloader ($windows)/EFI/Microsoft/Boot/bootmgfw.efi\n}\n");
  return out;
}

}  // namespace zox
