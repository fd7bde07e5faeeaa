/*
 * Turns each disk of an inventory into install-target rows: one per partition lsblk listed and one
 * per free GPT region, each carrying the reason it may not be used, if any. judge_disk reads a
 * disk's GPT once. TargetBuilder then matches every partition to a table entry by PARTUUID and
 * judges it, and afterwards judges the table's free gaps. Titles and details are built as strings,
 * moved into the list's text store and referenced from rows as views. Each disk's rows are then
 * stably sorted by start, so rows stay grouped disk by disk.
 */
#include "installer/storage/install_targets.h"

#include <algorithm>
#include <optional>

#include "installer/blockdev/lsblk_json.h"
#include "installer/model/validators.h"
#include "installer/storage/gpt_reader.h"

namespace zox {
namespace {

constexpr uint64_t kMiB = 1 << 20;

// Rows hold reasons as views, so these constants give them text that lives for the whole program.
constexpr std::string_view kReasonNeedsGptStorage = "Requires idle, writable GPT storage";
constexpr std::string_view kReasonUnreadableGpt = "Cannot read a healthy GPT";
constexpr std::string_view kReasonNoIdentity = "Partition identity unavailable";
constexpr std::string_view kReasonReadOnlyPartition = "Read-only partition";
constexpr std::string_view kReasonContainer = "Swap or unsupported storage container";
constexpr std::string_view kReasonNoEntry = "Needs one additional free GPT entry";
constexpr std::string_view kReasonSupportPartition = "Installer support partition";
constexpr std::string_view kReasonTooSmall = "Needs at least 16 GiB total";
constexpr std::string_view kReasonNoEntries = "Needs two free GPT entries";
constexpr std::string_view kSupportPartitionLabel = "ZOXLOGS";

// The disk's table, or why its partitions cannot be used.
struct DiskVerdict {
  // judge_disk sets exactly one of these: the layout when the table was read, otherwise the text
  // saying why it was not.
  std::optional<GptLayout> layout;
  std::optional<std::string_view> text;
};

DiskVerdict judge_disk(const DiskEntry& disk) {
  // A disk's own reason, such as a mounted filesystem, wins over the generic one; the view points
  // into the inventory.
  if (!disk.gpt_ready) return {std::nullopt, disk.reason ? std::string_view(*disk.reason) : kReasonNeedsGptStorage};
  GptHandle handle;
  if (Result<void> opened = open_gpt_readonly(handle, disk.path); !opened) {
    // The error's name itself becomes the reason, for example PendingGptRepair or FdiskFailed.
    return {std::nullopt, error_name(opened.error())};
  }
  Result<GptLayout> layout = read_gpt_layout(handle);
  if (!layout) return {std::nullopt, kReasonUnreadableGpt};
  return {std::move(*layout), std::nullopt};
}

class TargetBuilder {
 public:
  TargetBuilder(InstallTargetList& list, const DiskEntry& disk, uint64_t minimum_bytes)
      : list_(list), disk_(disk), minimum_bytes_(minimum_bytes) {}

  Result<void> partition(const PartitionEntry& entry, const DiskVerdict& verdict);
  Result<void> gap(const GptRegion& gap, const GptLayout& layout);

 private:
  // Strings in a deque do not move when more are appended, so the returned view stays valid for as
  // long as the list lives.
  std::string_view keep(std::string text) { return list_.texts.emplace_back(std::move(text)); }

