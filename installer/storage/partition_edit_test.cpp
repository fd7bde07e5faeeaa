/*
 * Tests apply_partition_edit on sparse disk images laid out like a Windows disk, and on a loop
 * device with 4096-byte sectors. Every partition gets marker data at its start and end.
 * Hole-skipping digests then prove two things: a read-only apply leaves the image byte for byte
 * unchanged, and after a real write through a writable descriptor every kept partition's contents
 * are unchanged. sfdisk checks the written tables independently, and further cases cover entries
 * taken after the review, rows outside the area and an invalid type.
 */
#include "installer/storage/partition_edit.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/unique_fd.h"
#include "installer/model/sha256.h"
#include "installer/storage/gpt_reader.h"
#include "tests/fakes/loop_device.h"

namespace zox {
namespace {

using Json = nlohmann::json;
// Sizes are in bytes; kSector is the sector size of the images made by SetUp.
constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kSector = 512;
constexpr std::string_view kEspType = "c12a7328-f81f-11d2-ba4b-00a0c93ec93b";
constexpr std::string_view kRootType = "4f68bce3-e8cd-4db1-96e7-fbcaf984b709";
// The attribute bit the plan sets on the root; sfdisk shows it as "GUID:63".
constexpr uint64_t kAutoMountBit = uint64_t{1} << 63;

// A disk as Windows leaves it: ESP, reserved partition, basic data, and
// room behind them.
constexpr std::string_view kWindowsLike =
    "label: gpt\n"
    "size=100MiB,type=U,name=\"EFI system partition\"\n"
    "size=16MiB,type=E3C9E316-0B5C-4DB8-817D-F92DF00215AE,name=\"Microsoft reserved partition\"\n"
    "size=1100MiB,type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7,name=\"Basic data partition\"\n";

// A digest of a byte range that does not depend on how the file is stored:
// every 64 KiB block that is not all zeros, with its offset. Holes are
// skipped without reading, so gigabyte images of mostly nothing hash fast.
std::string digest_of_range(const std::string& path, uint64_t offset, uint64_t bytes) {
  // Offsets are hashed relative to the range start, with a ":" separator, so the same content at
  // the same place inside two partitions or files gives the same digest.
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(fd);
  Sha256Hasher hasher = *Sha256Hasher::create();
  constexpr uint64_t kBlock = 64 * 1024;
  std::string block(kBlock, '\0');
  const uint64_t end = offset + bytes;
  uint64_t at = offset;
  while (at < end) {
    off_t data = lseek(fd.get(), static_cast<off_t>(at), SEEK_DATA);
    // lseek fails once no data follows, and data found past the range ends the walk; either way
    // the remaining blocks are holes or outside the range.
    if (data < 0 || static_cast<uint64_t>(data) >= end) break;
    // Data positions are rounded down to the absolute 64 KiB grid and clamped to the range start,
    // so blocks are cut the same way in every file, whatever extents the filesystem reports.
    at = static_cast<uint64_t>(data) / kBlock * kBlock;
    if (at < offset) at = offset;
    size_t want = static_cast<size_t>(std::min(kBlock, end - at));
    EXPECT_EQ(pread(fd.get(), block.data(), want, static_cast<off_t>(at)), static_cast<ssize_t>(want));
    std::string_view piece(block.data(), want);
    // All-zero blocks are skipped just like holes, so a zero-filled block and a hole hash the
    // same.
    if (piece.find_first_not_of('\0') != std::string_view::npos) {
      std::string where = std::to_string(at - offset) + ":";
      EXPECT_TRUE(hasher.update(where));
      EXPECT_TRUE(hasher.update(piece));
    }
    at += want;
  }
  return *hasher.finish();
}

std::string file_digest(const std::string& path) {
  return digest_of_range(path, 0, std::filesystem::file_size(path));
}

std::string upper_uuid(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Something worth keeping at the start and the end of every partition.
void fill_partitions(const std::string& image, const GptLayout& layout) {
  UniqueFd fd(open(image.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  for (const GptPartition& p : layout.partitions) {
    // The marker byte is 'A' plus the entry, so entry 2 is filled with 'C'. Each partition gets 64
    // KiB at its first byte and 64 KiB ending at its last byte, at start × sector_size and end ×
    // sector_size − 65536.
    std::string marker(64 * 1024, static_cast<char>('A' + p.region.entry));
    uint64_t first = p.region.start * layout.sector_size;
    uint64_t last = (p.region.start + p.region.size) * layout.sector_size - marker.size();
    ASSERT_EQ(pwrite(fd.get(), marker.data(), marker.size(), static_cast<off_t>(first)), ssize_t(marker.size()));
    ASSERT_EQ(pwrite(fd.get(), marker.data(), marker.size(), static_cast<off_t>(last)), ssize_t(marker.size()));
  }
}

GptPartition planned(uint64_t entry, uint64_t start, uint64_t size, std::string_view uuid, std::string_view type,
                     std::string name, uint64_t attributes) {
  return {.region = {.start = start, .size = size, .entry = entry, .is_partition = 1, .partuuid = partuuid_from(uuid)},
          .type_guid = std::string(type),
          .name = std::move(name),
          .attributes = attributes};
}

// A 1 GiB ESP at the area's first MiB boundary and the root behind it up to
// the area's last whole MiB, at the entries the table has free.
FreeSpaceEdit plan_edit(const GptLayout& layout, const GptRegion& area) {
  // The ESP and root take the first two entries that find_free_gpt_entries reports, with the
  // replaced entry passed in so that it can be reused.
  FreeSpaceEdit edit{.reviewed = layout, .area = area};
  std::optional<uint64_t> replaced;
  if (area.is_partition) replaced = area.entry;
  auto entries = *find_free_gpt_entries(layout, replaced);
  // With 512-byte sectors one MiB is 2048 sectors and the ESP is 2097152 sectors; with 4096-byte
  // sectors, 256 and 262144. The ESP start is rounded up to that grid and the root end is rounded
  // down, so both rows stay inside the area.
  const uint64_t align = kMiB / layout.sector_size;
  uint64_t esp_start = (area.start + align - 1) / align * align;
  uint64_t esp_size = (1ull << 30) / layout.sector_size;
  uint64_t root_start = esp_start + esp_size;
  uint64_t root_end = (area.start + area.size) / align * align;
  edit.esp = planned(entries[0], esp_start, esp_size, "0e5f0000-0000-4000-8000-000000000001", kEspType, "Zox ESP", 0);
  edit.root = planned(entries[1], root_start, root_end - root_start, "0e5f0000-0000-4000-8000-000000000002", kRootType,
                      "Zox", kAutoMountBit);
  return edit;
}

// The layout is expected to have at least one free region, since the result is dereferenced.
const GptRegion& largest_gap(const GptLayout& layout) {
  return *std::max_element(layout.free_regions.begin(), layout.free_regions.end(),
                           [](const GptRegion& a, const GptRegion& b) { return a.size < b.size; });
}

class PartitionEditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = dir_ / "disk.img";
    // A 2560 MiB image leaves room behind the three scripted partitions, which take 1216 MiB, for
    // a 1 GiB ESP and a root.
    ASSERT_TRUE(make_disk_image(image_, 2560 * kMiB, std::string(kWindowsLike)));
    GptHandle handle;
    ASSERT_EQ(open_gpt_readonly(handle, image_), Result<void>());
    auto layout = read_gpt_layout(handle);
    ASSERT_TRUE(layout);
    reviewed_ = *layout;
    // Markers are written after the layout is read, so only partition contents change and the
    // table matches the reviewed one.
    fill_partitions(image_, reviewed_);
  }

  Result<void> apply_read_only(const std::string& image, const FreeSpaceEdit& edit) {
    GptHandle handle;
    // Each call opens a fresh read-only handle, so every edit starts from the image as it is now.
    TRY(open_gpt_readonly(handle, image));
    return apply_partition_edit(handle, edit);
  }

  // The edit applied to a copy of the image through a writable context and
  // written there.
  std::string write_copy(const FreeSpaceEdit& edit) {
    std::string copy = dir_ / "copy.img";
    // Works on a sparse copy, so the original image stays the reference for the kept partitions'
    // digests.
    EXPECT_TRUE(run_tool({"/usr/bin/cp", "--sparse=always", image_, copy}));
    UniqueFd fd(open(copy.c_str(), O_RDWR | O_CLOEXEC));
    EXPECT_TRUE(fd);
    GptHandle handle;
    // The handle is opened on the writable descriptor, so fdisk_write_disklabel can write the
    // edited table into the copy.
    EXPECT_EQ(open_gpt_readonly(handle, copy, fd.get()), Result<void>());
    EXPECT_EQ(apply_partition_edit(handle, edit), Result<void>());
    EXPECT_EQ(fdisk_write_disklabel(handle.context.get()), 0);
    return copy;
  }

  TestDir dir_;
  std::string image_;
  GptLayout reviewed_;
};

TEST_F(PartitionEditTest, ReadOnlyContextProvesTheEditWithoutWriting) {
  std::string before = file_digest(image_);
  // Both a gap edit and a replacement of the basic data partition must pass, and the whole-image
  // digest below must not change.
  EXPECT_EQ(apply_read_only(image_, plan_edit(reviewed_, largest_gap(reviewed_))), Result<void>());
  GptRegion basic_data = reviewed_.partitions[2].region;
  EXPECT_EQ(apply_read_only(image_, plan_edit(reviewed_, basic_data)), Result<void>())
      << "replacing the basic data partition";
  EXPECT_EQ(file_digest(image_), before);
}

TEST_F(PartitionEditTest, WrittenTableHoldsThePlannedPartitionsAndKeepsTheOthers) {
  struct Case {
    std::string name;
    GptRegion area;
    size_t kept;  // reviewed partitions that must stay
  };
  // Replacing partitions[2] keeps the first two reviewed partitions; filling the gap keeps all
  // three.
  const Case cases[] = {
      {"gap behind Windows", largest_gap(reviewed_), 3},
      {"Windows data partition replaced", reviewed_.partitions[2].region, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreeSpaceEdit edit = plan_edit(reviewed_, c.area);
    std::string copy = write_copy(edit);

    auto verify = run_tool({"/usr/sbin/sfdisk", "--verify", copy});
    ASSERT_TRUE(verify);
    EXPECT_NE(verify->find("No errors detected"), std::string::npos) << *verify;

    Json table = Json::parse(*run_tool({"/usr/sbin/sfdisk", "--json", copy}))["partitiontable"];
    std::map<std::string, Json> by_name;
    // Rows are keyed by name, so the kept Windows partitions and the two new ones all have
    // distinct keys.
    for (const Json& p : table["partitions"]) by_name[p.value("name", "")] = p;
    ASSERT_EQ(table["partitions"].size(), c.kept + 2);
    for (const GptPartition* row : {&edit.esp, &edit.root}) {
      ASSERT_TRUE(by_name.contains(row->name));
      const Json& p = by_name[row->name];
      EXPECT_EQ(p["start"].get<uint64_t>(), row->region.start);
      EXPECT_EQ(p["size"].get<uint64_t>(), row->region.size);
      // sfdisk numbers image partitions from 1 after the file name, while entries count from 0,
      // hence entry + 1.
      EXPECT_EQ(p["node"].get<std::string>(), copy + std::to_string(row->region.entry + 1));
      // sfdisk prints PARTUUIDs in upper case, so the planned text is upper-cased before the
      // comparison.
      EXPECT_EQ(p["uuid"].get<std::string>(), upper_uuid(row->region.partuuid_text()));
    }
    EXPECT_EQ(by_name["Zox ESP"]["size"].get<uint64_t>() * kSector, 1ull << 30);
    EXPECT_EQ(by_name["Zox"].value("attrs", ""), "GUID:63");
    EXPECT_FALSE(by_name["Zox ESP"].contains("attrs"));

    // Only the kept partitions are compared; in the replacement case the third partition's sectors
    // now belong to the new rows.
    for (size_t i = 0; i < c.kept; ++i) {
      const GptRegion& kept = reviewed_.partitions[i].region;
      EXPECT_EQ(digest_of_range(copy, kept.start * kSector, kept.size * kSector),
                digest_of_range(image_, kept.start * kSector, kept.size * kSector))
          << "partition entry " << kept.entry;
    }
  }
}

TEST_F(PartitionEditTest, EntryTakenInTheMeantime) {
  FreeSpaceEdit edit = plan_edit(reviewed_, largest_gap(reviewed_));
  // Something else took the planned ESP entry after the review.
  std::string changed = dir_ / "changed.img";
  ASSERT_TRUE(run_tool({"/usr/bin/cp", "--sparse=always", image_, changed}));
  // sfdisk names the node by entry + 1, so this adds an 8 MiB partition at the ESP's planned
  // entry.
  ASSERT_TRUE(run_tool({"/usr/sbin/sfdisk", "--quiet", "--append", changed},
                       changed + std::to_string(edit.esp.region.entry + 1) + " : size=8MiB,type=L\n"));
  // The table no longer equals the reviewed one, so the first comparison reports TargetChanged
  // before any entry is checked.
  EXPECT_EQ(apply_read_only(changed, edit), fail(Error::TargetChanged));

  // A plan whose entries were already taken when it was reviewed.
  FreeSpaceEdit taken = edit;
  // Entry 1 belongs to a kept partition, so planned_entries_free rejects the plan before libfdisk
  // is called.
  taken.root.region.entry = reviewed_.partitions[1].region.entry;
  EXPECT_EQ(apply_read_only(image_, taken), fail(Error::UnsafeLayout));
  FreeSpaceEdit same = edit;
  // The ESP and root may not share an entry, even when that entry is free.
  same.root.region.entry = edit.esp.region.entry;
  EXPECT_EQ(apply_read_only(image_, same), fail(Error::UnsafeLayout));
}

TEST_F(PartitionEditTest, PlannedRowsOutsideTheAreaOrOverlapping) {
  FreeSpaceEdit edit = plan_edit(reviewed_, largest_gap(reviewed_));
  FreeSpaceEdit overlapping = edit;
  // Moving the root back 2048 sectors makes it start one MiB inside the ESP.
  overlapping.root.region.start -= 2048;
  overlapping.root.region.size += 2048;
  // libfdisk itself refuses to place a partition over another one.
  EXPECT_EQ(apply_read_only(image_, overlapping), fail(Error::FdiskFailed));
  FreeSpaceEdit outside = edit;
  // Shrinking the area by 4096 sectors puts the root's end past the area end; libfdisk still finds
  // free disk there, so only the final check_layout_against_gpt reports UnsafeLayout.
  outside.area.size -= 4096;
  EXPECT_EQ(apply_read_only(image_, outside), fail(Error::UnsafeLayout));
  FreeSpaceEdit bad_type = edit;
  bad_type.esp.type_guid = "no type";
  // Text that is not UUID text is rejected before libfdisk could parse it as some type.
  EXPECT_EQ(apply_read_only(image_, bad_type), fail(Error::InvalidTable));
}

// On a disk of 4096-byte sectors every place and size counts in them.
TEST(PartitionEdit, FourKibSectorDisk) {
  TestDir dir;
  std::string image = dir / "disk.img";
  // A 1536 MiB image partitioned through the loop device has room behind 300 MiB of partitions for
  // a 1 GiB ESP (262144 sectors of 4096 bytes) and a root.
  ASSERT_TRUE(make_disk_image(image, 1536 * kMiB, ""));
  auto loop = TestLoopDevice::attach(image, {.sector_size = 4096});
  if (!loop) GTEST_SKIP() << "no loop devices here";
  ASSERT_TRUE(run_tool({"/usr/sbin/sfdisk", "--quiet", "--no-reread", "--no-tell-kernel", loop->path()},
                       "label: gpt\nsize=100MiB,type=U\nsize=200MiB,type=L\n"));
  GptLayout reviewed;
  {
    GptHandle handle;
    ASSERT_EQ(open_gpt_readonly(handle, loop->path()), Result<void>());
    // The scope closes this handle before the markers are written and before the edit is planned.
    reviewed = *read_gpt_layout(handle);
  }
  ASSERT_EQ(reviewed.sector_size, 4096u);
  fill_partitions(image, reviewed);
  FreeSpaceEdit edit = plan_edit(reviewed, largest_gap(reviewed));
  // The first apply uses a read-only handle; the backing file's digest must be the same
  // afterwards.
  std::string before = file_digest(image);
  {
    GptHandle handle;
    ASSERT_EQ(open_gpt_readonly(handle, loop->path()), Result<void>());
    EXPECT_EQ(apply_partition_edit(handle, edit), Result<void>());
  }
  EXPECT_EQ(file_digest(image), before);

  std::vector<std::string> kept_digests;
  for (const GptPartition& kept : reviewed.partitions)
    kept_digests.push_back(digest_of_range(image, kept.region.start * 4096, kept.region.size * 4096));
  UniqueFd fd(open(loop->path().c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(fd);
  GptHandle handle;
  ASSERT_EQ(open_gpt_readonly(handle, loop->path(), fd.get()), Result<void>());
  ASSERT_EQ(apply_partition_edit(handle, edit), Result<void>());
  ASSERT_EQ(fdisk_write_disklabel(handle.context.get()), 0);
  // The context is dropped before sfdisk reads the device.
  handle.context.reset();
  auto verify = run_tool({"/usr/sbin/sfdisk", "--verify", loop->path()});
  ASSERT_TRUE(verify);
  EXPECT_NE(verify->find("No errors detected"), std::string::npos) << *verify;
  Json table = Json::parse(*run_tool({"/usr/sbin/sfdisk", "--json", loop->path()}))["partitiontable"];
  ASSERT_EQ(table["partitions"].size(), 4u);
  // Index 2 is the first row after the two scripted partitions, which is where the ESP, taking the
  // first free entry, is expected.
  const Json& esp = table["partitions"][2];
  EXPECT_EQ(esp.value("name", ""), "Zox ESP");
  EXPECT_EQ(esp["start"].get<uint64_t>(), edit.esp.region.start);
  EXPECT_EQ(esp["size"].get<uint64_t>() * 4096, 1ull << 30);
  for (size_t i = 0; i < reviewed.partitions.size(); ++i) {
    const GptRegion& kept = reviewed.partitions[i].region;
    EXPECT_EQ(digest_of_range(image, kept.start * 4096, kept.size * 4096), kept_digests[i]) << kept.entry;
  }
}

}  // namespace
}  // namespace zox
