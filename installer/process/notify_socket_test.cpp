/*
 * Table tests for the notify datagram parser, the socket path length rule and wait status
 * decoding. Each row pairs an input with the expected result, or with no result where the input
 * must be rejected.
 */
#include "installer/process/notify_socket.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include "installer/process/command_runner.h"

namespace zox {
namespace {

TEST(NotifyDatagram, Table) {
  struct Case {
    std::string_view datagram;
    std::optional<std::pair<NotifyPhaseGroup, int>> expected;
  };
  // The rows cover both line orders, a phase without a percentage (read as 0), the 100 boundary,
  // percentages that are out of range, padded, empty or not digits, repeated keys, unknown or
  // differently cased phase names, and datagrams without any phase.
  const Case cases[] = {
      {"X_SYSTEMD_PHASE=copying-partition\nX_SYSTEMD_PHASE_PROGRESS=42", {{NotifyPhaseGroup::copying, 42}}},
      {"X_SYSTEMD_PHASE_PROGRESS=7\nX_SYSTEMD_PHASE=placing\n", {{NotifyPhaseGroup::preparing, 7}}},
      {"READY=1\nX_SYSTEMD_PHASE=writing-table", {{NotifyPhaseGroup::finishing, 0}}},
      {"X_SYSTEMD_PHASE=wiping-disk\nX_SYSTEMD_PHASE_PROGRESS=100", {{NotifyPhaseGroup::preparing, 100}}},
      {"X_SYSTEMD_PHASE=copying-partition\nX_SYSTEMD_PHASE_PROGRESS=101", std::nullopt},
      {"X_SYSTEMD_PHASE=copying-partition\nX_SYSTEMD_PHASE_PROGRESS=0042", std::nullopt},
      {"X_SYSTEMD_PHASE=copying-partition\nX_SYSTEMD_PHASE_PROGRESS=", std::nullopt},
      {"X_SYSTEMD_PHASE=copying-partition\nX_SYSTEMD_PHASE_PROGRESS=4x", std::nullopt},
      {"X_SYSTEMD_PHASE=copying-partition\nX_SYSTEMD_PHASE_PROGRESS=1\nX_SYSTEMD_PHASE_PROGRESS=2", std::nullopt},
      {"X_SYSTEMD_PHASE=copying-partition\nX_SYSTEMD_PHASE=placing", std::nullopt},
      {"X_SYSTEMD_PHASE=copying", std::nullopt},
      {"X_SYSTEMD_PHASE=Copying-partition", std::nullopt},
      {"X_SYSTEMD_PHASE_PROGRESS=42", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto parsed = parse_notify_datagram(c.datagram);
    ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << c.datagram;
    if (parsed) {
      EXPECT_EQ(parsed->phase, c.expected->first) << c.datagram;
      EXPECT_EQ(parsed->percent, c.expected->second) << c.datagram;
    }
  }
}

TEST(NotifyDatagram, PathLengths) {
  EXPECT_FALSE(notify_path_usable(""));
  // 107 bytes plus the NUL exactly fill the 108-byte sun_path; 108 bytes leave no room for the
  // NUL.
  EXPECT_TRUE(notify_path_usable(std::string(107, 'a')));
  EXPECT_FALSE(notify_path_usable(std::string(108, 'a')));
  // The explicit length of 8 keeps the embedded NUL, which a plain literal would stop at.
  EXPECT_FALSE(notify_path_usable(std::string_view("/tmp/a\0b", 8)));
}

TEST(WaitStatus, Decoding) {
  struct Case {
    uint32_t raw;
    SubprocessStatus status;
    uint32_t code;
  };
  // Exit rows carry the code in the high byte. Stop rows have a low byte of 0x7f with the signal
  // in the high byte. Signal rows carry the signal in the low seven bits, with 0x80 marking a core
  // dump. 0x0f7e must come back as unknown, with the raw value kept as its code.
  const Case cases[] = {
      {0x0000, SubprocessStatus::exited, 0},   {0x0100, SubprocessStatus::exited, 1},
      {0xff00, SubprocessStatus::exited, 255}, {0x0009, SubprocessStatus::signal, 9},
      {0x0086, SubprocessStatus::signal, 6},   // core dumped
      {0x137f, SubprocessStatus::stopped, 19}, {0xffff, SubprocessStatus::stopped, 255},
      {0x0f7e, SubprocessStatus::unknown, 0x0f7e},
  };
  for (const Case& c : cases) {
    DecodedStatus decoded = decode_wait_status(c.raw);
    EXPECT_EQ(decoded.status, c.status) << std::hex << c.raw;
    EXPECT_EQ(decoded.code, c.code) << std::hex << c.raw;
  }
  // The system's own macros agree on the ordinary cases.
  EXPECT_EQ(decode_wait_status(0x0100).code, static_cast<uint32_t>(WEXITSTATUS(0x0100)));
  EXPECT_EQ(decode_wait_status(0x137f).code, static_cast<uint32_t>(WSTOPSIG(0x137f)));
}

}  // namespace
}  // namespace zox
