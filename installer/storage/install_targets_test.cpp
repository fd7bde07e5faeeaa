/*
 * Tests collect_install_targets against disk images written from sfdisk-style scripts, and once
 * against a loop device with 4096-byte sectors. image_disk writes an image, reads its GPT back and
 * lists the partitions as lsblk would, so PARTUUIDs match the table unless a test changes them.
 * The tests check row order, titles, details and regions, the reason each rule gives and which
 * rule wins when several apply. They also cover the free-entry limits of small tables, disks whose
 * table cannot be read, and start values whose byte count overflows.
 */
#include "installer/storage/install_targets.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "installer/storage/gpt_reader.h"
#include "tests/fakes/loop_device.h"

namespace zox {
namespace {

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kMinimum = 4 * kMiB;  // small images stand for big disks
// These are the EFI System partition type and a Linux root partition type, as used in the scripts.
constexpr const char* kEsp = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
constexpr const char* kRoot = "4F68BCE3-E8CD-4DB1-96E7-FBCAF984B709";

using Reason = std::optional<std::string_view>;

// A GPT-ready disk over an image, its partitions as lsblk would list them
// (from the table itself).
DiskEntry image_disk(const std::string& image, const std::string& script, uint64_t bytes = 64 * kMiB) {
  EXPECT_TRUE(make_disk_image(image, bytes, script));
  DiskEntry disk{.id = "serial:IMG", .label = "disk", .path = image, .kname = "img", .size = bytes,
                 .ptuuid = "9a6b7c1e-1f2a-4b3c-8d4e-5f6a7b8c9d0e", .log_sec = 512, .eligible = 1, .gpt_ready = 1};
  GptHandle handle;
  // An image whose GPT cannot be opened comes back with no partitions, and callers add their own.
  if (!open_gpt_readonly(handle, image)) return disk;
  auto layout = read_gpt_layout(handle);
  EXPECT_TRUE(layout);
  for (const GptPartition& p : layout->partitions) {
    // Table entries count from 0, device names from 1.
    std::string number = std::to_string(p.region.entry + 1);
    // As lsblk reports them, sizes are in bytes and starts in 512-byte units; log_sec is 512, so
    // the table's LBA serves as the start unchanged.
    disk.partitions.push_back(PartitionEntry{
        .kname = "img" + number, .path = "/dev/img" + number, .maj_min = "7:" + number,
        .size = p.region.size * 512, .start = p.region.start, .parttype = p.type_guid,
        .partuuid = std::string(p.region.partuuid_text()), .fstype = "ext4", .partlabel = p.name});
  }
  return disk;
}

DiskInventory inventory_of(std::vector<DiskEntry> disks) {
  DiskInventory inventory;
  inventory.disks = std::move(disks);
  return inventory;
}

TEST(InstallTargets, PartitionsAndGapsOfAGptDisk) {
  TestDir dir;
  // EFI sits at 40960, three 8 MiB partitions follow back to back (57344, 73728, 90112), then 2
  // MiB at 106496. That leaves gaps from 2048 to 40959 and from 110592 on.
  std::string script = std::string("label: gpt\n") + "start=40960,size=8M,type=" + kEsp + ",name=EFI\n" +
                       "size=8M,type=L,name=data\n" + "size=8M,type=L,attrs=LegacyBIOSBootable\n" +
                       "size=8M,type=" + kRoot + ",attrs=\"GUID:63\"\n" + "start=106496,size=2M,type=L\n";
  DiskInventory inventory = inventory_of({image_disk(dir / "disk.img", script)});
  ASSERT_EQ(inventory.disks[0].partitions.size(), 5u);
  // The escape byte in this label must reach the detail as '?'.
  inventory.disks[0].partitions[1].label = "Data\x1b[2J";
  auto list = collect_install_targets(inventory, kMinimum);
  ASSERT_TRUE(list) << error_name(list.error());
  std::vector<std::pair<std::string, Reason>> rows;
  for (const InstallTarget& t : list->targets) {
    EXPECT_EQ(t.disk_id, "serial:IMG");
    rows.emplace_back(std::string(t.title), t.reason);
  }
  // Rows are sorted by start. The 38912-sector gap at LBA 2048 is 19922944 bytes, 19 MiB. The ESP
  // and the legacy-BIOS-bootable partition are protected, but the one with GUID attribute 63 is
  // not. The 2 MiB partition is under the 4 MiB minimum. The trailing gap ends before the disk's
  // last 10 MiB are used up, so its truncated size reads 9.
  const std::vector<std::pair<std::string, Reason>> expected = {
      {"Unallocated  19 MiB  at LBA 2048", Reason()},
      {"/dev/img1  8 MiB  ext4", kReasonReservedType},
      {"/dev/img2  8 MiB  ext4", Reason()},
      {"/dev/img3  8 MiB  ext4", kReasonProtectedAttributes},
      {"/dev/img4  8 MiB  ext4", Reason()},
      {"/dev/img5  2 MiB  ext4", "Needs at least 16 GiB total"},
      {"Unallocated  9 MiB  at LBA 110592", Reason()},
  };
  EXPECT_EQ(rows, expected);
  // Index 2 is the data partition, after the leading gap and the ESP.
  const InstallTarget& data = list->targets[2];
  // sfdisk's type=L is stored as the Linux filesystem data GUID shown here.
  EXPECT_EQ(data.detail, "PARTLABEL: data\nFS label: Data?[2J\nType: 0FC63DAF-8483-4772-8E79-3D69D8477DE4");
  EXPECT_EQ(data.region.is_partition, 1);
  EXPECT_EQ(data.region.entry, 1u);
  // The partition is matched by PARTUUID, so its region comes from the table: entry 1, and 8 MiB
  // is 16384 sectors.
  EXPECT_EQ(data.region.start, 57344u);
  EXPECT_EQ(data.region.size, 16384u);
  EXPECT_EQ(data.region.partuuid_text(), inventory.disks[0].partitions[1].partuuid);
  const InstallTarget& gap = list->targets[0];
  // Gap rows all share the fixed kGapDetail text instead of a built one.
  EXPECT_EQ(gap.detail, kGapDetail);
  EXPECT_EQ(gap.region.is_partition, 0);
  EXPECT_EQ(gap.region.start, 2048u);
  EXPECT_EQ(gap.region.size, 38912u);
}

// Each rule overrides the ones before it; the minimum size only applies when
// nothing else was found.
TEST(InstallTargets, PartitionReasonPrecedence) {
  struct Case {
    std::string name;
    void (*change)(PartitionEntry&);
    Reason reason;
  };
  // Each case changes a copy of the disk's single 16 MiB partition and names the reason that must
  // win.
  const Case cases[] = {
      {"an eligible partition", [](PartitionEntry&) {}, Reason()},
      {"read-only", [](PartitionEntry& p) { p.read_only = 1; }, "Read-only partition"},
      {"swap", [](PartitionEntry& p) { p.fstype = "swap"; }, "Swap or unsupported storage container"},
      {"an LVM member that is read-only",
       [](PartitionEntry& p) { p.fstype = "LVM2_member"; p.read_only = 1; }, "Swap or unsupported storage container"},
      {"the support partition, read-only and a container",
       [](PartitionEntry& p) { p.label = "ZOXLOGS"; p.read_only = 1; p.fstype = "swap"; },
       "Installer support partition"},
      {"a label almost the support partition's", [](PartitionEntry& p) { p.label = "zoxlogs"; }, Reason()},
      {"not in the table", [](PartitionEntry& p) { p.partuuid = "00000000-0000-0000-0000-000000000000"; },
       "Partition identity unavailable"},
      {"not in the table but read-only",
       [](PartitionEntry& p) { p.partuuid = ""; p.read_only = 1; }, "Read-only partition"},
      {"a PARTUUID in upper case",
       [](PartitionEntry& p) {
         // Upper-casing the PARTUUID must still match, since the comparison ignores ASCII case.
         for (char& c : p.partuuid) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       Reason()},
  };
  TestDir dir;
  DiskEntry disk = image_disk(dir / "disk.img", "label: gpt\nsize=16M,type=L\n");
  for (const Case& c : cases) {
    // Each case starts from the unchanged disk.
    DiskEntry changed = disk;
    c.change(changed.partitions[0]);
    DiskInventory inventory = inventory_of({changed});
    auto list = collect_install_targets(inventory, kMinimum);
    ASSERT_TRUE(list);
    ASSERT_FALSE(list->targets.empty());
    // The partition starts at LBA 2048 whether its region comes from the table or from lsblk's
    // start; the other row is a gap.
    const InstallTarget& target = list->targets[0].region.start == 2048 ? list->targets[0] : list->targets[1];
    EXPECT_EQ(target.reason, c.reason) << c.name;
  }
  // The minimum decides only when nothing else was found: exactly the size
  // passes, one byte more is needed to fail.
  DiskInventory inventory = inventory_of({disk});
  // The partition is exactly 16 MiB, and the size check is a strict less-than.
  EXPECT_EQ(collect_install_targets(inventory, 16 * kMiB)->targets[0].reason, Reason());
  EXPECT_EQ(collect_install_targets(inventory, 16 * kMiB + 1)->targets[0].reason, "Needs at least 16 GiB total");
}

TEST(InstallTargets, FourEntryTables) {
  TestDir dir;
  // Every entry used: the Linux partition cannot be replaced, the gap not used.
  DiskInventory full = inventory_of({image_disk(
      dir / "full.img",
      "label: gpt\ntable-length: 4\nsize=20M,type=L\nsize=1M,type=L\nsize=1M,type=L\nsize=1M,type=L\n")});
  // All four entries are in use, so no entry is free.
  auto full_list = collect_install_targets(full, kMinimum);
  ASSERT_TRUE(full_list);
  // The 20 MiB partition sorts first and the trailing gap last.
  EXPECT_EQ(full_list->targets.front().reason, "Needs one additional free GPT entry");
  EXPECT_EQ(full_list->targets.back().reason, "Needs two free GPT entries");
  // One entry free: the partition may be replaced, the gap still needs two.
  DiskInventory one_free = inventory_of({image_disk(
      dir / "one.img", "label: gpt\ntable-length: 4\nsize=20M,type=L\nsize=1M,type=L\nsize=1M,type=L\n")});
  auto one_list = collect_install_targets(one_free, kMinimum);
  ASSERT_TRUE(one_list);
  EXPECT_EQ(one_list->targets.front().reason, Reason());
  EXPECT_EQ(one_list->targets.back().reason, "Needs two free GPT entries");
  EXPECT_EQ(one_list->targets.back().region.is_partition, 0);
}

TEST(InstallTargets, DisksWithoutAUsableTable) {
  TestDir dir;
  // A dos table is not GPT, and gpt_ready is cleared as well, so the partition added by hand gets
  // the generic reason.
  DiskEntry mbr = image_disk(dir / "mbr.img", "label: dos\nsize=20M,type=83\n");
  mbr.gpt_ready = 0;
  mbr.partitions.push_back(PartitionEntry{.kname = "img1", .path = "/dev/img1", .size = 20 * kMiB, .start = 2048,
                                          .parttype = "0x83", .partuuid = "1234abcd-01", .fstype = "ext4"});
  // A copy with its own reason shows that the disk's reason reaches its partitions.
  DiskEntry busy = mbr;
  busy.id = "serial:BUSY";
  busy.reason = "Mounted filesystem or active swap";
  DiskEntry grown = image_disk(dir / "grown.img", "label: gpt\nsize=20M,type=L\n", 32 * kMiB);
  // Growing the 32 MiB image to 48 MiB leaves the backup GPT short of the disk's end, and opening
  // then reports PendingGptRepair.
  ASSERT_EQ(truncate((dir / "grown.img").c_str(), 48 * kMiB), 0);
  DiskEntry broken = grown;
  // The same entry with a path that does not exist makes opening fail with FdiskFailed.
  broken.path = dir / "missing.img";
  DiskInventory inventory = inventory_of({mbr, busy, grown, broken});
  auto list = collect_install_targets(inventory, kMinimum);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->targets.size(), 4u);  // one partition each, no gaps
  EXPECT_EQ(list->targets[0].reason, "Requires idle, writable GPT storage");
  EXPECT_EQ(list->targets[0].region.start, 2048u);
  EXPECT_EQ(list->targets[0].region.size, 20 * kMiB / 512);
  // With no table, the region comes from lsblk: start 2048 × 512 / 512 = 2048 and size 20 MiB /
  // 512 = 40960, with is_partition left at 0.
  EXPECT_EQ(list->targets[0].region.is_partition, 0);
  EXPECT_EQ(list->targets[1].reason, "Mounted filesystem or active swap");
  EXPECT_EQ(list->targets[1].disk_id, "serial:BUSY");
  EXPECT_EQ(list->targets[2].reason, "PendingGptRepair");
  EXPECT_EQ(list->targets[3].reason, "FdiskFailed");
}

// A listing no real disk gives: a partition starting past 64 bits of bytes.
TEST(InstallTargets, ImpossibleStartIsOverflow) {
  DiskEntry disk{.id = "serial:ODD", .path = "/dev/odd", .log_sec = 512};
  // 2^60 × 512 = 2^69 bytes passes 64 bits. No table entry can match, so the start goes through
  // the byte conversion and the whole call fails.
  disk.partitions.push_back(PartitionEntry{.path = "/dev/odd1", .size = kMiB, .start = 1ull << 60});
  DiskInventory inventory = inventory_of({disk});
  auto list = collect_install_targets(inventory, kMinimum);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), Error::Overflow);
}

