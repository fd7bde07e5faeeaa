/*
 * Checks the block device query functions against what the kernel reports elsewhere: device
 * numbers against the sysfs "dev" attribute, size and logical sector size against
 * /usr/sbin/blockdev, and disk sequence numbers against the sysfs "diskseq" attribute. It also
 * checks that the read-only flag round-trips through both the code and the blockdev tool. The
 * testbed cases build their disks with make_testbed_disk and are skipped outside the testbed. The
 * last case needs no testbed and expects every function to fail on /dev/null.
 */
#include "installer/blockdev/block_ioctl.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/unique_fd.h"
#include "installer/blockdev/device_numbers.h"
#include "tests/fakes/loop_device.h"
#include "tests/fakes/testbed_disk.h"

namespace zox {
namespace {

// Keeps what follows the last slash, so "/dev/sda" gives "sda"; a path with no slash makes rfind
// return npos, which wraps to 0 after the +1 and keeps the whole text.
std::string kernel_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::string sysfs(const std::string& path, const char* attribute) {
  // A failed read gives "?", which no real attribute equals, so the expectation fails instead of
  // the test stopping.
  return read_trimmed_file("/sys/class/block/" + kernel_name(path) + "/" + attribute).value_or("?");
}

std::string blockdev(const char* option, const std::string& path) {
  auto out = run_tool({"/usr/sbin/blockdev", option, path});
  // Only the first line of the tool's output is kept, which drops the trailing newline; a failed
  // run gives "failed".
  return out ? out->substr(0, out->find('\n')) : "failed";
}

UniqueFd open_device(const std::string& path) { return UniqueFd(open(path.c_str(), O_RDONLY | O_CLOEXEC)); }

TEST(TestbedBlockIoctl, AnswersWhatSysfsAndBlockdevSay) {
  if (!in_testbed()) GTEST_SKIP() << "runs in the testbed (script.blockdev_testbed)";
  auto small = make_testbed_disk({"--size", "256M", "--sector", "4096", "empty"});
  auto linux_disk = make_testbed_disk({"--size", "1G", "linux"});
  ASSERT_TRUE(small && linux_disk);

  // The empty 4096-byte-sector disk, the partitioned disk, and that disk's second partition.
  for (const std::string& path : {*small, *linux_disk, *linux_disk + "p2"}) {
    UniqueFd fd = open_device(path);
    ASSERT_TRUE(fd) << path;
    struct stat st{};
    ASSERT_EQ(fstat(fd.get(), &st), 0);
    EXPECT_EQ(format_maj_min(st.st_rdev), sysfs(path, "dev")) << path;
    EXPECT_EQ(block_size_bytes(fd.get()), std::stoull(blockdev("--getsize64", path))) << path;
    EXPECT_EQ(block_logical_sector_size(fd.get()), std::stoul(blockdev("--getss", path))) << path;
  }
  // A partition answers with its disk's sequence number.
  for (const std::string& path : {*small, *linux_disk}) {
    UniqueFd disk = open_device(path);
    auto seq = block_disk_seq(disk.get());
    ASSERT_TRUE(seq) << path;
    EXPECT_NE(*seq, 0u);
    EXPECT_EQ(std::to_string(*seq), sysfs(path, "diskseq")) << path;
  }
  UniqueFd part = open_device(*linux_disk + "p2");
  // The expected value comes from the whole disk's sysfs entry, not the partition's.
  EXPECT_EQ(block_disk_seq(part.get()), std::stoull(sysfs(*linux_disk, "diskseq")));
  // The empty disk was made with "--sector 4096", so its logical sector size must come back as
  // exactly that.
  EXPECT_EQ(block_logical_sector_size(open_device(*small).get()), 4096u);
}

TEST(TestbedBlockIoctl, ReadOnlyFlagRoundTrip) {
  if (!in_testbed()) GTEST_SKIP() << "runs in the testbed (script.blockdev_testbed)";
  auto disk = make_testbed_disk({"--size", "1G", "linux"});
  ASSERT_TRUE(disk);
  const std::string part = *disk + "p2";
  UniqueFd fd = open_device(part);
  ASSERT_TRUE(fd);
  // The partition must start writable, or the round trip below proves nothing.
  EXPECT_EQ(block_read_only_flag(fd.get()), 0);
  ASSERT_TRUE(block_set_read_only_flag(fd.get(), true));
  EXPECT_EQ(blockdev("--getro", part), "1");
  EXPECT_EQ(block_read_only_flag(fd.get()), 1);
  // The flag is cleared by the outside tool, so the next read shows that block_read_only_flag asks
  // the device each time.
  ASSERT_EQ(run_tool({"/usr/sbin/blockdev", "--setrw", part}).has_value(), true);
  EXPECT_EQ(block_read_only_flag(fd.get()), 0);
  ASSERT_TRUE(block_set_read_only_flag(fd.get(), true));
  ASSERT_TRUE(block_set_read_only_flag(fd.get(), false));
  EXPECT_EQ(blockdev("--getro", part), "0");
}

TEST(BlockIoctl, FailsOnWhatIsNoBlockDevice) {
  UniqueFd fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  EXPECT_FALSE(block_disk_seq(fd.get()));
  EXPECT_FALSE(block_size_bytes(fd.get()));
  EXPECT_FALSE(block_logical_sector_size(fd.get()));
  EXPECT_FALSE(block_read_only_flag(fd.get()));
  EXPECT_FALSE(block_set_read_only_flag(fd.get(), true));
  // An invalid descriptor must fail too.
  EXPECT_FALSE(block_disk_seq(-1));
}

}  // namespace
}  // namespace zox
