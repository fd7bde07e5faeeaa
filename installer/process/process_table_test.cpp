/*
 * Checks the process table against the live procfs, using helper processes that keep files open,
 * and against a fake procfs folder written into a test directory. The live cases compare the
 * parsed group, session and start time with what the kernel reports. The fake folder feeds a stat
 * line built to break a naive split on blanks. The block-device case skips where no loop device
 * can be attached.
 */
#include "installer/process/process_table.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "tests/fakes/holding_process.h"
#include "tests/fakes/loop_device.h"
#include "tests/fakes/test_files.h"

namespace zox {
namespace {

// Matches on the pid alone; nullptr when the scan did not report that process, so a test can
// assert absence as well as presence.
const BlockHolder* holder_of(const std::vector<BlockHolder>& holders, pid_t pid) {
  auto found = std::ranges::find(holders, pid, [](const BlockHolder& holder) { return holder.process.pid; });
  return found == holders.end() ? nullptr : &*found;
}

TEST(ProcessTable, ReadsAProcesssGroupAndStartTime) {
  HoldingProcess leader({}, {.own_group = true, .forked_child = true});
  ASSERT_GT(leader.pid(), 0);
  auto stat = read_process_stat(leader.pid());
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->pgid, leader.pid());
  EXPECT_FALSE(stat->zombie);
  auto child = read_process_stat(leader.forked_child());
  ASSERT_TRUE(child);
  EXPECT_EQ(child->pgid, leader.pid()) << "a forked child stays in its parent's group";
  // The child is forked after the leader, but both can start within the same clock tick, so equal
  // values must pass.
  EXPECT_GE(child->start_time, stat->start_time);
  EXPECT_EQ(stat->session, ::getsid(0)) << "a group of its own, in the session it was started in";
  EXPECT_EQ(child->session, ::getsid(0));
  std::vector<ProcessStat> all = *list_processes();
  EXPECT_NE(std::ranges::find(all, *stat), all.end());
  EXPECT_EQ(std::ranges::find(all, ::getpid(), &ProcessStat::pid), all.end()) << "never this process";
  // No "0" folder exists under procfs, so the stat file cannot be opened and nothing comes back.
  EXPECT_FALSE(read_process_stat(0));
}

// A listing that fails (here: no such folder; EMFILE, say, on a system) is
// an error, never an empty table that reads as "nothing there".
TEST(ProcessTable, AFolderThatCannotBeListedIsAnError) {
  TestDir dir;
  auto processes = list_processes(dir / "missing");
  ASSERT_FALSE(processes);
  EXPECT_EQ(processes.error(), Error::FileNotFound);
  auto holders = find_block_holders(dir / "missing");
  ASSERT_FALSE(holders);
  EXPECT_EQ(holders.error(), Error::FileNotFound);
  // The first scan already fails, so the call returns before any sleep, whatever `settle_ms` is.
  EXPECT_FALSE(lasting_block_holders(0, dir / "missing"));
}

// A name with blanks and parentheses cannot shift the fields.
TEST(ProcessTable, ReadsAnEntryWhoseNameHoldsParentheses) {
  TestDir proc;
  ::mkdir((proc / "42").c_str(), 0700);
  // The last ")" ends the name "a) b) (c d", so field 0 after it is "S", field 2 is 40 (group),
  // field 3 is 39 (session) and field 19 is 123456 (start time).
  write_text(proc / "42/stat",
             "42 (a) b) (c d) S 1 40 39 0 -1 4194560 99 0 0 0 0 0 0 0 20 0 1 0 123456 1000 10 "
             "18446744073709551615 0 0 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n");
  auto stat = read_process_stat(42, proc.path());
  ASSERT_TRUE(stat);
  EXPECT_EQ(*stat, (ProcessStat{.pid = 42, .pgid = 40, .start_time = 123456, .zombie = false, .session = 39}));
  // Only four fields follow the ")", fewer than the 20 needed, so even a zombie state gives no
  // entry.
  write_text(proc / "42/stat", "42 (cut) Z 1 40\n");
  EXPECT_FALSE(read_process_stat(42, proc.path()));
}

TEST(ProcessTable, FindsWhoHoldsABlockDeviceHoweverItIsNamed) {
  TestDir dir;
  auto loop = attach_blank_disk(dir / "disk.img", 1 << 20);
  if (!loop) GTEST_SKIP() << "no loop devices here";
  const dev_t number = loop->number();
  // Through a node of its own, which is then removed, and a plain file.
  ASSERT_EQ(::mknod((dir / "node").c_str(), S_IFBLK | 0600, number), 0);
  write_text(dir / "plain", "x");
  // The node is unlinked after it is opened, so the scan can only find the device through the
  // descriptor's own device number.
  HoldingProcess holder({dir / "node", dir / "plain"});
  HoldingProcess bystander({dir / "plain"});
  ASSERT_GT(holder.pid(), 0);
  ::unlink((dir / "node").c_str());

  std::vector<BlockHolder> holders = find_block_holders()->holders;
  const BlockHolder* found = holder_of(holders, holder.pid());
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->devices, std::vector<dev_t>{number});
  EXPECT_EQ(found->process.pgid, holder.pid());
  EXPECT_EQ(holder_of(holders, bystander.pid()), nullptr) << "a plain file is no block device";

  // With a settle time of 0 both scans run back to back; the holder keeps its descriptor open, so
  // the device is in both and survives the intersection.
  std::vector<BlockHolder> lasting = lasting_block_holders(0)->holders;
  ASSERT_NE(holder_of(lasting, holder.pid()), nullptr);
  EXPECT_EQ(holder_of(lasting, holder.pid())->devices, std::vector<dev_t>{number});
}

}  // namespace
}  // namespace zox
