/*
 * Checks the boot-probe helpers against hand-built disks, partitions and firmware entries, whose
 * texts use the same HD(number,GPT,partuuid,start,size) form the firmware listing has. The route,
 * disk and loader-entry functions need no commands and are driven by tables of cases. Each table
 * case states why its input does or does not resolve. The ProbeCleanup fixture runs
 * probe_boot_manager against a scripted runner that records every command. The tests then compare
 * the recorded programs, their order, which of them carried the cancel flag, and which error comes
 * back.
 */
#include "installer/storage/boot_probes.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "installer/model/boot_texts.h"
#include "tests/fakes/log_capture.h"
#include "tests/fakes/scripted_runner.h"

namespace zox {
namespace {

// The PARTUUID every ESP here carries unless a case needs another one; the route tests also use it
// in upper case to show that matching ignores case.
constexpr std::string_view kEspUuid = "0c5a7e1b-5d2f-4b9e-8a61-3f0d9c2e7b14";
constexpr std::string_view kRootType = kRootX86TypeGuid;

// start_512 is in 512-byte units as the listing counts it, while size_bytes is in bytes. The
// device name gets a "p" before the number only when the disk path ends in a digit, and substr(5)
// drops "/dev/". Every partition built with the defaults shares one FAT volume id, which the
// Windows test relies on.
PartitionEntry partition(std::string disk_path, int number, uint64_t start_512, uint64_t size_bytes,
                         std::string partuuid, std::string parttype = std::string(kEspTypeGuid),
                         std::string fstype = "vfat", std::string uuid = "1A2B-3C4D") {
  PartitionEntry entry;
  std::string suffix = (disk_path.back() >= '0' && disk_path.back() <= '9' ? "p" : "") + std::to_string(number);
  entry.path = disk_path + suffix;
  entry.kname = entry.path.substr(5);
  entry.maj_min = "259:" + std::to_string(number);
  entry.start = start_512;
  entry.size = size_bytes;
  entry.parttype = std::move(parttype);
  entry.partuuid = std::move(partuuid);
  entry.fstype = std::move(fstype);
  entry.uuid = std::move(uuid);
  return entry;
}

// Each disk is 64 GiB and starts eligible and gpt_ready, so disk_still_usable accepts an unchanged
// copy in either mode.
DiskEntry disk(std::string id, std::string path, uint64_t log_sec, std::vector<PartitionEntry> partitions) {
  DiskEntry entry;
  entry.id = std::move(id);
  entry.path = std::move(path);
  entry.kname = entry.path.substr(5);
  entry.log_sec = log_sec;
  entry.maj_min = "259:0";
  entry.size = 64ull << 30;
  entry.partitions = std::move(partitions);
  entry.eligible = 1;
  entry.gpt_ready = 1;
  return entry;
}

// An active entry whose device path is HD(number,GPT,partuuid,start,size)
// and the loader. An entry only views its text: the texts made here stay
// for the whole test program.
FirmwareEntry entry_of(uint16_t number, uint64_t partition, std::string_view partuuid, uint64_t start,
                       uint64_t size, std::string_view loader, bool active = true) {
  // "Boot" plus four hex digits, the active mark, a space and the terminator take 11 bytes, so
  // every uint16_t number fits in 16.
  char head[16];
  std::snprintf(head, sizeof head, "Boot%04X%c ", number, active ? '*' : ' ');
  char hd[128];
  // Start and size go in as hex: 2048 and 2097152 become 0x800 and 0x200000, the form
  // parse_hd_route reads back.
  std::snprintf(hd, sizeof hd, "HD(%llu,GPT,%.*s,0x%llx,0x%llx)/File(", static_cast<unsigned long long>(partition),
                static_cast<int>(partuuid.size()), partuuid.data(), static_cast<unsigned long long>(start),
                static_cast<unsigned long long>(size));
  // A deque keeps earlier strings in place when it grows, so the views in entries made earlier
  // stay valid.
  static std::deque<std::string> texts;
  FirmwareEntry entry;
  entry.text = texts.emplace_back(std::string(head) + "Label\t" + hd + std::string(loader) + ")");
  entry.number = number;
  entry.active = active ? 1 : 0;
  return entry;
}

HdRoute route_of(const FirmwareEntry& entry) { return parse_hd_route(entry); }

// A digit at the end of the disk name needs the "p" separator, and the zero-based index is written
// one higher: loop7 with index 11 becomes loop7p12.
TEST(BootProbes, PartitionDevicePathAddsPAfterADigit) {
  EXPECT_EQ(*partition_device_path("/dev/nvme0n1", 0), "/dev/nvme0n1p1");
  EXPECT_EQ(*partition_device_path("/dev/sda", 1), "/dev/sda2");
  EXPECT_EQ(*partition_device_path("/dev/loop7", 11), "/dev/loop7p12");
  EXPECT_EQ(partition_device_path("", 0).error(), Error::InvalidIdentity);
}

TEST(BootProbes, ResolveEntryEspTable) {
  // A 1 GiB ESP at sector 2048 (512-byte units) of a 512-byte disk.
  DiskEntry target = disk("serial:A", "/dev/sda", 512, {partition("/dev/sda", 1, 2048, 1ull << 30,
                                                                  std::string(kEspUuid))});
  // A 1 GiB ESP on 512-byte sectors spans 2^30 / 512 = 2097152 sectors, starting at sector 2048.
  FirmwareEntry on_target = entry_of(1, 1, kEspUuid, 2048, 2097152, kSystemdBootLoader);
  struct Case {
    const char* name;
    std::vector<DiskEntry> disks;
    FirmwareEntry entry;
    bool resolves;
  };
  // Same PARTUUID, start and size on a second disk: the route then names two partitions and must
  // not resolve.
  DiskEntry twin = disk("serial:B", "/dev/sdb", 512, {partition("/dev/sdb", 1, 2048, 1ull << 30,
                                                                std::string(kEspUuid))});
  DiskEntry other = disk("serial:B", "/dev/sdb", 512, {partition("/dev/sdb", 1, 2048, 1ull << 30,
                                                                 "9e2d1c44-0a57-4c3b-b1f8-66a0d3e95c21")});
  // One partition with no PARTUUID is enough to make resolution refuse, even though the reviewed
  // disk alone matches.
  DiskEntry incomplete = other;
  incomplete.partitions[0].partuuid.clear();
  // On 4096-byte sectors the listing's start of 2052 (512-byte units) is no
  // whole sector; 2048 is sector 256.
  DiskEntry wide = disk("serial:A", "/dev/nvme0n1", 4096,
                        {partition("/dev/nvme0n1", 1, 2052, 1ull << 30, std::string(kEspUuid))});
  // With the listing start at 2048, the start on 4096-byte sectors is 2048 / 8 = 256 and the size
  // is 2^30 / 4096 = 262144, which the last case's route names.
  DiskEntry wide_even = wide;
  wide_even.partitions[0].start = 2048;
  std::vector<Case> cases = {
      {"the one partition of the reviewed disk", {target, other}, on_target, true},
      {"upper-case PARTUUID in the route", {target}, entry_of(1, 1, "0C5A7E1B-5D2F-4B9E-8A61-3F0D9C2E7B14", 2048,
                                                               2097152, kSystemdBootLoader), true},
      {"one PARTUUID on two disks", {target, twin}, on_target, false},
      {"a partition on another disk", {other, target}, entry_of(1, 1, other.partitions[0].partuuid, 2048, 2097152,
                                                                 kSystemdBootLoader), false},
      {"another disk's listing is incomplete", {target, incomplete}, on_target, false},
      {"wrong start", {target}, entry_of(1, 1, kEspUuid, 4096, 2097152, kSystemdBootLoader), false},
      {"wrong size", {target}, entry_of(1, 1, kEspUuid, 2048, 2097151, kSystemdBootLoader), false},
      {"wrong partition number", {target}, entry_of(1, 2, kEspUuid, 2048, 2097152, kSystemdBootLoader), false},
      {"4096-byte sectors, start not a multiple of 8", {wide}, entry_of(1, 1, kEspUuid, 256, 262144,
                                                                        kSystemdBootLoader), false},
      {"4096-byte sectors, start a multiple of 8", {wide_even}, entry_of(1, 1, kEspUuid, 256, 262144,
                                                                          kSystemdBootLoader), true},
  };
  for (const Case& c : cases) {
    // Every case is resolved for disk "serial:A". So the route into the other disk fails because
    // its partition lies elsewhere, not because nothing matches.
    const PartitionEntry* found = resolve_entry_esp(route_of(c.entry), "serial:A", c.disks);
    EXPECT_EQ(found != nullptr, c.resolves) << c.name;
  }
}

TEST(BootProbes, ManagerRoutesByLoader) {
  struct Case {
    std::string_view loader;
    std::optional<BootManagerKind> kind;
  };
  Case cases[] = {
      {"\\EFI\\systemd\\systemd-bootx64.efi", BootManagerKind::systemd_boot},
      {"\\efi\\SYSTEMD\\SYSTEMD-BOOTX64.EFI", BootManagerKind::systemd_boot},
      {"\\EFI\\Zox\\grubx64.efi", BootManagerKind::own_grub},
      {"\\EFI\\BOOT\\BOOTX64.EFI", BootManagerKind::fallback},
      {"\\EFI\\Microsoft\\Boot\\bootmgfw.efi", std::nullopt},
      {"\\EFI\\debian\\grubx64.efi", std::nullopt},
  };
  for (const Case& c : cases) {
    auto route = boot_manager_of_entry(entry_of(3, 1, kEspUuid, 2048, 2097152, c.loader));
    ASSERT_EQ(route.has_value(), c.kind.has_value()) << c.loader;
    if (route) {
      EXPECT_EQ(route->kind, *c.kind) << c.loader;
    }
  }
  EXPECT_FALSE(boot_manager_of_entry(entry_of(3, 1, kEspUuid, 2048, 2097152, kSystemdBootLoader, false)));
}

TEST(BootProbes, DiskBootRoutesFollowBootOrderAndSkipTheReplacedPartition) {
  DiskEntry target = disk("serial:A", "/dev/sda", 512,
                          {partition("/dev/sda", 1, 2048, 1ull << 30, std::string(kEspUuid)),
                           partition("/dev/sda", 2, 2099200, 8ull << 30, "5b0e7d2a-1c3f-4e68-9a4d-0f2b6c8e1a37",
                                     std::string(kRootType), "ext4", "ae3f5c1d-2b4a-4c6e-8f09-1d2e3f4a5b6c")});
  FirmwareState state;
  // add_entry takes the entry text, its number and whether it is active.
  state.add_entry(entry_of(0, 1, kEspUuid, 2048, 2097152, kSystemdBootLoader).text, 0, 1);
  // Entry 1 points at the root partition: 8 GiB / 512 = 16777216 sectors from sector 2099200.
  state.add_entry(entry_of(1, 2, "5b0e7d2a-1c3f-4e68-9a4d-0f2b6c8e1a37", 2099200, 16777216, "\\x.efi").text, 1, 1);
  // A USB entry has no HD node, so it never resolves to a disk partition and is dropped from the
  // result.
  state.add_entry("Boot0002* USB\tPciRoot(0x0)/Pci(0x14,0x0)", 2, 1);
  state.add_entry(entry_of(3, 1, kEspUuid, 2048, 2097152, kWindowsLoader).text, 3, 1);
  state.order = {3, 2, 1, 0};
  std::vector<DiskEntry> disks = {target};
  // The result keeps BootOrder's order {3, 2, 1, 0} minus the USB entry. The Windows entry 3 is
  // kept too, since only the route counts and not the loader.
  EXPECT_EQ(*collect_disk_boot_routes(state, disks, "serial:A", nullptr), (std::vector<uint16_t>{3, 1, 0}));
  EXPECT_TRUE(collect_disk_boot_routes(state, disks, "serial:B", nullptr)->empty());
  // The region is given with the PARTUUID in upper case and still excludes entry 1, so the
  // exclusion compares PARTUUIDs without regard to case.
  GptRegion area{2099200, 16777216, 1, 1, partuuid_from("5B0E7D2A-1C3F-4E68-9A4D-0F2B6C8E1A37")};
  EXPECT_EQ(*collect_disk_boot_routes(state, disks, "serial:A", &area), (std::vector<uint16_t>{3, 0}));
}

TEST(BootProbes, DiskStillUsableNeedsTheSameRecordAndTheMode) {
  DiskEntry reviewed = disk("serial:A", "/dev/sda", 512, {partition("/dev/sda", 1, 2048, 1ull << 30,
                                                                    std::string(kEspUuid))});
  DiskEntry reread = reviewed;
  EXPECT_TRUE(disk_still_usable(reread, reviewed, false));
  // Losing eligibility fails only when free_space is false. In free-space mode gpt_ready decides
  // instead, and a moved partition fails in both modes.
  reread.eligible = 0;
  EXPECT_FALSE(disk_still_usable(reread, reviewed, false));
  EXPECT_TRUE(disk_still_usable(reread, reviewed, true));
  reread.gpt_ready = 0;
  EXPECT_FALSE(disk_still_usable(reread, reviewed, true));
  reread = reviewed;
  reread.partitions[0].start = 4096;
  EXPECT_FALSE(disk_still_usable(reread, reviewed, true));
}

// The loader entry the installation writes, recognised again from its text.
TEST(BootProbes, OwnLoaderEntryTable) {
  const std::string root = "ae3f5c1d-2b4a-4c6e-8f09-1d2e3f4a5b6c";
  const std::string luks = "7c9e2a41-3b5d-4f60-8e1a-2d3c4b5a6f70";
  TargetIdentity plain{root, std::nullopt, std::string(kEspUuid), true};
  TargetIdentity sealed{root, luks, std::string(kEspUuid), true};
  // The expected texts come from build_loader_entry_uuid itself, so the cases follow any change to
  // the entry format.
  std::string ext4_entry = *build_loader_entry_uuid({false, HardwareProfile::intel, "console=tty0"}, plain);
  std::string nvidia_entry =
      *build_loader_entry_uuid({true, HardwareProfile::nvidia, "console=tty0 console=ttyS0,115200"}, plain);
  std::string luks_entry = *build_loader_entry_uuid({false, HardwareProfile::amd, "console=tty1"}, sealed);
  // Each `from` must occur in the text. A missing one makes find return npos and replace throw
  // std::out_of_range.
  auto replace = [](std::string text, std::string_view from, std::string_view to) {
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    const char* name;
    std::string text;
    std::string_view fstype;
    std::string fs_uuid;
    bool own;
  };
  // Recognition needs the exact text: a doubled space, a repeated root=UUID=, a lost final
  // newline, another title or an extra option each reject it. The file-system type is compared
  // without case, and a LUKS partition is named by its LUKS UUID, not by the root UUID.
  std::vector<Case> cases = {
      {"ext4", ext4_entry, "ext4", root, true},
      {"software mode, nvidia, two consoles", nvidia_entry, "ext4", root, true},
      {"LUKS", luks_entry, "crypto_LUKS", luks, true},
      {"LUKS, type in other case", luks_entry, "CRYPTO_luks", luks, true},
      {"ext4 entry on a LUKS partition", ext4_entry, "crypto_LUKS", root, false},
      {"LUKS entry on an ext4 partition", luks_entry, "ext4", root, false},
      {"another root", ext4_entry, "ext4", luks, false},
      {"two spaces", replace(ext4_entry, " rw ", "  rw "), "ext4", root, false},
      {"a second root=UUID=", replace(ext4_entry, " rw ", " root=UUID=" + root + " rw "), "ext4", root, false},
      {"no trailing newline", ext4_entry.substr(0, ext4_entry.size() - 1), "ext4", root, false},
      {"another title", replace(ext4_entry, "title Zox", "title Zoz"), "ext4", root, false},
      {"an extra option", replace(ext4_entry, " quiet", " quiet debug"), "ext4", root, false},
      {"empty", "", "ext4", root, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_own_loader_entry(c.text, c.fstype, c.fs_uuid, kEspUuid), c.own) << c.name;
}

// In the 36-character form, index 14 is the version digit and index 19 holds the variant bits, so
// it is one of 8, 9, a or b.
TEST(BootProbes, RandomUuidIsVersion4) {
  std::string a = *random_uuid_text();
  std::string b = *random_uuid_text();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 36u);
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(std::string_view("89ab").find(a[19]), std::string_view::npos);
  EXPECT_EQ(a[8], '-');
  EXPECT_EQ(a[23], '-');
}

TEST(BootProbes, WindowsCandidateKinds) {
  const std::string win_uuid = "6d1a5c2e-8f0b-4a51-9c3e-2b7d4e9f1a60";
  // A 200 MiB ESP is 200 * 2^20 / 512 = 409600 sectors, the size every Windows route here names.
  DiskEntry target = disk("serial:A", "/dev/sda", 512, {partition("/dev/sda", 1, 2048, 200ull << 20, win_uuid)});
  std::vector<DiskEntry> disks = {target};
  auto state_of = [&](std::vector<FirmwareEntry> entries) {
    FirmwareState state;
    for (const FirmwareEntry& entry : entries) state.add_entry(entry.text, entry.number, entry.active);
    return state;
  };
  FirmwareEntry windows = entry_of(0, 1, win_uuid, 2048, 409600, kWindowsLoader);
  auto kind = [&](const FirmwareState& state, const GptRegion* area = nullptr) {
    return find_windows_candidates(state, target, disks, area)->kind;
  };
  EXPECT_EQ(kind(state_of({})), WindowsKind::none);
  EXPECT_EQ(kind(state_of({windows})), WindowsKind::verified);
  EXPECT_EQ(find_windows_candidates(state_of({windows}), target, disks, nullptr)->esp.uuid, "1A2B-3C4D");
  EXPECT_EQ(kind(state_of({windows, entry_of(5, 1, win_uuid, 2048, 409600, kWindowsLoader)})),
            WindowsKind::unusable);
  EXPECT_EQ(kind(state_of({entry_of(0, 1, win_uuid, 2048, 409600, kWindowsLoader, false)})), WindowsKind::none);
  EXPECT_EQ(kind(state_of({entry_of(0, 1, win_uuid, 4096, 409600, kWindowsLoader)})), WindowsKind::unusable);
  GptRegion area{2048, 409600, 0, 1, partuuid_from(win_uuid)};
  EXPECT_EQ(kind(state_of({windows}), &area), WindowsKind::unusable);
  // The copy has its own PARTUUID, so the route still resolves to one partition. It keeps the
  // default volume id, and that shared id alone makes the result unusable.
  DiskEntry copy = target;
  copy.id = "serial:B";
  copy.path = "/dev/sdb";
  copy.partitions[0].path = "/dev/sdb1";
  copy.partitions[0].partuuid = "11111111-2222-4333-8444-555555555555";
  disks.push_back(copy);
  EXPECT_EQ(kind(state_of({windows})), WindowsKind::unusable) << "a second partition with the same volume id";
}

// The probes' take-down: the directory goes on every path, the clean-up
// commands never carry the cancel flag, and the first failure is returned.
class ProbeCleanup : public ::testing::Test {
 protected:
  ProbeCleanup() {
    // Any command not scripted otherwise gets an empty reply, which the probes take as success.
    runner_.otherwise({});
    probe_ = {runner_.runner(), &cancel_};
  }