  InstallTargetList& list_;
  const DiskEntry& disk_;
  uint64_t minimum_bytes_;
};

Result<void> TargetBuilder::partition(const PartitionEntry& entry, const DiskVerdict& verdict) {
  // A zero logical sector size would divide by zero below; 1 leaves such a region counted in
  // bytes.
  uint64_t sector_size = disk_.log_sec != 0 ? disk_.log_sec : 1;
  const GptPartition* match = nullptr;
  if (verdict.layout) {
    for (const GptPartition& p : verdict.layout->partitions) {
      // An empty PARTUUID never matches, and case is ignored, so an upper-case lsblk PARTUUID
      // still finds its entry.
      if (!entry.partuuid.empty() && equal_ignoring_ascii_case(p.region.partuuid_text(), entry.partuuid)) {
        match = &p;
        break;
      }
    }
  }
  GptRegion region;
  if (match != nullptr) {
    region = match->region;
  } else {
    uint64_t start_bytes = 0;
    // lsblk gives the start in 512-byte units whatever the sector size. For example, start 16384
    // on a 4096-byte-sector disk is 8388608 bytes, which is LBA 2048. A start of 2^55 or more
    // overflows and fails the whole collection.
    if (__builtin_mul_overflow(entry.start, uint64_t{512}, &start_bytes)) return fail(Error::Overflow);
    // The size is already in bytes. Only an unmatched partition gets this region, so its other
    // fields keep their defaults, including is_partition 0.
    region = GptRegion{.start = start_bytes / sector_size, .size = entry.size / sector_size};
  }

  // Each rule below overrides the ones before it.
  std::optional<std::string_view> reason;
  if (match != nullptr) reason = protected_partition_reason(*match);
  if (!verdict.layout) reason = verdict.text;
  // Without a table, the verdict's text is already set, so this applies only to a table read
  // without this PARTUUID.
  if (match == nullptr && !reason) reason = kReasonNoIdentity;
  if (entry.read_only) reason = kReasonReadOnlyPartition;
  if (is_container_fstype(entry.fstype)) reason = kReasonContainer;
  // A layout with no reason yet implies a match, because unmatched partitions were given a reason
  // two lines up. A table with every entry used fails here, while one free entry lets the
  // partition pass.
  if (verdict.layout && !reason && !find_free_gpt_entries(*verdict.layout, match->region.entry))
    reason = kReasonNoEntry;
  // The comparison is exact and case-sensitive, so the label zoxlogs does not count.
  if (entry.label == kSupportPartitionLabel) reason = kReasonSupportPartition;
  // entry.size is in bytes; a partition exactly minimum_bytes_ long passes.
  if (!reason && entry.size < minimum_bytes_) reason = kReasonTooSmall;

  // Sizes are truncated to whole MiB.
  std::string title = sanitize_device_text(entry.path) + "  " + std::to_string(entry.size / kMiB) + " MiB  " +
                      sanitize_device_text(entry.fstype);
  // The type is shown too; like every device text it is kept to printable bytes.
  std::string detail = "PARTLABEL: " + sanitize_device_text(entry.partlabel) + "\nFS label: " +
                       sanitize_device_text(entry.label) + "\nType: " + sanitize_device_text(entry.parttype);
  list_.targets.push_back(InstallTarget{
      .disk_id = disk_.id, .title = keep(std::move(title)), .detail = keep(std::move(detail)), .region = region,
      .reason = reason});
  return {};
}

Result<void> TargetBuilder::gap(const GptRegion& gap, const GptLayout& layout) {
  uint64_t bytes = 0;
  // Gap sizes come from the table in its own sectors; for example, 38912 sectors of 512 bytes are
  // 19922944 bytes.
  if (__builtin_mul_overflow(gap.size, layout.sector_size, &bytes)) return fail(Error::Overflow);
  std::optional<std::string_view> reason;
  if (bytes < minimum_bytes_) {
    reason = kReasonTooSmall;
  } else if (!find_free_gpt_entries(layout)) {
    reason = kReasonNoEntries;
  }
  std::string title =
      "Unallocated  " + std::to_string(bytes / kMiB) + " MiB  at LBA " + std::to_string(gap.start);
  list_.targets.push_back(InstallTarget{
      .disk_id = disk_.id, .title = keep(std::move(title)), .detail = kGapDetail, .region = gap, .reason = reason});
  return {};
}

}  // namespace

Result<InstallTargetList> collect_install_targets(const DiskInventory& inventory, uint64_t minimum_bytes) {
  InstallTargetList list;
  for (const DiskEntry& disk : inventory.disks) {
    // The table is read once per disk and shared by all of that disk's partitions and gaps.
    DiskVerdict verdict = judge_disk(disk);
    // Marks where this disk's rows begin, so the sort below touches only them.
    size_t first = list.targets.size();
    TargetBuilder builder(list, disk, minimum_bytes);
    for (const PartitionEntry& entry : disk.partitions) TRY(builder.partition(entry, verdict));
    if (verdict.layout) {
      for (const GptRegion& gap : verdict.layout->free_regions) TRY(builder.gap(gap, *verdict.layout));
    }
    // The sort is stable, so rows with equal starts keep the partitions-then-gaps order in which
    // they were added.
    std::stable_sort(list.targets.begin() + static_cast<ptrdiff_t>(first), list.targets.end(),
                     [](const InstallTarget& a, const InstallTarget& b) { return a.region.start < b.region.start; });
  }
  return list;
}

}  // namespace zox
