/*
 * Exercises the disk checks on inventories and disk entries built in memory, without touching any
 * device. Each table test starts from a listing known to pass. It applies one change through a
 * captureless lambda and compares the verdict, so each case differs from the baseline in one
 * place. The helpers fill every field with fixed values, so only that change can decide the
 * outcome.
 */
#include "installer/storage/disk_checks.h"

#include <gtest/gtest.h>

namespace zox {
namespace {

// Used as the type of every helper partition. The plan in FindPartitionDevice gives the same GUID
// in upper case, and the as-planned case passes, so the type comparison ignores letter case.
constexpr const char* kLinux = "0fc63daf-8483-4772-8e79-3d69d8477de4";
// Serves as the PARTUUID of every helper partition and the PTUUID of every helper disk.
// FindPartitionDevice gives the first partition another PARTUUID, so only the second one can be
// found.
constexpr const char* kUuid = "1b2c3d4e-5f60-4718-9a0b-0c1d2e3f4a5b";

// Start and size are stored exactly as given. FindPartitionDevice passes the start in 512-byte
// units and the size in bytes, as its cases show.
PartitionEntry partition(std::string kname, uint64_t start, uint64_t size) {
  return PartitionEntry{.kname = kname, .path = "/dev/" + kname, .maj_min = "259:3", .size = size, .start = start,
                        .parttype = kLinux, .partuuid = kUuid, .fstype = "ext4", .partlabel = "root"};
}

// A 64 GiB disk of 512-byte sectors whose path follows its kernel name. Tests change log_sec or
// partitions where those matter.
DiskEntry disk(std::string id, std::string kname) {
  return DiskEntry{.id = id, .label = "disk", .path = "/dev/" + kname, .kname = kname, .size = 64ull << 30,
                   .maj_min = "259:0", .disk_seq = 7, .ptuuid = kUuid, .log_sec = 512};
}

TEST(DiskChecks, FindDisk) {
  DiskInventory inventory;
  // sdb has an empty id and sdd repeats sda's id, so these lookups show three rules. The first
  // match in list order wins. An empty id finds nothing even though a disk carries one. Ids
  // compare byte for byte, letter case and trailing spaces included.
  inventory.disks = {disk("serial:A", "sda"), disk("", "sdb"), disk("wwn:0x5", "sdc"), disk("serial:A", "sdd")};
  EXPECT_EQ(find_disk(inventory, "wwn:0x5"), &inventory.disks[2]);
  EXPECT_EQ(find_disk(inventory, "serial:A"), &inventory.disks[0]);
  EXPECT_EQ(find_disk(inventory, ""), nullptr);
  EXPECT_EQ(find_disk(inventory, "serial:a"), nullptr);
  EXPECT_EQ(find_disk(inventory, "serial:A "), nullptr);
}

TEST(DiskChecks, WritePartitionName) {
  EXPECT_EQ(write_partition_name("sda", 2), Result<std::string>("sda2"));
  EXPECT_EQ(write_partition_name("nvme0n1", 2), Result<std::string>("nvme0n1p2"));
  // loop12 ends in a digit, so a "p" separates it from partition 10, giving loop12p10.
  EXPECT_EQ(write_partition_name("loop12", 10), Result<std::string>("loop12p10"));
  EXPECT_EQ(write_partition_name("mmcblk0", 1), Result<std::string>("mmcblk0p1"));
  // 255 bytes plus "1" makes 256 bytes, still allowed. With "10" the name would be 257 bytes, so
  // it fails. A name ending in a letter gets no "p".
  EXPECT_EQ(write_partition_name(std::string(255, 'x'), 1), Result<std::string>(std::string(255, 'x') + "1"));
  EXPECT_EQ(write_partition_name(std::string(255, 'x'), 10), fail(Error::NoSpaceLeft));
}

// The live source and its disk as two inventories list them.
TEST(DiskChecks, InventoryUnchanged) {
  // The live root is partition sdb1 of disk sdb, which is listed second, after an unrelated disk.
  DiskInventory before;
  before.source = {.maj_min = "8:17", .path = "/dev/sdb1", .disk_seq = 4, .ptuuid = kUuid};
  before.source_disks = {"sdb"};
  DiskEntry live = disk("serial:LIVE", "sdb");
  live.partitions = {partition("sdb1", 2048, 8ull << 30)};
  before.disks = {disk("serial:A", "sda"), live};

  struct Case {
    std::string name;
    void (*change)(DiskInventory&);
    bool unchanged;
  };
  // The first four cases show what the check ignores: disks other than the live one, and the
  // display texts (label, reason, partition label) even on the live disk. Every later case changes
  // one thing the check does compare: a source field, the source disk list, or the live disk's
  // presence, size or partitions.
  const Case cases[] = {
      {"the same listing", [](DiskInventory&) {}, true},
      {"another disk changed", [](DiskInventory& i) { i.disks[0].size += 512; }, true},
      {"another disk gone", [](DiskInventory& i) { i.disks.erase(i.disks.begin()); }, true},
      {"only shown texts differ",
       [](DiskInventory& i) {
         i.disks[1].label = "other";
         i.disks[1].reason = "Device is too small";
         i.disks[1].partitions[0].partlabel = "renamed";
       },
       true},
      {"another root device", [](DiskInventory& i) { i.source.maj_min = "8:18"; }, false},
      {"another root path", [](DiskInventory& i) { i.source.path = "/dev/sdb2"; }, false},
      {"another sequence number", [](DiskInventory& i) { i.source.disk_seq = 5; }, false},
      {"another table", [](DiskInventory& i) { i.source.ptuuid = ""; }, false},
      {"another disk below", [](DiskInventory& i) { i.source_disks = {"sda"}; }, false},
      {"a second disk below", [](DiskInventory& i) { i.source_disks.push_back("sda"); }, false},
      {"the live disk gone", [](DiskInventory& i) { i.disks.pop_back(); }, false},
      {"the live disk resized", [](DiskInventory& i) { i.disks[1].size += 512; }, false},
      {"a live partition moved", [](DiskInventory& i) { i.disks[1].partitions[0].start = 4096; }, false},
      {"a live partition added",
       [](DiskInventory& i) { i.disks[1].partitions.push_back(partition("sdb2", 1 << 24, 1 << 20)); }, false},
  };
  // DiskInventory is move-only, so each case copies the fields one by one; choices stay empty on
  // both sides.
  for (const Case& c : cases) {
    DiskInventory after;
    after.source = before.source;
    after.source_disks = before.source_disks;
    after.disks = before.disks;
    c.change(after);
    EXPECT_EQ(inventory_unchanged(before, after), c.unchanged) << c.name;
  }
}

// A planned partition on a disk of 4096-byte sectors: entry 2 (the kernel's
// partition 3) at LBA 65536 for 262144 sectors.
TEST(DiskChecks, FindPartitionDevice) {
  // The plan counts in 4096-byte sectors. It gives its PARTUUID and type in upper case, while the
  // listing uses lower case.
  GptPartition planned{.region = {.start = 65536, .size = 262144, .entry = 2, .is_partition = 1,
                                  .partuuid = partuuid_from("1B2C3D4E-5F60-4718-9A0B-0C1D2E3F4A5B")},
                       .type_guid = "0FC63DAF-8483-4772-8E79-3D69D8477DE4"};
  DiskEntry base = disk("serial:N", "nvme0n1");
  base.log_sec = 4096;
  // The second partition matches the plan. Its start is 65536 × 8 = 524288 units of 512 bytes, and
  // its size is 262144 × 4096 bytes, 1 GiB.
  base.partitions = {partition("nvme0n1p1", 2048, 1 << 20), partition("nvme0n1p3", 65536 * 8, 262144ull * 4096)};
  base.partitions[0].partuuid = "00000000-0000-4000-8000-000000000001";

  struct Case {
    std::string name;
    void (*change)(DiskEntry&);
    Error error;
  };
  // A wrong kernel name or path gives IdentityChanged, not TargetDisappeared, because the
  // partition is still found by its PARTUUID. A start of 2^60 units times 512 is 2^69 bytes, past
  // 64 bits, so it reports Overflow rather than a mismatch.
  const Case cases[] = {
      {"as planned", [](DiskEntry&) {}, Error::None},
      {"PARTUUID not listed", [](DiskEntry& d) { d.partitions[1].partuuid = "00000000-0000-4000-8000-000000000002"; },
       Error::TargetDisappeared},
      {"another kernel name", [](DiskEntry& d) { d.partitions[1].kname = "nvme0n1p4"; }, Error::IdentityChanged},
      {"a name without the p", [](DiskEntry& d) { d.partitions[1].kname = "nvme0n13"; }, Error::IdentityChanged},
      {"another path", [](DiskEntry& d) { d.partitions[1].path = "/dev/mapper/nvme0n1p3"; }, Error::IdentityChanged},
      {"no device number", [](DiskEntry& d) { d.partitions[1].maj_min = ""; }, Error::IdentityChanged},
      {"a device number past 32 bits", [](DiskEntry& d) { d.partitions[1].maj_min = "259:4294967296"; },
       Error::IdentityChanged},
      {"read-only", [](DiskEntry& d) { d.partitions[1].read_only = 1; }, Error::IdentityChanged},
      {"moved by one 512-byte unit", [](DiskEntry& d) { d.partitions[1].start += 1; }, Error::IdentityChanged},
      {"one sector smaller", [](DiskEntry& d) { d.partitions[1].size -= 4096; }, Error::IdentityChanged},
      {"another type", [](DiskEntry& d) { d.partitions[1].parttype = "4f68bce3-e8cd-4db1-96e7-fbcaf984b709"; },
       Error::IdentityChanged},
      {"a start past 64 bits in bytes", [](DiskEntry& d) { d.partitions[1].start = 1ull << 60; }, Error::Overflow},
  };
  // Each case starts from a fresh copy of the baseline disk.
  for (const Case& c : cases) {
    DiskEntry changed = base;
    c.change(changed);
    auto found = find_partition_device(changed, planned, 4096);
    // A success counts as Error::None, so success and each failure compare in one expectation.
    EXPECT_EQ(found ? Error::None : found.error(), c.error) << c.name;
    if (found) {
      // On success the entry returned must equal the listed partition in every field.
      EXPECT_EQ(*found, changed.partitions[1]) << c.name;
    }
  }
  // On a disk named without a final digit the name has no "p".
  DiskEntry sata = base;
  // sda ends in a letter, so its partition 3 is named sda3, with no "p".
  sata.kname = "sda";
  sata.partitions[1].kname = "sda3";
  sata.partitions[1].path = "/dev/sda3";
  EXPECT_TRUE(find_partition_device(sata, planned, 4096));
  // A planned size past 64 bits in bytes.
  GptPartition huge = planned;
  // 2^62 sectors × 4096 bytes is 2^74 bytes, which cannot be held in 64 bits. So the call fails
  // even though the disk otherwise matches.
  huge.region.size = 1ull << 62;
  EXPECT_EQ(find_partition_device(base, huge, 4096), fail(Error::Overflow));
}

}  // namespace
}  // namespace zox
