/*
 * Checks sysfs_leaf_devices against miniature sysfs trees built in temporary directories. A table
 * covers partitions, whole disks, stacked mappings, loop devices and malformed links or "dev"
 * files. Further tests cover the depth limit, a mapping over two disks called through a
 * SysfsWalker, a malformed start and, where loop devices are available, agreement with lsblk on
 * real partitions. Each case builds its own fixture, so no tree is shared between cases.
 */
#include "installer/blockdev/sysfs_walker.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "tests/fakes/loop_device.h"

namespace zox {
namespace {

namespace fs = std::filesystem;

// A sysfs tree in miniature: device links under dev/block, "slaves"
// directories in the device directories and "dev" files under class/block.
class SysfsFixture {
 public:
  // A block device: its number, where its link points below devices/, and
  // whether it is a partition.
  void device(const std::string& maj_min, const std::string& name, const std::string& device_path,
              bool partition = false) {
    // The link target is relative to dev/block, so "../../devices/..." resolves inside the fixture
    // root.
    fs::create_directories(dir_ / ("devices/" + device_path));
    fs::create_directories(dir_ / "dev/block");
    fs::create_symlink("../../devices/" + device_path, dir_ / ("dev/block/" + maj_min));
    fs::create_directories(dir_ / ("class/block/" + name));
    // The number is followed by a newline, which the walker trims.
    std::ofstream(dir_ / ("class/block/" + name + "/dev")) << maj_min << "\n";
    // The walker needs only this file to exist to treat the device as a partition.
    if (partition) std::ofstream(dir_ / ("devices/" + device_path + "/partition")) << "1\n";
  }
  // Makes `lower` (by name) a slave of the device at `device_path`.
  void stack(const std::string& device_path, const std::string& lower) {
    // A plain directory is enough because the walk reads only the entry's name and looks the slave
    // up under class/block.
    fs::create_directories(dir_ / ("devices/" + device_path + "/slaves/" + lower));
  }
  void empty_slaves(const std::string& device_path) {
    fs::create_directories(dir_ / ("devices/" + device_path + "/slaves"));
  }
  void write(const std::string& relative, const std::string& content) {
    fs::create_directories((dir_ / relative).parent_path());
    std::ofstream(dir_ / relative) << content;
  }
  // Takes any target, for links that name no disk.
  void link(const std::string& maj_min, const std::string& target) {
    fs::create_directories(dir_ / "dev/block");
    fs::create_symlink(target, dir_ / ("dev/block/" + maj_min));
  }
  SysfsContext context() const { return {.root = dir_.path()}; }

