#include "installer/process/process_table.h"

#include <gtest/gtest.h>

#include <sys/fsuid.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "tests/fakes/loop_device.h"
#include "tests/fakes/silent_fuse.h"
#include "tests/fakes/test_files.h"

namespace zox {
namespace {

// A process with a file open on a mount whose server no longer answers (a
// hung network share, a stuck FUSE program): the scan looks at the file's
// type without asking its file system, so the start does not wait on it.
TEST(HolderScan, DoesNotWaitOnAFileSystemThatDoesNotAnswer) {
  SilentFuse mount;
  if (mount.holder() <= 0) GTEST_SKIP() << "no FUSE mount here: " << mount.why();
  auto scan = std::async(std::launch::async, [] { return find_block_holders(); });
  bool returned = scan.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // The requests still waiting fail with the server.
  mount.stop_server();
  auto found = scan.get();
  EXPECT_TRUE(returned) << "the scan waited on the silent file system";
  ASSERT_TRUE(found);
  EXPECT_EQ(std::ranges::find(found->holders, mount.holder(), [](const BlockHolder& holder) { return holder.process.pid; }),
            found->holders.end())
      << "a plain file is no block device";
}

// A process whose descriptors cannot be read may hold a disk: the scan says
// so instead of passing it over. This thread looks as an unprivileged user
// does (the file-system user id is the thread's own).
TEST(HolderScan, LogsAProcessItCannotLookInto) {
  TestDir proc;
  ASSERT_EQ(::chmod(proc.path().c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((proc / "77").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((proc / "77/fd").c_str(), 0700), 0);
  // One that ended meanwhile holds nothing.
  ASSERT_EQ(::mkdir((proc / "78").c_str(), 0755), 0);
  Result<HolderScan> scan = fail(Error::Unexpected);
  std::thread([&] {
    ::setfsuid(65534);
    scan = find_block_holders(proc.path());
  }).join();
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->unreadable, (std::vector<UnreadableProcess>{{77, Error::AccessDenied}}));
  EXPECT_TRUE(scan->holders.empty());
}

}  // namespace
}  // namespace zox
