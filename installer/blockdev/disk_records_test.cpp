/*
 * Table tests for block_device_record_equal and find_device_by_name, built on one fixed disk with
 * two partitions. Each table row changes one field of a fresh copy and states whether the copy
 * must still count as the same disk. Each row is checked in both argument orders, so the
 * comparison must give the same answer either way. The look-up test puts two disks with one kernel
 * name behind a third and expects the first match and only exact names to be found.
 */
#include "installer/blockdev/disk_records.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace zox {
namespace {

// maj_min is derived from start: 2048 % 7 is 4, giving "259:4"; 1050624 % 7 is 1, giving "259:1".
// Every other field is the same for every partition made here.
PartitionEntry partition(const std::string& kname, uint64_t start) {
  return {.kname = kname,
          .path = "/dev/" + kname,
          .maj_min = "259:" + std::to_string(start % 7),
          .size = 1ull << 30,
          .start = start,
          .parttype = "4f68bce3-e8cd-4db1-96e7-fbcaf984b709",
          .partuuid = "6c3a1a8e-2d1f-4e0b-9f39-1c8b2f7a0d11",
          .fstype = "ext4",
          .fsver = "1.0",
          .uuid = "0b5c8d2e-11aa-4f3c-8e21-77f0c1d2e3f4",
          .label = "root",
          .partlabel = "Linux root",
          .read_only = 0};
}

// Returns a new, equal value on every call, so each table row starts from an untouched disk and
// the comparison in the loop is made against a second fresh copy.
DiskEntry disk() {
  return {.id = "wwn:0x5000c500a1b2c3d4",
          .label = "Samsung SSD - 465 GiB - /dev/nvme0n1",
          .path = "/dev/nvme0n1",
          .kname = "nvme0n1",
          .size = 500107862016,
          .maj_min = "259:0",
          .disk_seq = 9,
          .ptuuid = "9b1f0c3e-5a6d-4c2b-8e7f-0a1b2c3d4e5f",
          .log_sec = 512,
          .partitions = {partition("nvme0n1p1", 2048), partition("nvme0n1p2", 1050624)},
          .reason = std::nullopt,
          .eligible = 1,
          .gpt_ready = 1};
}

// One row: a label for failure messages, the change made to a copy, and whether the copy must
// still compare equal.
struct EqualCase {
  const char* name;
  std::function<void(DiskEntry&)> change;
  bool equal;
};

// The rows marked true touch only display fields. "259:00" names the same numbers as "259:0" yet
// must differ, because texts are compared byte for byte; the letter-case rows show the same for
// UUIDs.
TEST(BlockDeviceRecordEqual, Table) {
  const EqualCase cases[] = {
      {"unchanged", [](DiskEntry&) {}, true},
      {"display label", [](DiskEntry& d) { d.label = "other"; }, true},
      {"reason", [](DiskEntry& d) { d.reason = "Device is too small"; }, true},
      {"eligibility", [](DiskEntry& d) { d.eligible = 0; }, true},
      {"gpt readiness", [](DiskEntry& d) { d.gpt_ready = 0; }, true},
      {"a partition name", [](DiskEntry& d) { d.partitions[1].partlabel = "renamed"; }, true},
      {"a partition's read-only flag", [](DiskEntry& d) { d.partitions[0].read_only = 1; }, true},
      {"id", [](DiskEntry& d) { d.id = "serial:S4EWNX0R"; }, false},
      {"path", [](DiskEntry& d) { d.path = "/dev/nvme1n1"; }, false},
      {"kname", [](DiskEntry& d) { d.kname = "nvme1n1"; }, false},
      {"size", [](DiskEntry& d) { d.size += 512; }, false},
      {"maj:min", [](DiskEntry& d) { d.maj_min = "259:00"; }, false},
      {"disk-seq", [](DiskEntry& d) { d.disk_seq = 10; }, false},
      {"PTUUID letter case", [](DiskEntry& d) { d.ptuuid = "9B1F0C3E-5A6D-4C2B-8E7F-0A1B2C3D4E5F"; }, false},
      {"sector size", [](DiskEntry& d) { d.log_sec = 4096; }, false},
      {"one partition fewer", [](DiskEntry& d) { d.partitions.pop_back(); }, false},
      {"one partition more", [](DiskEntry& d) { d.partitions.push_back(partition("nvme0n1p3", 9000000)); }, false},
      {"partitions in another order",
       [](DiskEntry& d) { std::swap(d.partitions[0], d.partitions[1]); }, false},
      {"partition kname", [](DiskEntry& d) { d.partitions[1].kname = "nvme0n1p9"; }, false},
      {"partition path", [](DiskEntry& d) { d.partitions[1].path = "/dev/nvme0n1p9"; }, false},
      {"partition maj:min", [](DiskEntry& d) { d.partitions[1].maj_min = "259:9"; }, false},
      {"partition size", [](DiskEntry& d) { d.partitions[1].size -= 1; }, false},
      {"start sector", [](DiskEntry& d) { d.partitions[1].start += 8; }, false},
      {"PARTTYPE letter case",
       [](DiskEntry& d) { d.partitions[1].parttype = "4F68BCE3-E8CD-4DB1-96E7-FBCAF984B709"; }, false},
      {"PARTUUID", [](DiskEntry& d) { d.partitions[1].partuuid[0] = '7'; }, false},
      {"FSTYPE", [](DiskEntry& d) { d.partitions[1].fstype = "crypto_LUKS"; }, false},
      {"FSVER", [](DiskEntry& d) { d.partitions[1].fsver = "2"; }, false},
      {"UUID", [](DiskEntry& d) { d.partitions[1].uuid.clear(); }, false},
      {"LABEL", [](DiskEntry& d) { d.partitions[1].label = "ZOXLOGS"; }, false},
  };
  // Checking both orders catches a comparison that looks at only one side's fields.
  for (const EqualCase& c : cases) {
    DiskEntry changed = disk();
    c.change(changed);
    EXPECT_EQ(block_device_record_equal(disk(), changed), c.equal) << c.name;
    EXPECT_EQ(block_device_record_equal(changed, disk()), c.equal) << c.name << " (reversed)";
  }
}

// Both nvme0n1 copies are identical except for the label, so the label shows which of the two was
// returned.
TEST(FindDeviceByName, ExactNameFirstMatch) {
  DiskEntry first = disk();
  DiskEntry second = disk();
  second.label = "the second nvme0n1";
  DiskEntry sda = disk();
  sda.kname = "sda";
  sda.path = "/dev/sda";
  // sda comes first, so the search must skip a non-matching disk before it finds the first
  // nvme0n1.
  const std::vector<DiskEntry> disks = {sda, first, second};

  auto found = find_device_by_name(disks, "nvme0n1");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->label, first.label);
  EXPECT_EQ(found->partitions, first.partitions);
  EXPECT_EQ(find_device_by_name(disks, "sda")->path, "/dev/sda");

  // Near misses that must not match: a different letter case, a longer name, a prefix, a trailing
  // blank and the empty name.
  for (const char* absent : {"SDA", "sda1", "sd", "nvme0n1 ", ""}) {
    EXPECT_FALSE(find_device_by_name(disks, absent).has_value()) << absent;
  }
  // An empty listing gives nullopt.
  EXPECT_FALSE(find_device_by_name({}, "sda").has_value());
}

}  // namespace
}  // namespace zox