 private:
  // Wraps the temporary directory so that fixture paths can be joined with "/".
  struct Root {
    TestDir dir;
    std::string path() const { return dir.path(); }
    fs::path operator/(const std::string& relative) const { return fs::path(dir.path()) / relative; }
  } dir_;
};

// Ends in "block/", so the disk name follows a "block" component.
constexpr const char* kSata = "pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0/block/";
// Has no "block" component, so NVMe devices exercise the "partition" file fallback.
constexpr const char* kNvme = "pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/";

void sata_disk(SysfsFixture& sys) {
  sys.device("8:0", "sda", std::string(kSata) + "sda");
  sys.device("8:1", "sda1", std::string(kSata) + "sda/sda1", true);
  sys.device("8:2", "sda2", std::string(kSata) + "sda/sda2", true);
  sys.device("8:16", "sdb", std::string(kSata) + "sdb");
  sys.device("8:17", "sdb1", std::string(kSata) + "sdb/sdb1", true);
}

void nvme_disk(SysfsFixture& sys) {
  sys.device("259:0", "nvme0n1", std::string(kNvme) + "nvme0n1");
  sys.device("259:2", "nvme0n1p2", std::string(kNvme) + "nvme0n1/nvme0n1p2", true);
}

struct WalkCase {
  std::string name;
  void (*build)(SysfsFixture&);
  std::string start;
  Result<std::vector<std::string>> expected;
};

TEST(SysfsWalk, Table) {
  using Names = std::vector<std::string>;
  const WalkCase cases[] = {
      {"a partition", sata_disk, "8:1", Names{"sda"}},
      {"a whole disk", sata_disk, "8:0", Names{"sda"}},
      {"dm-crypt over an nvme partition",
       [](SysfsFixture& s) {
         nvme_disk(s);
         s.device("254:0", "dm-0", "virtual/block/dm-0");
         // The partition's link has no "block" component but has a "partition" file, so its parent
         // directory "nvme0n1" is the disk.
         s.stack("virtual/block/dm-0", "nvme0n1p2");
       },
       "254:0", Names{"nvme0n1"}},
      {"nvme namespace without partition", nvme_disk, "259:0", Names{"nvme0n1"}},
      {"nvme partition", nvme_disk, "259:2", Names{"nvme0n1"}},
      {"a link naming its disk after block",
       [](SysfsFixture& s) { s.device("259:5", "nvme1n1p2", "virtual/block/nvme1n1/nvme1n1p2", true); }, "259:5",
       Names{"nvme1n1"}},
      {"one mapping over two partitions of one disk",
       [](SysfsFixture& s) {
         sata_disk(s);
         s.device("254:1", "dm-1", "virtual/block/dm-1");
         s.stack("virtual/block/dm-1", "sda1");
         s.stack("virtual/block/dm-1", "sda2");
       },
       "254:1", Names{"sda"}},
      {"an empty slaves directory",
       [](SysfsFixture& s) {
         s.device("254:0", "dm-0", "virtual/block/dm-0");
         // dm-0 becomes a leaf itself, and its link gives the component after "block", "dm-0".
         s.empty_slaves("virtual/block/dm-0");
       },
       "254:0", Names{"dm-0"}},
      {"a loop device", [](SysfsFixture& s) { s.device("7:0", "loop0", "virtual/block/loop0"); }, "7:0",
       Names{"loop0"}},
      {"no device", [](SysfsFixture&) {}, "8:0", fail(Error::FileNotFound)},
      {"a link without block and without a name",
       [](SysfsFixture& s) { s.link("8:0", "/"); }, "8:0", fail(Error::InvalidSysfsAncestry)},
      {"nothing after block", [](SysfsFixture& s) { s.link("8:0", "../../devices/block"); }, "8:0",
       fail(Error::InvalidSysfsAncestry)},
      {"an empty component after block", [](SysfsFixture& s) { s.link("8:0", "../../devices/block//sda"); },
       "8:0", fail(Error::InvalidSysfsAncestry)},
      {"a dev file past 64 bytes",
       [](SysfsFixture& s) {
         sata_disk(s);
         s.device("254:0", "dm-0", "virtual/block/dm-0");
         s.stack("virtual/block/dm-0", "sda1");
         // 60 spaces plus "8:1\n\n" is 65 bytes, one past the limit.
         s.write("class/block/sda1/dev", std::string(60, ' ') + "8:1\n\n");
       },
       "254:0", fail(Error::StreamTooLong)},
      {"a dev file of 64 bytes",
       [](SysfsFixture& s) {
         sata_disk(s);
         s.device("254:0", "dm-0", "virtual/block/dm-0");
         s.stack("virtual/block/dm-0", "sda1");
         // 60 spaces plus "8:1\n" is exactly 64 bytes, which is accepted and trimmed to "8:1".
         s.write("class/block/sda1/dev", std::string(60, ' ') + "8:1\n");
       },
       "254:0", Names{"sda"}},
      {"a dev file that is no device number",
       [](SysfsFixture& s) {
         s.device("254:0", "dm-0", "virtual/block/dm-0");
         s.stack("virtual/block/dm-0", "x");
         // The trimmed text is not a device number, so it is refused before it is joined into a
         // path.
         s.write("class/block/x/dev", "../../../etc\n");
       },
       "254:0", fail(Error::InvalidSysfsAncestry)},
      {"a slave without a dev file",
       [](SysfsFixture& s) {
         s.device("254:0", "dm-0", "virtual/block/dm-0");
         // With no class/block/gone/dev, the open fails with ENOENT, reported as FileNotFound.
         s.stack("virtual/block/dm-0", "gone");
       },
       "254:0", fail(Error::FileNotFound)},
  };
  // A fresh fixture per case keeps one case's tree out of the next.
  for (const WalkCase& c : cases) {
    SysfsFixture sys;
    c.build(sys);
    EXPECT_EQ(sysfs_leaf_devices(sys.context(), c.start), c.expected) << c.name;
  }
}

// A chain of mappings, each stacked on the next, down to sda1.
void chain(SysfsFixture& sys, int mappings) {
  sata_disk(sys);
  std::string lower = "sda1";
  // Built from the bottom, dm-(mappings-1) over sda1 up to dm-0, so the walk starts at 254:0 and
  // reaches sda1 at depth `mappings`.
  for (int i = mappings - 1; i >= 0; --i) {
    std::string name = "dm-" + std::to_string(i);
    sys.device("254:" + std::to_string(i), name, "virtual/block/" + name);
    sys.stack("virtual/block/" + name, lower);
    lower = name;
  }
}

TEST(SysfsWalk, DepthLimit) {
  // The walk visits depths 0 to 15: fifteen mappings over a partition reach
  // the partition at depth 15; sixteen would need depth 16.
  SysfsFixture deep_enough;
  chain(deep_enough, 15);
  EXPECT_EQ(sysfs_leaf_devices(deep_enough.context(), "254:0"), (std::vector<std::string>{"sda"}));
  SysfsFixture too_deep;
  chain(too_deep, 16);
  EXPECT_EQ(sysfs_leaf_devices(too_deep.context(), "254:0"), fail(Error::SysfsAncestryTooDeep));
}

TEST(SysfsWalk, MappingOverTwoDisksNamesEachOnce) {
  SysfsFixture sys;
  sata_disk(sys);
  sys.device("254:0", "dm-0", "virtual/block/dm-0");
  sys.stack("virtual/block/dm-0", "sda1");
  sys.stack("virtual/block/dm-0", "sdb1");
  sys.stack("virtual/block/dm-0", "sda2");
  SysfsContext context = sys.context();
  // The walker keeps only a pointer to the context, so the context is a named local that outlives
  // it.
  SysfsWalker walker = make_sysfs_walker(context);
  auto names = walker("254:0");
  ASSERT_TRUE(names);
  // The first-reach order follows readdir, which is not fixed, so the names are sorted.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"sda", "sdb"}));
}

TEST(SysfsWalk, RefusesAMalformedStart) {
  SysfsFixture sys;
  sata_disk(sys);
  EXPECT_EQ(sysfs_leaf_devices(sys.context(), "../8:1"), fail(Error::InvalidSysfsAncestry));
}

// On this machine's /sys, the disk of each partition of a loop device is the
// one lsblk names as its parent.
TEST(SysfsWalk, RealLoopPartitionsAgreeWithLsblk) {
  TestDir dir;
  std::string image = dir / "disk.img";
  // A 64 MiB image with two 16 MiB partitions.
  ASSERT_TRUE(make_disk_image(image, 64 << 20, "label: gpt\n,16M\n,16M\n"));
  auto loop = TestLoopDevice::attach(image, {.partitions = true});
  // Skipped where no loop device can be attached.
  if (!loop) GTEST_SKIP() << "no loop devices here";
  SysfsContext context;
  for (int part = 1; part <= 2; ++part) {
    std::string name = loop->name() + "p" + std::to_string(part);
    std::ifstream dev_file("/sys/class/block/" + name + "/dev");
    std::string maj_min;
    // Reads the "MAJ:MIN" up to the newline.
    dev_file >> maj_min;
    ASSERT_FALSE(maj_min.empty()) << name;
    auto parent = run_tool({"/usr/bin/lsblk", "-no", "PKNAME", "/dev/" + name});
    ASSERT_TRUE(parent);
    while (!parent->empty() && parent->back() == '\n') parent->pop_back();
    EXPECT_EQ(sysfs_leaf_devices(context, maj_min), (std::vector<std::string>{*parent})) << name;
    // The named parent must also be the loop device itself.
    EXPECT_EQ(*parent, loop->name());
  }
}

}  // namespace
}  // namespace zox
