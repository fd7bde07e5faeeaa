/*
 * Tests the firmware registration functions against a scripted command runner and a log capture,
 * comparing each call's result with the exact log lines it writes. Entries are built from literal
 * listing lines and states are parsed from joined lines, so each case reads like efibootmgr
 * output. The cases cover how verify_own_entry reports a mismatch and a cosmetic difference, which
 * fault check_preservation names, what standard error and exit status run_firmware_command accepts
 * and which limits it asks for, and register_firmware_entry refusing a disk path before running
 * anything.
 */
#include "installer/firmware/firmware_registration.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fakes/log_capture.h"
#include "tests/fakes/scripted_runner.h"

namespace zox {
namespace {

using fakes::ScriptedReply;
using fakes::ScriptedRunner;
using Argv = std::vector<std::string>;

constexpr std::string_view kUuid = "6d1a5c2e-8f0b-4a51-9c3e-2b7d4e9f1a60";
// The route repeats kUuid and the start 0x800 and size 0x32000 of esp_row, so changing one of the
// three needs the others changed too.
constexpr std::string_view kRoute = "HD(1,GPT,6d1a5c2e-8f0b-4a51-9c3e-2b7d4e9f1a60,0x800,0x32000)";

GptPartition esp_row() {
  GptPartition esp;
  // With entry 0, the own route written as HD(1,...) is accepted as a match by the cases below.
  esp.region = {.start = 0x800, .size = 0x32000, .entry = 0, .is_partition = 1, .partuuid = partuuid_from(kUuid)};
  return esp;
}

// The entry views the text, which must outlive it.
FirmwareEntry entry(std::string_view text) {
  FirmwareEntry e;
  // Characters 4 to 7 are the boot number's hex digits and character 8 is the active mark, so
  // "Boot0004* Zox" gives number 4, active. value() assumes a well-formed line.
  e.number = parse_boot_number(text.substr(4, 4)).value();
  e.active = text[8] == '*';
  e.text = text;
  return e;
}

// The captured lines without their line feeds.
std::vector<std::string> lines_of(LogCapture& log) {
  std::vector<std::string> lines = log.lines();
  for (std::string& line : lines)
    if (!line.empty() && line.back() == '\n') line.pop_back();
  return lines;
}

// Each byte becomes two lower-case digits, high half first: 'Z' (0x5a) gives "5a", matching the
// dumps in the expected log lines.
std::string hex(std::string_view text) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

TEST(VerifyOwnEntry, AMismatchLogsItsReasonAndBothEntriesAsHex) {
  // Only the loader file differs from the expected entry, which names the systemd-boot loader
  // because grub_windows is false, so the reason is detail=loader.
  const std::string actual = std::string("Boot0004* Zox\t") + std::string(kRoute) + "/File(\\EFI\\BOOT\\BOOTX64.EFI)";
  const std::string expected =
      std::string("Boot0004* Zox\t") + std::string(kRoute) + "/File(\\EFI\\systemd\\systemd-bootx64.efi)";
  LogCapture log;
  EXPECT_FALSE(verify_own_entry("after_create", entry(actual), esp_row(), false));
  EXPECT_EQ(lines_of(log),
            (std::vector<std::string>{
                "<3>zox-installer ERROR firmware=preservation_failed phase=after_create cause=own_mismatch "
                "detail=loader",
                "<3>zox-installer ERROR firmware=own_entry_expected bytes=" + std::to_string(expected.size()) +
                    " truncated=false hex=" + hex(expected),
                "<3>zox-installer ERROR firmware=own_entry_actual bytes=" + std::to_string(actual.size()) +
                    " truncated=false hex=" + hex(actual),
            }));
}

TEST(VerifyOwnEntry, AnActualEntryPast256BytesIsCutInTheDump) {
  // The 300 'a's stand where the UUID belongs, so the fault is the partuuid. The actual dump
  // reports the full byte count but has truncated=true and only the first 256 bytes in hex. The
  // expected dump in lines[1] is not checked.
  const std::string actual = "Boot0004* Zox\tHD(1,GPT," + std::string(300, 'a') + ",0x800,0x32000)/File(\\x)";
  LogCapture log;
  EXPECT_FALSE(verify_own_entry("before_cleanup", entry(actual), esp_row(), false));
  auto lines = lines_of(log);
  ASSERT_EQ(lines.size(), 3U);
  EXPECT_EQ(lines[0], "<3>zox-installer ERROR firmware=preservation_failed phase=before_cleanup "
                      "cause=own_mismatch detail=partuuid");
  EXPECT_EQ(lines[2], "<3>zox-installer ERROR firmware=own_entry_actual bytes=" + std::to_string(actual.size()) +
                          " truncated=true hex=" + hex(actual.substr(0, 256)));
}

TEST(VerifyOwnEntry, AMatchWarnsAboutItsLabelAndItsEncoding) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  const std::string loader = "\\EFI\\Zox\\grubx64.efi";
  // With grub_windows true the loader is grubx64.efi. The cases pass with no warning, warn about
  // the label alone or the path form alone, and warn about both when the label differs and the
  // entry carries trailing data ("0100").
  const std::vector<Case> cases = {
      {"Boot0004* Zox\t" + std::string(kRoute) + "/File(" + loader + ")", {}},
      {"Boot0004* ZOX\t" + std::string(kRoute) + "/File(" + loader + ")",
       {"<4>zox-installer WARN firmware=own_entry_cosmetic phase=after_order detail=label"}},
      // Upper-case digits are the same device path; the slash form is not.
      {"Boot0004* Zox\tHD(1,GPT,6D1A5C2E-8F0B-4A51-9C3E-2B7D4E9F1A60,0X800,0X32000)/FILE(\\efi\\zox\\GRUBX64.EFI)", {}},
      {"Boot0004* Zox\t" + std::string(kRoute) + "/" + loader,
       {"<4>zox-installer WARN firmware=own_entry_cosmetic phase=after_order detail=encoding"}},
      {"Boot0004* Old Zox\t" + std::string(kRoute) + "/File(" + loader + ")0100",
       {"<4>zox-installer WARN firmware=own_entry_cosmetic phase=after_order detail=label",
        "<4>zox-installer WARN firmware=own_entry_cosmetic phase=after_order detail=encoding"}},
  };
  for (const Case& c : cases) {
    LogCapture log;
    EXPECT_TRUE(verify_own_entry("after_order", entry(c.text), esp_row(), true)) << c.text;
    EXPECT_EQ(lines_of(log), c.lines) << c.text;
  }
}

FirmwareState state_of(std::vector<std::string> lines) {
  std::string text;
  // Every line gets its line feed, since the parser rejects a listing that does not end in one.
  for (const std::string& line : lines) text += line + "\n";
  return parse_firmware_state(text).value();
}

TEST(CheckPreservation, NamesTheFirstFault) {
  const std::string windows = "Boot0000* Windows Boot Manager\t" + std::string(kRoute) + "/File(\\EFI\\a.efi)";
  const std::string usb = "Boot0001* USB\tPciRoot(0x0)";
  const FirmwareState review = state_of({"BootCurrent: 0001", "Timeout: 1 seconds", "BootOrder: 0000,0001", windows,
                                         usb});
  struct Case {
    FirmwareState current;
    const char* cause;  // null: preserved
  };
  // Each faulty state breaks exactly one thing the review holds: BootCurrent, an added BootNext, a
  // missing Timeout, the Windows entry gone, or the USB entry turned inactive, so its text
  // differs.
  const std::vector<Case> cases = {
      // New entries and another order are not faults here.
      {state_of({"BootCurrent: 0001", "Timeout: 1 seconds", "BootOrder: 0001,0000,0004", usb, windows,
                 "Boot0004* Zox\tx"}),
       nullptr},
      {state_of({"BootCurrent: 0000", "Timeout: 1 seconds", "BootOrder: ", windows, usb}), "current"},
      {state_of({"BootCurrent: 0001", "BootNext: 0004", "Timeout: 1 seconds", "BootOrder: ", windows, usb,
                 "Boot0004* Zox\tx"}),
       "next"},
      {state_of({"BootCurrent: 0001", "BootOrder: ", windows, usb}), "timeout"},
      {state_of({"BootCurrent: 0001", "Timeout: 1 seconds", "BootOrder: ", usb}), "prior_missing"},
      {state_of({"BootCurrent: 0001", "Timeout: 1 seconds", "BootOrder: ", windows, "Boot0001  USB\tPciRoot(0x0)"}),
       "prior_changed"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    EXPECT_EQ(check_preservation(review, c.current, "before_create"), c.cause == nullptr) << c.cause;
    std::vector<std::string> lines;
    if (c.cause)
      lines.push_back(std::string("<3>zox-installer ERROR firmware=preservation_failed phase=before_create cause=") +
                      c.cause);
    EXPECT_EQ(lines_of(log), lines);
  }
}

TEST(RunFirmwareCommand, AcceptsOnlyACleanExitAndTheKnownWarnings) {
  const Argv argv = {"/usr/bin/efibootmgr", "--bootorder", "0004,0001"};
  const std::string warning = "efibootmgr: ** Warning ** : Boot0003 has same label Zox\n";
  struct Case {
    ScriptedReply reply;
    std::string accepted;
    Error error;  // None: success
  };
  // Standard out is ignored. Standard error must be empty or exactly the accepted text, so two
  // copies of the warning fail. A nonzero code or a signal fails, and a runner error such as
  // Timeout comes back unchanged.
  const std::vector<Case> cases = {
      {{}, "", Error::None},
      {{.stdout_text = "anything\n"}, "", Error::None},
      {{.stderr_text = warning}, warning, Error::None},
      {{.stderr_text = warning}, "", Error::FirmwareRegistrationIncomplete},
      {{.stderr_text = warning + warning}, warning, Error::FirmwareRegistrationIncomplete},
      {{.code = 5}, "", Error::FirmwareRegistrationIncomplete},
      {{.status = SubprocessStatus::signal, .code = 15}, "", Error::FirmwareRegistrationIncomplete},
      {{.error = Error::Timeout}, "", Error::Timeout},
  };
  for (const Case& c : cases) {
    ScriptedRunner scripted;
    scripted.on(argv, c.reply);
    auto done = run_firmware_command(scripted.runner(), OperationId::firmware_order, argv, c.accepted);
    if (c.error == Error::None) {
      EXPECT_TRUE(done) << c.reply.stderr_text;
    } else {
      EXPECT_EQ(done.error(), c.error) << c.reply.stderr_text;
    }
    // Every case also checks the request itself: a 30 s timeout, 256 KiB for standard out, 16 KiB
    // for standard error, no input and a minimal environment.
    auto call = scripted.calls().at(0);
    EXPECT_EQ(call.operation, OperationId::firmware_order);
    EXPECT_EQ(call.timeout_ns, 30'000'000'000);
    EXPECT_EQ(call.stdout_max, 256U * 1024);
    EXPECT_EQ(call.stderr_max, 16U * 1024);
    EXPECT_FALSE(call.stdin_length.has_value());
    EXPECT_TRUE(call.minimal_environment);
  }
}

TEST(RegisterFirmwareEntry, RefusesADiskThatIsNotADevicePath) {
  ScriptedRunner scripted;
  BootPolicy policy;
  policy.present = 1;
  // An option-like path is refused with InvalidBootIdentity, and the empty call list shows this
  // happens before any command runs.
  EXPECT_EQ(register_firmware_entry(policy, scripted.runner(), "--disk=/dev/sda", esp_row()).error(),
            Error::InvalidBootIdentity);
  EXPECT_TRUE(scripted.calls().empty());
}

}  // namespace
}  // namespace zox
