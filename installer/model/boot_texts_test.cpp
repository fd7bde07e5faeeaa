/*
 * Pins the exact bytes of the boot texts and the inputs they refuse. The loader-entry cases cover
 * both forms with every mix of encryption, software mode and graphics. The other tests walk
 * through the console-token rule, the identity checks, loader.conf and the GRUB menu, and count
 * out lengths where a constant is long.
 */
#include "installer/model/boot_texts.h"

#include <gtest/gtest.h>

#include <string>


namespace zox {
namespace {

// The double space must survive into the entry, because the tokens are copied verbatim.
constexpr std::string_view kConsole = "console=tty0  console=ttyS0,115200n8";
// Upper case, to show that the root UUID is written without case folding.
constexpr std::string_view kFsUuid = "0FC63DAF-8483-4772-8E79-3D69D8477DE4";
constexpr std::string_view kLuksUuid = "6a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr std::string_view kEspUuid = "c12a7328-f81f-11d2-ba4b-00a0c93ec93b";

// Builds a present identity with valid UUIDs and sets the LUKS UUID only when asked; callers then
// change present or a single field to reach the other cases.
TargetIdentity identity(bool luks) {
  TargetIdentity id;
  id.fs_uuid = kFsUuid;
  if (luks) id.luks_uuid = std::string(kLuksUuid);
  id.esp_partuuid = kEspUuid;
  id.present = true;
  return id;
}

struct EntryCase {
  bool present;
  bool luks;
  bool software;
  HardwareProfile hardware;
  const char* expected;
};

// Every combination of form, encryption, software mode and graphics, written
// out in full: the review compares these bytes with what an earlier
// installation left on the ESP.
TEST(BootTexts, LoaderEntryGolden) {
  // There are eight present cases (encryption, software mode, NVIDIA or not) and four gpt-auto
  // ones. Intel and AMD differ in nothing written, since only the NVIDIA profile appends a flag.
  const EntryCase cases[] = {
      {true, false, false, HardwareProfile::intel,
       "title Zox\nuki /EFI/Zox/zox.efi\noptions root=UUID=0FC63DAF-8483-4772-8E79-3D69D8477DE4 rw "
       "rd.systemd.gpt_auto=0 systemd.gpt_auto=0 systemd.unit=graphical.target console=tty0  "
       "console=ttyS0,115200n8 log_buf_len=4M quiet logo.nologo vt.global_cursor_default=0 "
       "systemd.show_status=error\n"},
      {true, false, false, HardwareProfile::nvidia,
       "title Zox\nuki /EFI/Zox/zox.efi\noptions root=UUID=0FC63DAF-8483-4772-8E79-3D69D8477DE4 rw "
       "rd.systemd.gpt_auto=0 systemd.gpt_auto=0 systemd.unit=graphical.target console=tty0  "
       "console=ttyS0,115200n8 log_buf_len=4M quiet logo.nologo vt.global_cursor_default=0 "
       "systemd.show_status=error nvidia_drm.modeset=1\n"},
      {true, false, true, HardwareProfile::amd,
       "title Zox\nuki /EFI/Zox/zox.efi\noptions root=UUID=0FC63DAF-8483-4772-8E79-3D69D8477DE4 rw "
       "rd.systemd.gpt_auto=0 systemd.gpt_auto=0 systemd.unit=graphical.target console=tty0  "
       "console=ttyS0,115200n8 log_buf_len=4M quiet logo.nologo vt.global_cursor_default=0 "
       "systemd.show_status=error zox.mode=software\n"},
      {true, false, true, HardwareProfile::nvidia,
       "title Zox\nuki /EFI/Zox/zox.efi\noptions root=UUID=0FC63DAF-8483-4772-8E79-3D69D8477DE4 rw "
       "rd.systemd.gpt_auto=0 systemd.gpt_auto=0 systemd.unit=graphical.target console=tty0  "
       "console=ttyS0,115200n8 log_buf_len=4M quiet logo.nologo vt.global_cursor_default=0 "
       "systemd.show_status=error zox.mode=software nvidia_drm.modeset=1\n"},
      {true, true, false, HardwareProfile::intel,
       "title Zox\nuki /EFI/Zox/zox.efi\noptions root=UUID=0FC63DAF-8483-4772-8E79-3D69D8477DE4 rw "
       "rd.systemd.gpt_auto=0 systemd.gpt_auto=0 systemd.unit=graphical.target console=tty0  "
       "console=ttyS0,115200n8 log_buf_len=4M quiet logo.nologo vt.global_cursor_default=0 "
       "systemd.show_status=error rd.luks.name=6a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d=zox-root\n"},
      {true, true, false, HardwareProfile::nvidia,
       "title Zox\nuki /EFI/Zox/zox.efi\noptions root=UUID=0FC63DAF-8483-4772-8E79-3D69D8477DE4 rw "
       "rd.systemd.gpt_auto=0 systemd.gpt_auto=0 systemd.unit=graphical.target console=tty0  "
       "console=ttyS0,115200n8 log_buf_len=4M quiet logo.nologo vt.global_cursor_default=0 "
       "systemd.show_status=error rd.luks.name=6a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d=zox-root "
       "nvidia_drm.modeset=1\n"},
      {true, true, true, HardwareProfile::intel,
       "title Zox\nuki /EFI/Zox/zox.efi\noptions root=UUID=0FC63DAF-8483-4772-8E79-3D69D8477DE4 rw "
       "rd.systemd.gpt_auto=0 systemd.gpt_auto=0 systemd.unit=graphical.target console=tty0  "
       "console=ttyS0,115200n8 log_buf_len=4M quiet logo.nologo vt.global_cursor_default=0 "
       "systemd.show_status=error rd.luks.name=6a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d=zox-root "
       "zox.mode=software\n"},
      {true, true, true, HardwareProfile::nvidia,
       "title Zox\nuki /EFI/Zox/zox.efi\noptions root=UUID=0FC63DAF-8483-4772-8E79-3D69D8477DE4 rw "
       "rd.systemd.gpt_auto=0 systemd.gpt_auto=0 systemd.unit=graphical.target console=tty0  "
       "console=ttyS0,115200n8 log_buf_len=4M quiet logo.nologo vt.global_cursor_default=0 "
       "systemd.show_status=error rd.luks.name=6a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d=zox-root "
       "zox.mode=software nvidia_drm.modeset=1\n"},
      // Without an explicit identity the LUKS UUID is never written: the
      // volume is found by auto-discovery as well.
      {false, true, false, HardwareProfile::intel,
       "title Zox\nuki /EFI/Zox/zox.efi\noptions root=gpt-auto rw systemd.unit=graphical.target "
       "console=tty0  console=ttyS0,115200n8 log_buf_len=4M quiet logo.nologo "
       "vt.global_cursor_default=0 systemd.show_status=error\n"},
      {false, false, false, HardwareProfile::nvidia,
       "title Zox\nuki /EFI/Zox/zox.efi\noptions root=gpt-auto rw systemd.unit=graphical.target "
       "console=tty0  console=ttyS0,115200n8 log_buf_len=4M quiet logo.nologo "
       "vt.global_cursor_default=0 systemd.show_status=error nvidia_drm.modeset=1\n"},
      {false, false, true, HardwareProfile::amd,
       "title Zox\nuki /EFI/Zox/zox.efi\noptions root=gpt-auto rw systemd.unit=graphical.target "
       "console=tty0  console=ttyS0,115200n8 log_buf_len=4M quiet logo.nologo "
       "vt.global_cursor_default=0 systemd.show_status=error zox.mode=software\n"},
      {false, false, true, HardwareProfile::nvidia,
       "title Zox\nuki /EFI/Zox/zox.efi\noptions root=gpt-auto rw systemd.unit=graphical.target "
       "console=tty0  console=ttyS0,115200n8 log_buf_len=4M quiet logo.nologo "
       "vt.global_cursor_default=0 systemd.show_status=error zox.mode=software nvidia_drm.modeset=1\n"},
  };
  for (const auto& c : cases) {
    // The aggregate follows LoaderEntryOptions' field order: software_mode, hardware,
    // console_options.
    LoaderEntryOptions options{c.software, c.hardware, kConsole};
    TargetIdentity id = identity(c.luks);
    // present is overridden after building, so the absent cases still carry UUIDs that must not
    // appear in the output.
    id.present = c.present;
    auto entry = build_loader_entry(options, id);
    ASSERT_TRUE(entry.has_value()) << c.expected;
    EXPECT_EQ(*entry, c.expected);
    // For an absent identity the gpt-auto builder called directly must give the same bytes as the
    // dispatcher.
    if (!c.present) {
      auto gpt_auto = build_loader_entry_gpt_auto(options);
      ASSERT_TRUE(gpt_auto.has_value());
      EXPECT_EQ(*gpt_auto, c.expected);
    }
  }
}

TEST(BootTexts, ConsoleOptions) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  // Spaces at the ends and between tokens are accepted, and "console=" alone passes because the
  // value may be empty. A token without the lower-case "console=" prefix is refused, as are a tab,
  // a newline, a semicolon or no token at all.
  const Case cases[] = {
      {"console=tty0", true},
      {"console=tty0  console=ttyS0,115200n8", true},
      {" console=tty0 ", true},
      {"console=", true},
      {"console=ttyS0:a/b.c-d+e_f", true},
      {"console=tty0 quiet", false},
      {"quiet", false},
      {"", false},
      {"   ", false},
      {"console=tty0\tconsole=ttyS0", false},
      {"console=tty0\nroot=/dev/sda", false},
      {"console=tty0;reboot", false},
      {"Console=tty0", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(validate_console_options(c.text).has_value(), c.valid) << '"' << c.text << '"';
}

TEST(BootTexts, EntryRefusesBadIdentityAndOptions) {
  // Starts from valid options, so each check below fails on the identity alone until the console
  // text is changed.
  LoaderEntryOptions options{false, HardwareProfile::intel, "console=tty0"};
  TargetIdentity id = identity(true);
  id.esp_partuuid = "c12a7328-f81f-11d2-ba4b-00a0c93ec93";  // 35 bytes, never written but checked
  EXPECT_EQ(build_loader_entry_uuid(options, id).error(), Error::InvalidBootIdentity);
  id = identity(true);
  // A present LUKS UUID is checked as well as the two UUIDs that are always checked.
  id.luks_uuid = "not-a-uuid";
  EXPECT_EQ(build_loader_entry_uuid(options, id).error(), Error::InvalidBootIdentity);
  id = identity(false);
  // The appended " quiet" would slip an extra kernel option in after the UUID; the UUID check
  // refuses it.
  id.fs_uuid += " quiet";
  EXPECT_EQ(build_loader_entry_uuid(options, id).error(), Error::InvalidBootIdentity);
  // The second token lacks the prefix. The identity passed next is valid, so the console check is
  // what fails in the UUID form, and the gpt-auto form has only that check.
  options.console_options = "console=tty0 init=/bin/sh";
  EXPECT_EQ(build_loader_entry_uuid(options, identity(false)).error(), Error::InvalidConsoleOptions);
  EXPECT_EQ(build_loader_entry_gpt_auto(options).error(), Error::InvalidConsoleOptions);
}

TEST(BootTexts, LoaderConf) {
  // The four lines are 17 + 10 + 18 + 10 = 55 bytes.
  EXPECT_EQ(kLoaderConfText.size(), 55u);
  EXPECT_EQ(kLoaderConfText, "default zox.conf\ntimeout 0\nconsole-mode keep\neditor no\n");
}

TEST(BootTexts, GrubConfig) {
  // Mixed case passes and is copied as given.
  auto text = build_grub_config("1a2B-3C4d");
  ASSERT_TRUE(text.has_value());
  constexpr std::string_view kZoxPart =
      "set default=0\nset timeout=5\n\nmenuentry 'Zox' {\n    insmod chain\n"
      "    chainloader /EFI/systemd/systemd-bootx64.efi\n}\n";
  // The lines are 14 + 14 + 1 + 18 + 17 + 49 + 2 = 115 bytes.
  EXPECT_EQ(kZoxPart.size(), 115u);
  EXPECT_EQ(*text, std::string(kZoxPart) +
                       "\nmenuentry 'Windows' {\n    insmod part_gpt\n    insmod fat\n"
                       "    insmod search_fs_uuid\n    insmod chain\n"
                       "    search --no-floppy --fs-uuid --set=windows 1a2B-3C4d\n"
                       "    chainloader ($windows)/EFI/Microsoft/Boot/bootmgfw.efi\n}\n");
  // Refused here: an empty id, no dash, seven hex digits, a non-hex digit, a trailing newline and
  // a trailing quote.
  for (std::string_view bad : {"", "1A2B3C4D", "1A2B-3C4", "1A2B-3C4G", "1A2B-3C4D\n", "1A2B-3C4D'"})
    EXPECT_EQ(build_grub_config(bad).error(), Error::InvalidBootIdentity) << bad;
}

}  // namespace
}  // namespace zox
