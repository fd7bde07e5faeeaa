/*
 * Checks the reader against real disk images made with sfdisk, and against a loop device. Each
 * layout is compared with what sfdisk reports of the same device, and file digests taken before
 * and after show that reading wrote nothing. Refused tables are produced by damaging good images
 * after they are made. The ask handler, the free-entry search and the protection rules are also
 * driven directly.
 */
#include "installer/storage/gpt_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/unique_fd.h"
#include "installer/model/sha256.h"
#include "tests/fakes/loop_device.h"

namespace zox {
namespace {

using Json = nlohmann::json;
constexpr uint64_t kMiB = 1 << 20;

// Reads in 1 MiB blocks; the loop condition still handles the final short block, whose read fails
// but whose gcount is nonzero.
std::string file_digest(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  Sha256Hasher hasher = *Sha256Hasher::create();
  std::string block(1 << 20, '\0');
  while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
    EXPECT_TRUE(hasher.update(std::string_view(block.data(), static_cast<size_t>(in.gcount()))));
  }
  return *hasher.finish();
}

std::string lower(std::string text) {
  // Goes through unsigned char so that bytes above 127 stay in tolower's valid range.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The free areas sfdisk -F lists: start and sector count of each.
std::vector<std::pair<uint64_t, uint64_t>> sfdisk_gaps(const std::string& device) {
  // Rows after the header line starting with "Start" hold start, end and sector count; only start
  // and count are kept.
  std::istringstream lines(*run_tool({"/usr/sbin/sfdisk", "-F", device}));
  std::vector<std::pair<uint64_t, uint64_t>> gaps;
  std::string line;
  bool table = false;
  while (std::getline(lines, line)) {
    if (line.starts_with("Start")) {
      table = true;
      continue;
    }
    if (!table || line.empty()) continue;
    std::istringstream fields(line);
    uint64_t start = 0, end = 0, sectors = 0;
    fields >> start >> end >> sectors;
    gaps.emplace_back(start, sectors);
  }
  return gaps;
}

// Reads the layout and checks it against what sfdisk reports of the device.
void expect_layout_matches_sfdisk(const std::string& device, const GptLayout& layout) {
  Json table = Json::parse(*run_tool({"/usr/sbin/sfdisk", "--json", device}))["partitiontable"];
  EXPECT_EQ(table["label"], "gpt");
  EXPECT_EQ(layout.disk_guid, table["id"].get<std::string>());
  EXPECT_EQ(layout.first_lba, table["firstlba"].get<uint64_t>());
  EXPECT_EQ(layout.last_lba, table["lastlba"].get<uint64_t>());
  EXPECT_EQ(layout.sector_size, table["sectorsize"].get<uint64_t>());
  // Taken as 128 when the field is absent, and parsed from text when present.
  uint64_t entries = table.contains("table-length") ? std::stoull(table["table-length"].get<std::string>()) : 128;
  EXPECT_EQ(layout.table_entries, entries);
  std::vector<Json> expected = table.value("partitions", Json::array());
  // Sorting by node name lines sfdisk's partitions up with the layout's entry order. With the
  // single-digit partition numbers used here, text order equals numeric order.
  std::sort(expected.begin(), expected.end(), [](const Json& a, const Json& b) {
    return a["node"].get<std::string>() < b["node"].get<std::string>();
  });
  ASSERT_EQ(layout.partitions.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const GptPartition& p = layout.partitions[i];
    const Json& e = expected[i];
    std::string node = e["node"];
    // The node's trailing digits give the 1-based partition number, and entry is 0-based, hence
    // the + 1.
    EXPECT_EQ(std::to_string(p.region.entry + 1), node.substr(node.find_last_not_of("0123456789") + 1));
    EXPECT_EQ(p.region.start, e["start"].get<uint64_t>());
    EXPECT_EQ(p.region.size, e["size"].get<uint64_t>());
    EXPECT_EQ(p.region.is_partition, 1);
    // Both sides are lowered, so letter case in UUIDs never decides the result.
    EXPECT_EQ(lower(std::string(p.region.partuuid_text())), lower(e["uuid"]));
    EXPECT_EQ(lower(p.type_guid), lower(e["type"]));
    EXPECT_EQ(p.name, e.value("name", ""));
  }
  std::vector<std::pair<uint64_t, uint64_t>> gaps;
  // Gaps must carry no entry number, partition flag or PARTUUID text.
  for (const GptRegion& gap : layout.free_regions) {
    EXPECT_EQ(gap.is_partition, 0);
    EXPECT_EQ(gap.entry, 0u);
    EXPECT_EQ(gap.partuuid_text(), std::string(36, '\0'));
    gaps.emplace_back(gap.start, gap.size);
  }
  // Gaps must match sfdisk -F in order, start and size.
  EXPECT_EQ(gaps, sfdisk_gaps(device));
}

struct ImageCase {
  std::string name;
  uint64_t bytes;
  std::string script;  // "%" stands for the image path, for numbered lines
};

TEST(GptReader, LayoutsAndGapsEqualSfdisk) {
  const ImageCase cases[] = {
      {"two partitions and a short table", 24 * kMiB,
       "label: gpt\ntable-length: 4\nsize=8M,type=L,name=root\nstart=20480,size=2M,type=U\n"},
      {"entries out of disk order and a gap first", 40 * kMiB,
       "label: gpt\n%3 : start=8192,size=4096,type=L,name=\"first on disk\"\n"
       "%1 : start=65536,size=8192,type=U\n%7 : start=40960,size=2048,type=4f68bce3-e8cd-4db1-96e7-fbcaf984b709\n"},
      {"an empty table", 8 * kMiB, "label: gpt\n"},
      {"a full disk", 8 * kMiB, "label: gpt\nsize=+,type=L\n"},
  };
  for (const ImageCase& c : cases) {
    SCOPED_TRACE(c.name);
    TestDir dir;
    std::string image = dir / "disk.img";
    std::string script = c.script;
    // Each "%" becomes the image path, so "%3 :" names partition 3 of the image in sfdisk's script
    // syntax.
    for (size_t at; (at = script.find('%')) != std::string::npos;) script.replace(at, 1, image);
    ASSERT_TRUE(make_disk_image(image, c.bytes, script));
    // The digest is taken before opening, to compare after reading.
    std::string digest = file_digest(image);
    GptHandle handle;
    ASSERT_EQ(open_gpt_readonly(handle, image), Result<void>());
    auto layout = read_gpt_layout(handle);
    ASSERT_TRUE(layout) << error_name(layout.error());
    // The images use 512-byte sectors, so 24 MiB gives 49152 sectors.
    EXPECT_EQ(layout->total_sectors, c.bytes / 512);
    expect_layout_matches_sfdisk(image, *layout);
    EXPECT_EQ(file_digest(image), digest);
  }
}

TEST(GptReader, OpensThroughADescriptorWithoutWriting) {
  TestDir dir;
  std::string image = dir / "disk.img";
  ASSERT_TRUE(make_disk_image(image, 16 * kMiB, "label: gpt\nsize=8M,type=L\n"));
  std::string digest = file_digest(image);
  // Opened read-write, like the caller's exclusive target, which open_gpt_readonly then assigns
  // with readonly 0.
  UniqueFd fd(open(image.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(fd);
  GptHandle handle;
  ASSERT_EQ(open_gpt_readonly(handle, image, fd.get()), Result<void>());
  auto layout = read_gpt_layout(handle);
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->partitions.size(), 1u);
  // The context is released before the second digest, so anything written on release would show.
  handle.context.reset();
  EXPECT_EQ(file_digest(image), digest);
}

TEST(GptReader, RefusedTables) {
  struct Case {
    std::string name;
    std::string script;
    void (*damage)(const std::string& image);
    Error error;
  };
  // Truncating grows the 16 MiB image to 24 MiB, so the backup header is no longer on the last
  // sector. The other case zeroes 92 bytes at byte 512, where the primary header starts with
  // 512-byte sectors. Both must end in PendingGptRepair.
  const Case cases[] = {
      {"an MBR disk", "label: dos\nsize=8M,type=83\n", nullptr, Error::UnsupportedTable},
      {"no table at all", "", nullptr, Error::UnsupportedTable},
      {"a grown image: the backup header is no longer at the end", "label: gpt\nsize=8M,type=L\n",
       [](const std::string& image) { ASSERT_EQ(truncate(image.c_str(), 24 * kMiB), 0); },
       Error::PendingGptRepair},
      {"a damaged primary header", "label: gpt\nsize=8M,type=L\n",
       [](const std::string& image) {
         UniqueFd fd(open(image.c_str(), O_WRONLY | O_CLOEXEC));
         const char zeros[92] = {};
         ASSERT_EQ(pwrite(fd.get(), zeros, sizeof zeros, 512), 92);
       },
       Error::PendingGptRepair},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDir dir;
    std::string image = dir / "disk.img";
    ASSERT_TRUE(make_disk_image(image, 16 * kMiB, c.script));
    // The damage comes before the digest, so the comparison is with the damaged image.
    if (c.damage) c.damage(image);
    std::string digest = file_digest(image);
    GptHandle handle;
    EXPECT_EQ(open_gpt_readonly(handle, image), fail(c.error));
    // A refused open leaves no context in the handle.
    EXPECT_FALSE(handle.context);
    EXPECT_EQ(file_digest(image), digest);
  }
  GptHandle handle;
  // A missing path already fails when the device is assigned.
  EXPECT_EQ(open_gpt_readonly(handle, "/nonexistent/disk"), fail(Error::FdiskFailed));
}

// A hybrid GPT: the protective MBR also describes a partition of its own,
// which an MBR-only system would write through.
TEST(GptReader, HybridTableIsUnsupported) {
  TestDir dir;
  std::string image = dir / "disk.img";
  ASSERT_TRUE(make_disk_image(image, 16 * kMiB, "label: gpt\nsize=8M,type=L\n"));
  {
    // The untouched image opens, so the later refusal comes from the MBR edit alone.
    GptHandle plain;
    ASSERT_EQ(open_gpt_readonly(plain, image), Result<void>());
  }
  // The MBR's second entry: a Linux partition over the GPT one (sectors 2048
  // to 18431).
  unsigned char entry[16] = {0x00, 0xFE, 0xFF, 0xFF, 0x83, 0xFE, 0xFF, 0xFF,
                             0x00, 0x08, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00};
  {
    UniqueFd fd(open(image.c_str(), O_WRONLY | O_CLOEXEC));
    // The MBR's partition table starts at byte 446 with 16-byte entries, so this writes the second
    // entry and keeps the first.
    ASSERT_EQ(pwrite(fd.get(), entry, sizeof entry, 446 + 16), 16);
  }
  // fdisk itself, opened and left at once, says what it found.
  auto greeting = run_tool({"/bin/sh", "-c", "exec /usr/sbin/fdisk \"$0\" 2>&1", image}, "q\n");
  ASSERT_TRUE(greeting);
  ASSERT_NE(greeting->find("A hybrid GPT was detected"), std::string::npos) << *greeting;
  // Taken after the MBR edit, so only the reader's effect is compared.
  std::string digest = file_digest(image);
  GptHandle handle;
  EXPECT_EQ(open_gpt_readonly(handle, image), fail(Error::UnsupportedTable));
  EXPECT_FALSE(handle.context);
  EXPECT_EQ(file_digest(image), digest);
}

// libfdisk's own messages and questions, sent through a context that uses the
// handler: information passes unnoticed, a warning is noted and let pass,
// every question is noted and refused.
TEST(GptReader, AskHandler) {
  struct Case {
    std::string name;
    int (*ask)(fdisk_context* context);
    int answer;
    uint8_t asked;
  };
  const Case cases[] = {
      {"information", [](fdisk_context* c) { return fdisk_info(c, "%s", "just so you know"); }, 0, 0},
      {"a warning", [](fdisk_context* c) { return fdisk_warnx(c, "%s", "the backup header is elsewhere"); }, 0, 1},
      {"a warning with errno", [](fdisk_context* c) { return fdisk_warn(c, "%s", "cannot read"); }, 0, 1},
      {"a yes/no question",
       [](fdisk_context* c) {
         int yes = 1;
         return fdisk_ask_yesno(c, "Fix the table?", &yes);
       },
       -1, 1},
      {"a number",
       [](fdisk_context* c) {
         uintmax_t result = 0;
         return fdisk_ask_number(c, 1, 2, 4, "Partition", &result);
       },
       -1, 1},
      {"a text",
       [](fdisk_context* c) {
         char* result = nullptr;
         int rc = fdisk_ask_string(c, "Name", &result);
         free(result);
         return rc;
       },
       -1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GptHandle handle;
    // A bare context with no device is enough, since the messages are sent to it directly.
    handle.context.reset(fdisk_new_context());
    ASSERT_TRUE(handle.context);
    ASSERT_EQ(fdisk_set_ask(handle.context.get(), fdisk_ask_handler, &handle), 0);
    // Any negative return counts as a refusal, since only the sign is compared.
    EXPECT_EQ(c.ask(handle.context.get()) < 0 ? -1 : 0, c.answer);
    EXPECT_EQ(handle.asked, c.asked);
  }
}

// A table of four entries: how many are free decides whether a partition can
// be replaced (its own entry and one more) and whether a gap can take two.
TEST(GptReader, FreeEntriesOfAFourEntryTable) {
  struct Case {
    std::string partitions;  // sfdisk lines, numbered by "%N :"
    Result<std::array<uint64_t, 2>> for_gap;
    Result<std::array<uint64_t, 2>> replacing_entry_1;
  };
  // sfdisk numbers from 1, so "%2" is entry 1. In the first case only entry 1 is in use: a gap
  // gets {0, 2}, and replacing 1 gives 1 followed by the lowest free entry, 0. In the third case
  // only entry 2 is free, so a gap fails while replacing 1 gives {1, 2]. A full table fails even
  // when replacing, since one more free entry is still needed.
  const Case cases[] = {
      {"%2 : size=2M,type=L\n", std::array<uint64_t, 2>{0, 2}, std::array<uint64_t, 2>{1, 0}},
      {"%1 : size=2M,type=L\n%3 : size=2M,type=L\n", std::array<uint64_t, 2>{1, 3},
       std::array<uint64_t, 2>{1, 1}},
      {"%1 : size=2M,type=L\n%2 : size=2M,type=L\n%4 : size=2M,type=L\n", fail(Error::InsufficientGptSlots),
       std::array<uint64_t, 2>{1, 2}},
      {"%1 : size=2M,type=L\n%2 : size=2M,type=L\n%3 : size=2M,type=L\n%4 : size=2M,type=L\n",
       fail(Error::InsufficientGptSlots), fail(Error::InsufficientGptSlots)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.partitions);
    TestDir dir;
    std::string image = dir / "disk.img";
    // table-length 4 limits the table to four entries.
    std::string script = "label: gpt\ntable-length: 4\n" + c.partitions;
    for (size_t at; (at = script.find('%')) != std::string::npos;) script.replace(at, 1, image);
    ASSERT_TRUE(make_disk_image(image, 32 * kMiB, script));
    GptHandle handle;
    ASSERT_EQ(open_gpt_readonly(handle, image), Result<void>());
    auto layout = read_gpt_layout(handle);
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->table_entries, 4u);
    EXPECT_EQ(find_free_gpt_entries(*layout), c.for_gap);
    EXPECT_EQ(find_free_gpt_entries(*layout, 1), c.replacing_entry_1);
  }
}

// The attribute bits sfdisk --part-attrs names.
uint64_t attribute_bits(const std::string& text) {
  // Named flags map to bits 0, 1 and 2; "GUID:" lists further bit numbers, separated by commas.
  uint64_t bits = 0;
  std::istringstream words(text);
  std::string word;
  while (words >> word) {
    if (word == "RequiredPartition") bits |= 1;
    else if (word == "NoBlockIOProtocol") bits |= 2;
    else if (word == "LegacyBIOSBootable") bits |= 4;
    else if (word.starts_with("GUID:")) {
      std::istringstream numbers(word.substr(5));
      for (std::string number; std::getline(numbers, number, ',');) bits |= 1ull << std::stoi(number);
    }
  }
  return bits;
}

TEST(GptReader, AttributesEqualSfdisk) {
  TestDir dir;
  std::string image = dir / "disk.img";
  // The five partitions carry no bits, bit 2, bit 63 on a root type, bits 60 and 63 on a root
  // type, and bits 0, 1 and 48.
  ASSERT_TRUE(make_disk_image(image, 16 * kMiB,
                              "label: gpt\nsize=2M,type=L\nsize=2M,type=L,attrs=LegacyBIOSBootable\n"
                              "size=2M,type=4f68bce3-e8cd-4db1-96e7-fbcaf984b709,attrs=\"GUID:63\"\n"
                              "size=2M,type=4f68bce3-e8cd-4db1-96e7-fbcaf984b709,attrs=\"GUID:60 GUID:63\"\n"
                              "size=2M,type=L,attrs=\"RequiredPartition NoBlockIOProtocol GUID:48\"\n"));
  GptHandle handle;
  ASSERT_EQ(open_gpt_readonly(handle, image), Result<void>());
  auto layout = read_gpt_layout(handle);
  ASSERT_TRUE(layout);
  ASSERT_EQ(layout->partitions.size(), 5u);
  for (const GptPartition& p : layout->partitions) {
    // sfdisk numbers partitions from 1, hence entry + 1.
    auto text = run_tool({"/usr/sbin/sfdisk", "--part-attrs", image, std::to_string(p.region.entry + 1)});
    ASSERT_TRUE(text);
    EXPECT_EQ(p.attributes, attribute_bits(*text)) << *text;
  }
  using Reason = std::optional<std::string_view>;
  EXPECT_EQ(protected_partition_reason(layout->partitions[0]), Reason());
  EXPECT_EQ(protected_partition_reason(layout->partitions[1]), kReasonProtectedAttributes);
  EXPECT_EQ(protected_partition_reason(layout->partitions[2]), Reason());  // root, bit 63 only
  // Clearing bit 63 still leaves bit 60, so this root partition stays protected.
  EXPECT_EQ(protected_partition_reason(layout->partitions[3]), kReasonProtectedAttributes);
  EXPECT_EQ(protected_partition_reason(layout->partitions[4]), kReasonProtectedAttributes);
}

TEST(GptReader, ProtectedPartitionReasons) {
  using Reason = std::optional<std::string_view>;
  struct Case {
    std::string type;
    uint64_t attributes;
    Reason reason;
  };
  const Case cases[] = {
      {"ebd0a0a2-b9e5-4433-87c0-68b6b72699c7", 0, Reason()},
      {"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", 0, Reason()},
      {"0fc63daf-8483-4772-8e79-3d69d8477de4", 0, Reason()},
      {"ca7d7ccb-63ed-4c53-861c-1742536059cc", 0, Reason()},
      {"4f68bce3-e8cd-4db1-96e7-fbcaf984b709", 1ull << 63, Reason()},
      {"0fc63daf-8483-4772-8e79-3d69d8477de4", 1ull << 63, kReasonProtectedAttributes},
      {"0fc63daf-8483-4772-8e79-3d69d8477de4", 4, kReasonProtectedAttributes},
      {"c12a7328-f81f-11d2-ba4b-00a0c93ec93b", 0, kReasonReservedType},  // ESP
      {"e3c9e316-0b5c-4db8-817d-f92df00215ae", 0, kReasonReservedType},  // Microsoft reserved
      {"de94bba4-06d1-4d40-a16a-bfd50179d6ac", 0, kReasonReservedType},  // Windows recovery
      {"c12a7328-f81f-11d2-ba4b-00a0c93ec93b", 1, kReasonProtectedAttributes},
  };
  for (const Case& c : cases) {
    // Only the type and attributes are set, since nothing else enters the decision.
    GptPartition partition{.type_guid = c.type, .attributes = c.attributes};
    EXPECT_EQ(protected_partition_reason(partition), c.reason) << c.type << " " << c.attributes;
  }
  for (std::string_view type : {"LVM2_member", "lvm2_MEMBER", "linux_raid_member", "zfs_member", "bcache", "SWAP"})
    EXPECT_TRUE(is_container_fstype(type)) << type;
  // crypto_LUKS and the empty text are not containers, and swap2 does not match swap.
  for (std::string_view type : {"ext4", "", "swap2", "crypto_LUKS"}) EXPECT_FALSE(is_container_fstype(type)) << type;
}

// A loop device with 4096-byte logical sectors: the layout counts in them.
TEST(GptReader, FourKibSectors) {
  TestDir dir;
  std::string image = dir / "disk.img";
  // An empty script leaves the image without a table; sfdisk writes one through the loop device
  // below.
  ASSERT_TRUE(make_disk_image(image, 32 * kMiB, ""));
  // The loop device gives the image 4096-byte logical sectors.
  auto loop = TestLoopDevice::attach(image, {.sector_size = 4096});
  if (!loop) GTEST_SKIP() << "no loop devices here";
  // The kernel is neither told nor asked to reread, and the table lands in the image file;
  // start=4096 here means 4096 sectors of 4096 bytes, 16 MiB.
  ASSERT_TRUE(run_tool({"/usr/sbin/sfdisk", "--quiet", "--no-reread", "--no-tell-kernel", loop->path()},
                       "label: gpt\nsize=8M,type=L\nstart=4096,size=8M,type=U\n"));
  // Taken after sfdisk wrote, so only the reader's effect is compared.
  std::string digest = file_digest(image);
  GptHandle handle;
  ASSERT_EQ(open_gpt_readonly(handle, loop->path()), Result<void>());
  auto layout = read_gpt_layout(handle);
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->sector_size, 4096u);
  // 32 MiB / 4096 = 8192 sectors, and the 8 MiB partition is 2048 of them.
  EXPECT_EQ(layout->total_sectors, 32 * kMiB / 4096);
  EXPECT_EQ(layout->partitions.at(0).region.size, 8 * kMiB / 4096);
  expect_layout_matches_sfdisk(loop->path(), *layout);
  // The context is released before the final digest so any write on release would show.
  handle.context.reset();
  EXPECT_EQ(file_digest(image), digest);
}

}  // namespace
}  // namespace zox
