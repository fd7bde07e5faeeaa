/*
 * Runs source protection against a real disk made in the testbed, and skips every test outside it.
 * SetUp creates the disk and discovers candidates through the system runner, sysfs walker and
 * block operations. It then picks the candidate on the disk's second partition. After each step
 * the tests read the kernel flag with blockdev --getro, so they check the device itself and not
 * only the returned record.
 */
#include "installer/diagnostics/collect/source_protection.h"

#include <gtest/gtest.h>

#include "installer/diagnostics/collect/candidates.h"
#include "tests/fakes/loop_device.h"
#include "tests/fakes/patient_runner.h"
#include "tests/fakes/testbed_disk.h"

namespace zox {
namespace {

std::string getro(const std::string& device) {
  auto out = run_tool({"/usr/sbin/blockdev", "--getro", device});
  // Keeps only blockdev's first line, "1" or "0"; a failed run gives "failed", which matches
  // neither.
  return out ? out->substr(0, out->find('\n')) : "failed";
}

void set_flag(const std::string& device, const char* option) {
  ASSERT_TRUE(run_tool({"/usr/sbin/blockdev", option, device})) << option << " " << device;
}

// A session that found the bench's systems, and the candidate on `disk`.
class TestbedProtection : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in_testbed()) GTEST_SKIP() << "runs in the testbed (script.blockdev_testbed)";
    auto made = make_testbed_disk({"--size", "4G", "linux"});
    ASSERT_TRUE(made);
    disk_ = *made;
    root_ = disk_ + "p2";
    session_.runner = fakes::patient_system_runner();
    session_.sysfs_walker = system_sysfs_walker();
    session_.block_ops = system_block_device_ops();
    auto inventory = discover_candidates(session_);
    ASSERT_TRUE(inventory);
    session_.inventory = std::move(*inventory);
    for (const DebugCandidate& c : session_.inventory.candidates) {
      // candidate_ points into session_.inventory, so the inventory must not be replaced or grown
      // once SetUp has run.
      if (c.partition.path == root_) candidate_ = &c;
    }
    ASSERT_NE(candidate_, nullptr);
  }

  Result<SourceProtection> protect() {
    return protect_source_device(session_.block_ops, candidate_->partition, candidate_->disk.disk_seq);
  }

  std::string disk_;
  std::string root_;
  DebugSession session_;
  const DebugCandidate* candidate_ = nullptr;
};

TEST_F(TestbedProtection, OnAndOffAgain) {
  auto protection = protect();
  ASSERT_TRUE(protection);
  EXPECT_EQ(protection->switched_on, 1);
  EXPECT_EQ(getro(root_), "1");
  EXPECT_EQ(check_device_read_only(*protection), Result<void>{});
  EXPECT_EQ(restore_source_protection(session_, *candidate_, *protection), Result<void>{});
  EXPECT_EQ(getro(root_), "0");
}

TEST_F(TestbedProtection, AnAlreadyReadOnlyDeviceStaysSo) {
  // Because the flag is set before protecting, switched_on stays 0 and restoring must leave the
  // flag on.
  set_flag(root_, "--setro");
  auto protection = protect();
  ASSERT_TRUE(protection);
  EXPECT_EQ(protection->switched_on, 0);
  EXPECT_EQ(check_device_read_only(*protection), Result<void>{});
  // The disk changes meanwhile: its ESP gets another label.
  ASSERT_TRUE(set_udev_property(disk_ + "p1", "ID_FS_LABEL", "CHANGED"));
  ASSERT_TRUE(set_udev_property(disk_ + "p1", "ID_FS_LABEL_ENC", "CHANGED"));
  // Reverifying now fails, yet restoring below still succeeds, because it returns before
  // reverifying when switched_on is 0.
  EXPECT_EQ(reverify_selected_source(session_, *candidate_), fail(Error::IdentityChanged));
  EXPECT_EQ(restore_source_protection(session_, *candidate_, *protection), Result<void>{});
  EXPECT_EQ(getro(root_), "1");
  // Clears the flag this test set by hand, since restoring leaves it on.
  set_flag(root_, "--setrw");
}

TEST_F(TestbedProtection, SwitchedOffBySomeoneElse) {
  auto protection = protect();
  ASSERT_TRUE(protection);
  // The flag is cleared behind the protection's back, and both checking and restoring must notice
  // it.
  set_flag(root_, "--setrw");
  EXPECT_EQ(check_device_read_only(*protection), fail(Error::SourceWritable));
  EXPECT_EQ(restore_source_protection(session_, *candidate_, *protection), fail(Error::ProtectionChanged));
  EXPECT_EQ(getro(root_), "0");
}

TEST_F(TestbedProtection, RefusesAnotherDeviceAndABusyOne) {
  // A disk sequence one past the real one makes the identity check fail, and the flag must stay
  // untouched.
  auto stale = protect_source_device(session_.block_ops, candidate_->partition, candidate_->disk.disk_seq + 1);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), Error::IdentityChanged);
  EXPECT_EQ(getro(root_), "0");
  TestDir dir;
  ASSERT_TRUE(run_tool({"/usr/bin/mount", "-o", "ro", root_, dir.path()}));
  auto busy = protect();
  // Unmounts before the assertions, so a failed assertion does not leave the partition mounted.
  run_tool({"/usr/bin/umount", dir.path()}).value_or("");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), Error::SourceBusy);
  EXPECT_EQ(getro(root_), "0");
}

}  // namespace
}  // namespace zox