  std::vector<std::string> programs() const { return programs_of(runner_); }

  // Each call's program, "+cancel" when it carried the flag, and the test's
  // first argument.
  static std::vector<std::string> programs_of(const fakes::ScriptedRunner& runner) {
    std::vector<std::string> out;
    for (const auto& call : runner.calls()) {
      // substr(9) drops "/usr/bin/". The test's first argument tells the presence check "-f" apart
      // from the link check "!".
      std::string line = call.argv[0].substr(9) + (call.has_cancel ? "+cancel" : "");
      if (call.argv[0] == "/usr/bin/test") line += " " + call.argv[1];
      out.push_back(line);
    }
    return out;
  }

  fakes::ScriptedRunner runner_;
  std::atomic<uint8_t> cancel_{0};
  ProbeRunner probe_;
  PartitionEntry esp_ = partition("/dev/sda", 1, 2048, 1ull << 30, std::string(kEspUuid));
};

TEST_F(ProbeCleanup, PresentLoaderIsCheckedForALinkAndTakenDown) {
  LogCapture log;
  // The number 0x1A shows up in the log as four hex digits, "001A".
  EXPECT_EQ(probe_boot_manager(probe_, 0x1A, kSystemdBootLoader, "serial:A", esp_), true);
  // Only the two test commands carry the cancel flag. mkdir and mount run without it, as do the
  // clean-up commands umount and rmdir.
  EXPECT_EQ(programs(), (std::vector<std::string>{"mkdir", "mount", "test+cancel -f", "test+cancel !", "umount",
                                                  "rmdir"}));
  auto calls = runner_.calls();
  // The probe directory is mkdir's third argument, which mount, umount and rmdir then use.
  std::string directory = calls[0].argv[2];
  // The directory name is the fixed prefix followed by 16 more characters.
  ASSERT_EQ(directory.size(), std::string_view("/run/zox/boot-manager-").size() + 16);
  // The loader's backslash path is turned into slashes under the mount point.
  EXPECT_EQ(calls[2].argv[2], directory + "/EFI/systemd/systemd-bootx64.efi");
  EXPECT_EQ(calls[2].stdout_max, 1024u);
  EXPECT_EQ(calls[2].stderr_max, 4096u);
  EXPECT_EQ(calls[1].operation, OperationId::boot_manager_esp_mount);
  EXPECT_EQ(calls[5].operation, OperationId::boot_manager_esp_remove_directory);
  std::string text = log.text();
  EXPECT_NE(text.find("INFO boot_policy=manager_probe id=001A loader=\\EFI\\systemd\\systemd-bootx64.efi "
                      "disk=serial:A partition=/dev/sda1 partuuid=" + std::string(kEspUuid)),
            std::string::npos) << text;
  EXPECT_NE(text.find("INFO boot_policy=manager_verified id=001A"), std::string::npos) << text;
}

TEST_F(ProbeCleanup, FailingUnmountStillRemovesTheDirectory) {
  // Exit code 32 from umount makes the probe return CommandFailed, but rmdir still runs
  // afterwards.
  runner_.on_prefix({"/usr/bin/umount"}, {.code = 32});
  EXPECT_EQ(probe_boot_manager(probe_, 1, kSystemdBootLoader, "serial:A", esp_).error(), Error::CommandFailed);
  EXPECT_EQ(programs().back(), "rmdir");
}

TEST_F(ProbeCleanup, FailingMountRemovesTheDirectory) {
  runner_.on_prefix({"/usr/bin/mount"}, {.code = 32});
  EXPECT_EQ(probe_boot_manager(probe_, 1, kSystemdBootLoader, "serial:A", esp_).error(), Error::CommandFailed);
  // When the mount fails, there is nothing to check or unmount, so only the directory is removed.
  EXPECT_EQ(programs(), (std::vector<std::string>{"mkdir", "mount", "rmdir"}));
}

// A cancel request that lands while the directory is made or the ESP is
// mounted lets that command finish; the next command is the one cancelled
// and the take-down releases what was made. A request already there makes
// nothing at all.
TEST_F(ProbeCleanup, ACancelDuringTheSetUpIsHonouredAfterIt) {
  struct Case {
    const char* raised_by;  // "" for a request made before the probe
    std::vector<std::string> programs;
  };
  const Case cases[] = {
      {"/usr/bin/mkdir", {"mkdir", "rmdir"}},
      {"/usr/bin/mount", {"mkdir", "mount", "test+cancel -f", "umount", "rmdir"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    fakes::ScriptedRunner runner;
    runner.otherwise({});
    std::atomic<uint8_t> cancel{0};
    // An empty program name marks a request already raised before the probe starts.
    if (*c.raised_by == '\0') cancel = 1;
    else runner.on_prefix({c.raised_by}, {.raises_cancel = &cancel});
    ProbeRunner probe{runner.runner(), &cancel};
    // Raised by mkdir, the request is seen before mount, so only rmdir follows. Raised by mount,
    // the first test is the command that is cancelled, and then umount and rmdir run.
    EXPECT_EQ(probe_boot_manager(probe, 1, kGrubLoader, "serial:A", esp_).error(), Error::Canceled) << c.raised_by;
    EXPECT_EQ(programs_of(runner), c.programs) << c.raised_by;
  }
}

TEST_F(ProbeCleanup, TestAnswersDecideTheProbe) {
  struct Case {
    const char* name;
    fakes::ScriptedReply reply;
    std::optional<bool> present;
    Error error;
  };
  // Only exit status 1 with no output on either stream means the loader is missing. Any output,
  // any other status or a signal is BootManagerProbeFailed, and a cancelled check returns
  // Canceled.
  std::vector<Case> cases = {
      {"missing", {.code = 1}, false, Error::None},
      {"a warning with status 0", {.stderr_text = "test: warning\n"}, std::nullopt, Error::BootManagerProbeFailed},
      {"output with status 1", {.stdout_text = "x", .code = 1}, std::nullopt, Error::BootManagerProbeFailed},
      {"status 2", {.code = 2}, std::nullopt, Error::BootManagerProbeFailed},
      {"a signal", {.status = SubprocessStatus::signal, .code = 9}, std::nullopt, Error::BootManagerProbeFailed},
      {"canceled", {.error = Error::Canceled}, std::nullopt, Error::Canceled},
  };
  for (const Case& c : cases) {
    fakes::ScriptedRunner runner;
    runner.otherwise({});
    // The prefix matches only the "-f" check, so the link check keeps the default empty reply.
    runner.on_prefix({"/usr/bin/test", "-f"}, c.reply);
    ProbeRunner probe{runner.runner(), &cancel_};
    auto result = probe_boot_manager(probe, 1, kGrubLoader, "serial:A", esp_);
    if (c.present) {
      EXPECT_EQ(result, *c.present) << c.name;
    } else {
      EXPECT_EQ(result.error(), c.error) << c.name;
    }
    auto argvs = runner.argvs();
    // Whatever the check answered, the last two commands are always umount and then rmdir.
    EXPECT_EQ(argvs.back()[0], "/usr/bin/rmdir") << c.name;
    EXPECT_EQ(argvs[argvs.size() - 2][0], "/usr/bin/umount") << c.name;
  }
}

TEST_F(ProbeCleanup, SymbolicLinkLoaderFails) {
  // Status 1 from `test ! -L` means the loader is a symbolic link. This is reported as
  // CommandFailed, not BootManagerProbeFailed.
  runner_.on_prefix({"/usr/bin/test", "!", "-L"}, {.code = 1});
  EXPECT_EQ(probe_boot_manager(probe_, 1, kSystemdBootLoader, "serial:A", esp_).error(), Error::CommandFailed);
  EXPECT_EQ(programs().back(), "rmdir");
}

TEST_F(ProbeCleanup, ProbesDrawFreshDirectories) {
  ASSERT_TRUE(probe_boot_manager(probe_, 1, kSystemdBootLoader, "serial:A", esp_));
  ASSERT_TRUE(probe_boot_manager(probe_, 1, kSystemdBootLoader, "serial:A", esp_));
  auto calls = runner_.calls();
  // A successful probe runs six commands, so calls[6] is the second probe's mkdir, and its
  // directory must differ from the first one.
  EXPECT_NE(calls[0].argv[2], calls[6].argv[2]);
}

}  // namespace
}  // namespace zox
