/*
 * Tests the layout comparisons against one 512-byte-sector table with two partitions and an edit
 * that fills the gap behind them. Each table-driven case starts from the edit and the table it
 * should produce, mutates one or both, and checks the exact result or error. The planned numbers
 * make the ESP, root and area ends meet exactly, so a change of a single sector is enough to flip
 * a result.
 */
#include "installer/storage/layout_checks.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace zox {
namespace {

constexpr std::string_view kEspType = "c12a7328-f81f-11d2-ba4b-00a0c93ec93b";
constexpr std::string_view kBasicData = "ebd0a0a2-b9e5-4433-87c0-68b6b72699c7";
constexpr std::string_view kRootType = "4f68bce3-e8cd-4db1-96e7-fbcaf984b709";

// Every row built here is marked as a partition, with its PARTUUID parsed from the given text;
// attributes default to 0, so only the root in gap_edit carries a bit.
GptPartition partition(uint64_t entry, uint64_t start, uint64_t size, std::string_view uuid,
                       std::string_view type, std::string name, uint64_t attributes = 0) {
  GptPartition p;
  p.region = {.start = start, .size = size, .entry = entry, .is_partition = 1,
              .partuuid = partuuid_from(uuid)};
  p.type_guid = std::string(type);
  p.name = std::move(name);
  p.attributes = attributes;
  return p;
}

// Entry 0 ends at 2048 + 204800 = 206848, where entry 1 starts; entry 1 ends at 206848 + 4000000 =
// 4206848, which is where gap_edit's free area begins.
GptLayout reviewed_layout() {
  GptLayout layout;
  layout.disk_guid = "8a3e1c2d-0b4f-4e5a-9c6d-7e8f9a0b1c2d";
  layout.sector_size = 512;
  layout.total_sectors = 16777216;
  layout.first_lba = 2048;
  layout.last_lba = 16777182;
  layout.table_entries = 128;
  layout.partitions = {
      partition(0, 2048, 204800, "11111111-2222-4333-8444-555555555555", kEspType, "EFI system partition"),
      partition(1, 206848, 4000000, "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee", kBasicData, "Basic data partition"),
  };
  return layout;
}

// A gap after the two partitions, filled with a 1 GiB ESP and the root.
FreeSpaceEdit gap_edit() {
  FreeSpaceEdit edit;
  edit.reviewed = reviewed_layout();
  // The area ends at 4206848 + 12570335 = 16777183, one past last_lba. The ESP ends at 4206848 +
  // 2097152 = 6304000, exactly where the root starts, and the root ends at 6304000 + 10473183 =
  // 16777183, exactly at the area end.
  edit.area = {.start = 4206848, .size = 12570335, .entry = 0, .is_partition = 0, .partuuid = {}};
  edit.esp = partition(2, 4206848, 2097152, "0e5f0000-0000-4000-8000-000000000001", kEspType, "Zox ESP");
  edit.root = partition(3, 6304000, 10473183, "0e5f0000-0000-4000-8000-000000000002", kRootType, "Zox",
                        uint64_t{1} << 63);
  return edit;
}

// Builds the table the edit should leave: the replaced entry is removed by entry number, then the
// ESP and root are appended. For gap_edit nothing is removed, so indices 2 and 3 are the ESP and
// root that the cases below change.
GptLayout after(const FreeSpaceEdit& edit) {
  GptLayout current = edit.reviewed;
  if (edit.area.is_partition)
    std::erase_if(current.partitions, [&](const auto& p) { return p.region.entry == edit.area.entry; });
  current.partitions.push_back(edit.esp);
  current.partitions.push_back(edit.root);
  return current;
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The cases expect the type GUID and PARTUUID text to compare without regard to case, while the
// name must match exactly, so only a change of case in the name counts as different.
TEST(GptPartitionEqual, ComparesEveryField) {
  const GptPartition base = reviewed_layout().partitions[1];
  struct Case {
    const char* what;
    std::function<void(GptPartition&)> change;
    bool equal;
  } cases[] = {
      {"same", [](auto&) {}, true},
      {"PARTUUID in upper case", [](auto& p) { p.region.partuuid = partuuid_from(upper(p.region.partuuid_text())); }, true},
      {"type in upper case", [](auto& p) { p.type_guid = upper(p.type_guid); }, true},
      {"other start", [](auto& p) { p.region.start += 1; }, false},
      {"other size", [](auto& p) { p.region.size -= 1; }, false},
      {"other entry", [](auto& p) { p.region.entry = 5; }, false},
      {"other PARTUUID", [](auto& p) { p.region.partuuid[0] = 'b'; }, false},
      {"other type", [](auto& p) { p.type_guid = std::string(kRootType); }, false},
      {"name differs in case", [](auto& p) { p.name = "basic data partition"; }, false},
      {"attribute bit", [](auto& p) { p.attributes = 1; }, false},
  };
  for (const auto& c : cases) {
    GptPartition changed = base;
    c.change(changed);
    EXPECT_EQ(gpt_partition_equal(base, changed), c.equal) << c.what;
  }
}

// Upper-casing the disk GUID keeps the tables equal, but swapped partitions do not, and a shorter
// list fails in both argument orders because std::ranges::equal checks the lengths.
TEST(GptLayoutEqual, HeaderAndPartitionsInOrder) {
  const GptLayout base = reviewed_layout();
  GptLayout same = base;
  same.disk_guid = upper(same.disk_guid);
  EXPECT_TRUE(gpt_layout_equal(base, same));
  GptLayout swapped = base;
  std::swap(swapped.partitions[0], swapped.partitions[1]);
  EXPECT_FALSE(gpt_layout_equal(base, swapped));
  GptLayout shorter = base;
  shorter.partitions.pop_back();
  EXPECT_FALSE(gpt_layout_equal(base, shorter));
  EXPECT_FALSE(gpt_layout_equal(shorter, base));
  GptLayout moved = base;
  moved.last_lba -= 1;
  EXPECT_FALSE(gpt_layout_equal(base, moved));
}

// Swapping indices 0 and 3 passes because partitions are found by content. Cases that change the
// edit and the table together keep present_in satisfied, so only the area or ordering test can
// fail. Changes to the ESP or root in the table alone give UnsafeLayout, while changes to a
// reviewed partition give PreservedPartitionChanged. When only the area size is set to the
// maximum, the header, count and kept checks pass, and end_of(edit.area) is what fails.
TEST(CheckLayoutAgainstGpt, EditCases) {
  using Change = std::function<void(FreeSpaceEdit&, GptLayout&)>;
  struct Case {
    const char* what;
    Change change;
    std::optional<Error> expected;
  } cases[] = {
      {"edit as planned", [](auto&, auto&) {}, std::nullopt},
      {"disk GUID in upper case", [](auto&, auto& c) { c.disk_guid = upper(c.disk_guid); }, std::nullopt},
      {"partitions in another order", [](auto&, auto& c) { std::swap(c.partitions[0], c.partitions[3]); }, std::nullopt},
      {"other disk GUID", [](auto&, auto& c) { c.disk_guid[0] = '9'; }, Error::UnsafeLayout},
      {"other sector size", [](auto&, auto& c) { c.sector_size = 4096; }, Error::UnsafeLayout},
      {"disk grew", [](auto&, auto& c) { c.total_sectors += 8; }, Error::UnsafeLayout},
      {"other first usable", [](auto&, auto& c) { c.first_lba = 34; }, Error::UnsafeLayout},
      {"other last usable", [](auto&, auto& c) { c.last_lba -= 1; }, Error::UnsafeLayout},
      {"other table size", [](auto&, auto& c) { c.table_entries = 256; }, Error::UnsafeLayout},
      {"root missing", [](auto&, auto& c) { c.partitions.pop_back(); }, Error::UnsafeLayout},
      {"an extra partition",
       [](auto&, auto& c) { c.partitions.push_back(partition(9, 16000000, 2048, "99999999-0000-4000-8000-000000000000", kBasicData, "x")); },
       Error::UnsafeLayout},
      {"preserved partition renamed", [](auto&, auto& c) { c.partitions[1].name = "Data"; }, Error::PreservedPartitionChanged},
      {"preserved partition gained an attribute", [](auto&, auto& c) { c.partitions[0].attributes = 1; }, Error::PreservedPartitionChanged},
      {"preserved partition moved", [](auto&, auto& c) { c.partitions[1].region.start += 2048; }, Error::PreservedPartitionChanged},
      {"ESP written with another PARTUUID", [](auto&, auto& c) { c.partitions[2].region.partuuid[0] = '1'; }, Error::UnsafeLayout},
      {"root written with another name", [](auto&, auto& c) { c.partitions[3].name = "Zox root"; }, Error::UnsafeLayout},
      {"root written without its attribute", [](auto&, auto& c) { c.partitions[3].attributes = 0; }, Error::UnsafeLayout},
      {"ESP before the area",
       [](auto& e, auto& c) { e.esp.region.start -= 1; c.partitions[2].region.start -= 1; }, Error::UnsafeLayout},
      {"root past the area",
       [](auto& e, auto& c) { e.root.region.size += 1; c.partitions[3].region.size += 1; }, Error::UnsafeLayout},
      {"ESP overlapping the root",
       [](auto& e, auto& c) { e.esp.region.size += 1; c.partitions[2].region.size += 1; }, Error::UnsafeLayout},
      {"area end overflows",
       [](auto& e, auto&) { e.area.size = std::numeric_limits<uint64_t>::max(); }, Error::Overflow},
      {"root end overflows",
       [](auto& e, auto& c) {
         // With the area at 0 its end stays 12570335, and the ESP still passes (start 4206848 ≥ 0,
         // end 6304000 ≤ 12570335), so the root's start plus its maximal size is the first sum to
         // overflow.
         e.area.start = 0;
         e.root.region.size = std::numeric_limits<uint64_t>::max();
         c.partitions[3].region.size = e.root.region.size;
       },
       Error::Overflow},
  };
  // Each case gets a fresh edit and table, so no change leaks into the next case.
  for (const auto& c : cases) {
    FreeSpaceEdit edit = gap_edit();
    GptLayout current = after(edit);
    c.change(edit, current);
    auto result = check_layout_against_gpt(edit, current);
    if (!c.expected) {
      // gtest evaluates the streamed message only when the expectation fails, so error() is read
      // only on a failed result.
      EXPECT_TRUE(result.has_value()) << c.what << ": " << error_name(result.error());
    } else {
      // ASSERT stops the test here, so error() is never read from a successful result.
      ASSERT_FALSE(result.has_value()) << c.what;
      EXPECT_EQ(result.error(), *c.expected) << c.what;
    }
  }
}

// The area becomes reviewed entry 1 (start 206848, size 4000000). The ESP takes entry 1 at 206848
// and ends at 2304000; the root takes entry 2 from 2304000 with size 4000000 − 2097152 = 1902848,
// ending at 4206848, the area end. after() removes entry 1 and appends two rows, giving three
// partitions.
TEST(CheckLayoutAgainstGpt, ReplacedPartitionMayGoButOnlyIt) {
  FreeSpaceEdit edit = gap_edit();
  edit.area = edit.reviewed.partitions[1].region;
  edit.esp.region.entry = 1;
  edit.esp.region.start = edit.area.start;
  edit.root.region.start = edit.area.start + edit.esp.region.size;
  edit.root.region.size = edit.area.size - edit.esp.region.size;
  edit.root.region.entry = 2;
  GptLayout current = after(edit);
  EXPECT_TRUE(check_layout_against_gpt(edit, current).has_value());

  // The replaced partition still there: one partition too many.
  GptLayout kept = current;
  kept.partitions.push_back(edit.reviewed.partitions[1]);
  // Four partitions against the expected 2 + 1 fails the count check before any partition is
  // compared.
  EXPECT_EQ(check_layout_against_gpt(edit, kept).error(), Error::UnsafeLayout);

  // The other partition gone in its place.
  GptLayout wrong = current;
  // The count of three is right, so the loop runs: entry 0 is no longer present, giving
  // PreservedPartitionChanged instead of UnsafeLayout.
  wrong.partitions[0] = edit.reviewed.partitions[1];
  EXPECT_EQ(check_layout_against_gpt(edit, wrong).error(), Error::PreservedPartitionChanged);
}

}  // namespace
}  // namespace zox
