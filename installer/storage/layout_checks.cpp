/*
 * Compares GPT tables field by field, and checks that a table read after an edit is the reviewed
 * one with the planned ESP and root added. GUID text compares without regard to ASCII case; names
 * and numbers must match exactly. gpt_layout_equal demands the same partition order, while
 * check_layout_against_gpt looks each partition up by content and so accepts any order. Region
 * ends are computed with overflow checks before any range test.
 */
#include "installer/storage/layout_checks.h"

#include <algorithm>
#include <string_view>

namespace zox {
namespace {

// Folds only 'A' to 'Z', so GUID text matches in either case while every other byte must be
// identical; the size test runs first, so std::equal never reads past the end of b.
bool equal_ignoring_case(std::string_view a, std::string_view b) noexcept {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

bool same_header(const GptLayout& a, const GptLayout& b) noexcept {
  return equal_ignoring_case(a.disk_guid, b.disk_guid) && a.sector_size == b.sector_size &&
         a.total_sectors == b.total_sectors && a.first_lba == b.first_lba &&
         a.last_lba == b.last_lba && a.table_entries == b.table_entries;
}

bool present_in(const GptPartition& wanted, const GptLayout& layout) noexcept {
  return std::ranges::any_of(layout.partitions,
                             [&](const GptPartition& p) { return gpt_partition_equal(wanted, p); });
}

// Exclusive end sector. A sum past UINT64_MAX, such as start 1 with size UINT64_MAX, fails with
// Overflow instead of wrapping to a small end.
Result<uint64_t> end_of(const GptRegion& region) {
  uint64_t end = 0;
  if (__builtin_add_overflow(region.start, region.size, &end)) return fail(Error::Overflow);
  return end;
}

Result<void> check_planned(const GptPartition& planned, uint64_t area_start, uint64_t area_end,
                           const GptLayout& current) {
  // The end is found before the range test, so an overflowing planned size reports Overflow rather
  // than UnsafeLayout.
  uint64_t end = TRY(end_of(planned.region));
  if (planned.region.start < area_start || end > area_end || !present_in(planned, current))
    return fail(Error::UnsafeLayout);
  return {};
}

}  // namespace

bool gpt_partition_equal(const GptPartition& a, const GptPartition& b) noexcept {
  return partition_identity_equal(a.region, b.region) && equal_ignoring_case(a.type_guid, b.type_guid) &&
         a.name == b.name && a.attributes == b.attributes;
}

bool gpt_layout_equal(const GptLayout& a, const GptLayout& b) noexcept {
  return same_header(a, b) &&
         std::ranges::equal(a.partitions, b.partitions, [](const auto& x, const auto& y) {
           return gpt_partition_equal(x, y);
         });
}

Result<void> check_layout_against_gpt(const FreeSpaceEdit& edit, const GptLayout& current) {
  const GptLayout& reviewed = edit.reviewed;
  // Replacing drops one entry and adds two, so current must hold one more partition than reviewed;
  // a gap edit needs two more. Two reviewed partitions thus allow three or four.
  const bool replaces = edit.area.is_partition != 0;
  if (!same_header(reviewed, current)) return fail(Error::UnsafeLayout);
  if (current.partitions.size() != reviewed.partitions.size() + (replaces ? 1 : 2))
    return fail(Error::UnsafeLayout);
  for (const GptPartition& kept : reviewed.partitions) {
    if (replaces && kept.region.entry == edit.area.entry) continue;
    if (!present_in(kept, current)) return fail(Error::PreservedPartitionChanged);
  }
  uint64_t area_end = TRY(end_of(edit.area));
  TRY(check_planned(edit.esp, edit.area.start, area_end, current));
  TRY(check_planned(edit.root, edit.area.start, area_end, current));
  // The ESP end is exclusive, so an ESP ending exactly where the root starts passes; this test
  // also requires the ESP to lie before the root.
  if (TRY(end_of(edit.esp.region)) > edit.root.region.start) return fail(Error::UnsafeLayout);
  return {};
}

}  // namespace zox