TEST(InstallTargets, FourKibSectorsCountInSectors) {
  TestDir dir;
  ASSERT_TRUE(make_disk_image(dir / "disk.img", 64 * kMiB, ""));
  // A loop device gives real 4096-byte logical sectors; without one, the test is skipped.
  auto loop = TestLoopDevice::attach(dir / "disk.img", {.sector_size = 4096});
  if (!loop) GTEST_SKIP() << "no loop devices here";
  // On this device sfdisk counts in 4096-byte sectors: start 2048, and 8 MiB is 2048 sectors.
  ASSERT_TRUE(run_tool({"/usr/sbin/sfdisk", "--quiet", "--no-reread", "--no-tell-kernel", loop->path()},
                       "label: gpt\nstart=2048,size=8M,type=L\n"));
  DiskEntry disk{.id = "serial:LOOP", .path = loop->path(), .log_sec = 4096, .eligible = 1, .gpt_ready = 1};
  GptHandle handle;
  ASSERT_TRUE(open_gpt_readonly(handle, loop->path()));
  const GptPartition p = read_gpt_layout(handle)->partitions.at(0);
  // Releases this handle's context before collect_install_targets opens the device itself.
  handle.context.reset();
  disk.partitions.push_back(PartitionEntry{.path = loop->path() + "p1", .size = 8 * kMiB,
                                           .start = p.region.start * 8, .parttype = p.type_guid,
                                           .partuuid = std::string(p.region.partuuid_text())});
  DiskInventory inventory = inventory_of({disk});
  auto list = collect_install_targets(inventory, kMinimum);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->targets.size(), 3u);  // gaps before and after the partition
  EXPECT_EQ(list->targets[0].region.is_partition, 0);
  // Start and size are in 4096-byte sectors, not 512-byte ones.
  EXPECT_EQ(list->targets[1].region.start, 2048u);
  EXPECT_EQ(list->targets[1].region.size, 2048u);
  EXPECT_EQ(list->targets[1].region.is_partition, 1);
  // The trailing gap begins right after the partition's sectors 2048 to 4095. Its bytes are
  // counted with 4096-byte sectors and truncated to 47 MiB.
  EXPECT_EQ(list->targets[2].title, "Unallocated  47 MiB  at LBA 4096");
}

}  // namespace
}  // namespace zox
