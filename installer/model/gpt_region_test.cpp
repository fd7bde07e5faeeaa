/*
 * Table tests for partition_identity_equal that vary one field at a time, and a test of find_by_id
 * on a list with a duplicate id and a prefix of another id.
 */
#include "installer/model/gpt_region.h"

#include <gtest/gtest.h>

#include "installer/model/choice_entry.h"

namespace zox {
namespace {

// Builds a partition region; partuuid_from copies the UUID characters inline.
GptRegion partition(uint64_t start, uint64_t size, uint64_t entry, std::string_view uuid) {
  return GptRegion{.start = start, .size = size, .entry = entry, .is_partition = 1,
                   .partuuid = partuuid_from(uuid)};
}

TEST(GptRegion, IdentityComparison) {
  const GptRegion base = partition(2048, 4096, 2, "11111111-2222-4333-8444-55555555abcd");
  // It has the same start and size as base, yet it compares unequal because only one of the two is
  // a partition.
  const GptRegion gap{.start = 2048, .size = 4096};
  struct Case {
    const char* what;
    GptRegion other;
    bool equal;
  } cases[] = {
      {"same", base, true},
      {"uuid in other case", partition(2048, 4096, 2, "11111111-2222-4333-8444-55555555ABCD"), true},
      {"other start", partition(2049, 4096, 2, "11111111-2222-4333-8444-55555555abcd"), false},
      {"other size", partition(2048, 4095, 2, "11111111-2222-4333-8444-55555555abcd"), false},
      {"other entry", partition(2048, 4096, 3, "11111111-2222-4333-8444-55555555abcd"), false},
      {"other uuid", partition(2048, 4096, 2, "11111111-2222-4333-8444-55555555abce"), false},
      {"gap at same place", gap, false},
  };
  for (const auto& c : cases) EXPECT_EQ(partition_identity_equal(base, c.other), c.equal) << c.what;

  // Gaps carry no entry number worth comparing.
  GptRegion other_gap = gap;
  // The entry is compared only when is_partition is set, so a changed entry leaves two gaps equal.
  other_gap.entry = 7;
  EXPECT_TRUE(partition_identity_equal(gap, other_gap));
}

TEST(ChoiceEntry, FindByIdTakesFirstExactMatch) {
  const ChoiceEntry rows[] = {{.id = "disk-1", .label = "first"},
                              {.id = "disk-10", .label = "second"},
                              {.id = "disk-1", .label = "duplicate"}};
  ASSERT_NE(find_by_id(rows, "disk-1"), nullptr);
  // Two rows have the id disk-1; the first in order wins.
  EXPECT_EQ(find_by_id(rows, "disk-1")->label, "first");
  EXPECT_EQ(find_by_id(rows, "disk-10")->label, "second");
  // A prefix of an id and a case variant do not match.
  EXPECT_EQ(find_by_id(rows, "disk-"), nullptr);
  EXPECT_EQ(find_by_id(rows, "DISK-1"), nullptr);
  EXPECT_EQ(find_by_id({}, "disk-1"), nullptr);
}

}  // namespace
}  // namespace zox
