/*
 * Table-driven tests of target_texts: each case pairs an input with its expected result, and the
 * loop streams the input on failure so the failing row is named. They pin the edge cases of the
 * checkers, the literal texts of the builders and drop-ins, and the rounding and overflow limits
 * of required_target_size.
 */
#include "installer/model/target_texts.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace zox {
namespace {

// One input and the boolean the checker under test must return for it.
struct TextCase {
  std::string text;
  bool expected;
};

TEST(TargetTexts, UuidText) {
  // Upper case passes; the failures are one byte short, one byte long, a non-hex "g", a dash moved
  // one place, a "+" in a dash position and the empty text.
  const TextCase cases[] = {
      {"0fc63daf-8483-4772-8e79-3d69d8477de4", true},
      {"0FC63DAF-8483-4772-8E79-3D69D8477DE4", true},
      {"0fc63daf-8483-4772-8e79-3d69d8477de", false},    // 35 bytes
      {"0fc63daf-8483-4772-8e79-3d69d8477de44", false},  // 37 bytes
      {"0fc63daf-8483-4772-8e79-3d69d8477dg4", false},
      {"0fc63daf8-483-4772-8e79-3d69d8477de4", false},
      {"0fc63daf-8483-4772-8e79+3d69d8477de4", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_uuid_text(c.text), c.expected) << c.text;
}

TEST(TargetTexts, DevicePath) {
  // "/dev/" alone fails the one-more-byte rule, each of space, LF, tab, VT, FF and CR is rejected,
  // and a missing leading slash fails the prefix.
  const TextCase cases[] = {
      {"/dev/", false},         {"/dev/sda1", true},       {"/dev/sd a1", false},
      {"/dev/sda1\n", false},   {"/dev/sda\t1", false},    {"/dev/sda\v", false},
      {"/dev/sda\f", false},    {"/dev/sda\r", false},     {"dev/sda", false},
      {"/dev/mapper/x", true},  {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_device_path(c.text), c.expected) << c.text;
}

TEST(TargetTexts, LineBreakOrNul) {
  // The NUL case is built with an explicit length of 7 so the byte survives into the string.
  const TextCase cases[] = {
      {"secret", false}, {"sec\nret", true}, {"secret\r", true}, {std::string("se\0cret", 7), true}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_line_break_or_nul(c.text), c.expected);
}

TEST(TargetTexts, ShadowEntryUsable) {
  // Covers surrounding blanks and a trailing newline, "ab" as the shortest usable password, locked
  // and disabled fields, an empty field, another user, no second field, and a name that only
  // begins with "alice".
  const TextCase cases[] = {
      {"alice:$6$salt$hash:19000:0:99999:7:::", true},
      {"  alice:$6$salt$hash:19000::::::\n", true},
      {"alice:ab", true},
      {"alice:!$6$salt$hash:19000::::::", false},
      {"alice:*:19000::::::", false},
      {"alice:x", false},  // a one-byte password field
      {"alice::19000::::::", false},
      {"bob:$6$salt$hash:19000::::::", false},
      {"alice", false},
      {"alicex:$6$salt$hash:::", false},
  };
  for (const auto& c : cases) EXPECT_EQ(shadow_entry_usable(c.text, "alice"), c.expected) << c.text;
}

TEST(TargetTexts, FatVolumeId) {
  // Failures: no dash, one byte too many, the non-hex "G", and the dash at offset 3.
  const TextCase cases[] = {
      {"ABCD-1234", true}, {"abcd-ef09", true}, {"ABCD1234", false}, {"ABCD-12345", false},
      {"ABCG-1234", false}, {"ABC-D1234", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_fat_volume_id(c.text), c.expected) << c.text;
}

TEST(TargetTexts, Builders) {
  const std::string run_id = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(root_arg("/run/zox/target-x"), "--root=/run/zox/target-x");
  EXPECT_EQ(target_mapper_name(run_id), "zox-target-" + run_id);
  EXPECT_EQ(target_mapper_path("zox-debug-1"), "/dev/mapper/zox-debug-1");
  EXPECT_EQ(target_mount_dir(run_id), "/run/zox/target-" + run_id);
  EXPECT_EQ(path_join("/home", "alice"), "/home/alice");
  // Nothing is normalised: a trailing slash on the first part doubles.
  EXPECT_EQ(path_join("/home/", "alice"), "/home//alice");
  // Two empty parts still give the separator.
  EXPECT_EQ(path_join("", ""), "/");
  EXPECT_EQ(dropin_path("/run/zox/target-x", "getty@tty2.service.d"),
            "/run/zox/target-x/etc/systemd/system/getty@tty2.service.d");
}

TEST(TargetTexts, RequiredTargetSize) {
  // The largest value probes the overflow edges of both additions.
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    uint64_t source;
    bool encrypted;
    uint64_t block;
    Result<uint64_t> expected;
  };
  // 33558528 is 32 MiB (33554432) plus 1 rounded up to 4096. kMax fails because its remainder at
  // 4096 is 4095 and adding 1 overflows; kMax - 4095 is already a multiple. The last two rows use
  // block 1 to isolate the header addition: one byte more overflows, while exactly kMax fits.
  const Case cases[] = {
      {1, false, 4096, 4096},
      {4096, false, 4096, 4096},
      {4097, false, 4096, 8192},
      {1, true, 4096, 33558528},
      {4096, true, 4096, 33558528},
      {0, false, 4096, fail(Error::InvalidCapacity)},
      {1, false, 0, fail(Error::InvalidCapacity)},
      {kMax, false, 4096, fail(Error::Overflow)},
      {kMax - 4095, false, 4096, kMax - 4095},  // already a whole multiple
      {kMax - (32ull << 20) + 1, true, 1, fail(Error::Overflow)},
      {kMax - (32ull << 20), true, 1, kMax},
  };
  for (const auto& c : cases) {
    // Streaming all three inputs identifies which row failed.
    EXPECT_EQ(required_target_size(c.source, c.encrypted, c.block), c.expected)
        << c.source << " " << c.encrypted << " " << c.block;
  }
}

TEST(TargetTexts, AccountDropins) {
  // The expected strings pin the exact agetty command lines, including the empty ExecStart= that
  // precedes each.
  EXPECT_EQ(*account_dropin_text(AccountDropinKind::serial_autologin, "alice"),
            "[Service]\nExecStart=\nExecStart=-/usr/bin/agetty --autologin alice"
            " --keep-baud 115200,57600,38400,9600 - $TERM\n");
  EXPECT_EQ(*account_dropin_text(AccountDropinKind::console_autologin, "alice"),
            "[Service]\nExecStart=\nExecStart=-/usr/bin/agetty --autologin alice --noclear %I $TERM\n");
  EXPECT_EQ(*account_dropin_text(AccountDropinKind::kiosk, "alice"),
            "[Unit]\nAfter=user@1000.service\nWants=user@1000.service\n\n[Service]\nUser=alice\nGroup=alice\n"
            "Environment=PIPEWIRE_RUNTIME_DIR=/run/user/1000\n");
  // Root, upper case, a line break followed by an extra option, the empty name and a leading digit
  // all fail validation before any text is built.
  for (std::string_view bad : {"root", "Alice", "alice\n--autologin root", "", "1alice"}) {
    EXPECT_EQ(account_dropin_text(AccountDropinKind::console_autologin, bad), fail(Error::InvalidUsername)) << bad;
  }
}

TEST(TargetTexts, Fstab) {
  // The upper-case fs_uuid is accepted, and luks_uuid is set although fstab_text ignores it.
  TargetIdentity identity{.fs_uuid = "0FC63DAF-8483-4772-8E79-3D69D8477DE4",
                          .luks_uuid = "11111111-2222-3333-4444-555555555555",
                          .esp_partuuid = "c12a7328-f81f-11d2-ba4b-00a0c93ec93b",
                          .present = true};
  EXPECT_EQ(*fstab_text(identity),
            "UUID=0FC63DAF-8483-4772-8E79-3D69D8477DE4 / ext4 defaults 0 1\n"
            "PARTUUID=c12a7328-f81f-11d2-ba4b-00a0c93ec93b /boot vfat umask=0077,nodev,nosuid,noexec 0 2\n");
  TargetIdentity short_uuid = identity;
  // Dropping the last byte leaves 35 bytes, which is no longer UUID text.
  short_uuid.fs_uuid.pop_back();
  EXPECT_EQ(fstab_text(short_uuid), fail(Error::InvalidBootIdentity));
  TargetIdentity bad_esp = identity;
  // A value that would smuggle a second fstab line is rejected because it is not 36 bytes of UUID
  // text.
  bad_esp.esp_partuuid = "c12a7328-f81f-11d2-ba4b-00a0c93ec93b\n/dev/sda1 / ext4";
  EXPECT_EQ(fstab_text(bad_esp), fail(Error::InvalidBootIdentity));
}

}  // namespace
}  // namespace zox
