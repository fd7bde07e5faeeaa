/*
 * Reads a GPT through one libfdisk context held in a GptHandle. open_gpt_readonly installs the ask
 * handler, binds the device and accepts the table only if libfdisk neither asked, warned nor
 * changed anything. read_gpt_layout must come after it and lists partitions, gaps and geometry
 * from the same context. The asked flag is shared state: the handler sets it and each stage checks
 * it. The remaining functions judge a read layout: which table entries are free, and whether a
 * partition may be replaced.
 */
#include "installer/storage/gpt_reader.h"

#include <stdlib.h>

#include <algorithm>

#include "installer/model/target_texts.h"
#include "installer/model/validators.h"

namespace zox {
namespace {

// Only for this type is attribute bit 63 disregarded.
constexpr std::string_view kX86RootType = "4f68bce3-e8cd-4db1-96e7-fbcaf984b709";
// Types of partitions whose contents may give way to the new system.
constexpr std::string_view kReplaceableTypes[] = {
    "ebd0a0a2-b9e5-4433-87c0-68b6b72699c7",  // Microsoft basic data
    "0fc63daf-8483-4772-8e79-3d69d8477de4",  // Linux file system
    kX86RootType,
    "ca7d7ccb-63ed-4c53-861c-1742536059cc",  // LUKS
};
// An fstype counts as a container only on an exact match, ignoring letter case.
constexpr std::string_view kContainerTypes[] = {"LVM2_member", "linux_raid_member", "zfs_member", "bcache", "swap"};
constexpr uint64_t kAutoMountBit = 1ull << 63;

// libfdisk tables are reference-counted; the deleter drops the reference on every return path.
struct TableUnref {
  void operator()(fdisk_table* table) const noexcept { fdisk_unref_table(table); }
};
using UniqueTable = std::unique_ptr<fdisk_table, TableUnref>;

// The disk label id comes back as malloc'ed text, which this deleter frees.
struct CFree {
  void operator()(char* text) const noexcept { free(text); }
};

// Nested or container entries are refused as unsupported. An entry without a number, or with a
// missing or malformed UUID or type text, makes the table invalid. A missing name becomes empty
// text.
Result<GptPartition> read_partition(GptHandle& handle, fdisk_partition* entry) {
  if (fdisk_partition_is_nested(entry) || fdisk_partition_is_container(entry)) return fail(Error::UnsupportedTable);
  if (!fdisk_partition_has_partno(entry)) return fail(Error::InvalidTable);
  size_t partno = fdisk_partition_get_partno(entry);
  const char* uuid = fdisk_partition_get_uuid(entry);
  fdisk_parttype* type = fdisk_partition_get_type(entry);
  const char* type_text = type != nullptr ? fdisk_parttype_get_string(type) : nullptr;
  if (uuid == nullptr || type_text == nullptr || !is_uuid_text(uuid) || !is_uuid_text(type_text))
    return fail(Error::InvalidTable);
  uint64_t attributes = 0;
  // Attributes are read through the GPT label by entry number, not from the partition object.
  if (fdisk_gpt_get_partition_attrs(handle.context.get(), partno, &attributes) != 0) return fail(Error::FdiskFailed);
  const char* name = fdisk_partition_get_name(entry);
  return GptPartition{
      .region = {.start = fdisk_partition_get_start(entry),
                 .size = fdisk_partition_get_size(entry),
                 .entry = partno,
                 .is_partition = 1,
                 .partuuid = partuuid_from(uuid)},
      .type_guid = type_text,
      .name = name != nullptr ? name : "",
      .attributes = attributes,
  };
}

// Any failing entry aborts the whole read. Sorting then puts the partitions in entry order,
// whatever order the table listed them in.
Result<void> read_partitions(GptHandle& handle, GptLayout& layout) {
  fdisk_table* raw = nullptr;
  if (fdisk_get_partitions(handle.context.get(), &raw) != 0) return fail(Error::FdiskFailed);
  UniqueTable table(raw);
  size_t count = fdisk_table_get_nents(table.get());
  for (size_t i = 0; i < count; ++i) {
    fdisk_partition* entry = fdisk_table_get_partition(table.get(), i);
    if (entry == nullptr) return fail(Error::InvalidTable);
    layout.partitions.push_back(TRY(read_partition(handle, entry)));
  }
  std::stable_sort(layout.partitions.begin(), layout.partitions.end(),
                   [](const GptPartition& a, const GptPartition& b) { return a.region.entry < b.region.entry; });
  return {};
}

Result<void> read_gaps(GptHandle& handle, GptLayout& layout) {
  fdisk_table* raw = nullptr;
  if (fdisk_get_freespaces(handle.context.get(), &raw) != 0) return fail(Error::FdiskFailed);
  UniqueTable table(raw);
  // A null free-space table is taken to mean no gaps.
  size_t count = raw != nullptr ? fdisk_table_get_nents(table.get()) : 0;
  for (size_t i = 0; i < count; ++i) {
    fdisk_partition* entry = fdisk_table_get_partition(table.get(), i);
    // Entries not marked as free space are skipped rather than refused.
    if (entry == nullptr || !fdisk_partition_is_freespace(entry)) continue;
    layout.free_regions.push_back(GptRegion{.start = fdisk_partition_get_start(entry),
                                            .size = fdisk_partition_get_size(entry)});
  }
  return {};
}

}  // namespace

// Information returns 0 and leaves the handle unmarked. Warnings mark it but return 0. Every other
// type marks it and returns -1, refusing the question.
int fdisk_ask_handler(fdisk_context*, fdisk_ask* ask, void* data) {
  auto* handle = static_cast<GptHandle*>(data);
  int type = fdisk_ask_get_type(ask);
  if (type == FDISK_ASKTYPE_INFO) return 0;
  handle->asked = 1;
  if (type == FDISK_ASKTYPE_WARN || type == FDISK_ASKTYPE_WARNX) return 0;
  return -1;
}

Result<void> open_gpt_readonly(GptHandle& handle, std::string_view path, std::optional<int> fd) {
  // Cleared first, so a failure leaves the handle empty and no old asked flag carries over.
  handle.context.reset();
  handle.asked = 0;
  std::unique_ptr<fdisk_context, GptHandle::ContextUnref> context(fdisk_new_context());
  if (!context) return fail(Error::OutOfMemory);
  // The handler receives the handle's address, so the handle must not move while the context
  // lives. Dialogs are off and wiping is off.
  if (fdisk_set_ask(context.get(), fdisk_ask_handler, &handle) != 0 ||
      fdisk_disable_dialogs(context.get(), 1) != 0 || fdisk_enable_wipe(context.get(), 0) != 0)
    return fail(Error::FdiskFailed);
  std::string path_text(path);
  // A caller's descriptor is assigned with readonly 0, matching how it was opened; a bare path is
  // opened read-only.
  int assigned = fd ? fdisk_assign_device_by_fd(context.get(), *fd, path_text.c_str(), /*readonly=*/0)
                    : fdisk_assign_device(context.get(), path_text.c_str(), /*readonly=*/1);
  if (assigned != 0) return fail(Error::FdiskFailed);

  fdisk_label* label = fdisk_get_label(context.get(), nullptr);
  // A missing label (no table at all), any non-GPT label or a hybrid GPT all give
  // UnsupportedTable.
  if (label == nullptr || !fdisk_is_labeltype(context.get(), FDISK_DISKLABEL_GPT) ||
      fdisk_gpt_is_hybrid(context.get()))
    return fail(Error::UnsupportedTable);
  // A table libfdisk changed in memory while reading it needs a repair that
  // this reader will not make.
  if (handle.asked || fdisk_label_is_changed(label)) return fail(Error::PendingGptRepair);
  // Verification can itself warn, so the flag is checked again after it, before the problem count.
  int problems = fdisk_verify_disklabel(context.get());
  if (handle.asked) return fail(Error::PendingGptRepair);
  if (problems != 0) return fail(Error::FdiskFailed);
  // The context is stored only once every check has passed.
  handle.context = std::move(context);
  return {};
}

Result<GptLayout> read_gpt_layout(GptHandle& handle) {
  // Requires a handle that open_gpt_readonly filled successfully.
  if (!handle.context) return fail(Error::FdiskFailed);
  GptLayout layout;
  TRY(read_partitions(handle, layout));
  TRY(read_gaps(handle, layout));
  char* raw_guid = nullptr;
  if (fdisk_get_disklabel_id(handle.context.get(), &raw_guid) != 0) return fail(Error::InvalidTable);
  std::unique_ptr<char, CFree> guid(raw_guid);
  // Listing partitions and gaps can also raise messages, so the flag is checked once more.
  if (guid == nullptr || !is_uuid_text(guid.get()) || handle.asked) return fail(Error::InvalidTable);
  layout.disk_guid = guid.get();
  fdisk_context* context = handle.context.get();
  // Every figure below is in sectors of this size.
  layout.sector_size = fdisk_get_sector_size(context);
  layout.total_sectors = fdisk_get_nsectors(context);
  layout.first_lba = fdisk_get_first_lba(context);
  layout.last_lba = fdisk_get_last_lba(context);
  layout.table_entries = fdisk_get_npartitions(context);
  return layout;
}

// Entries are 0-based and scanned upward from 0. For example, with four entries and 0, 1 and 3 in
// use, and no replaced entry, only 2 is found, so the call fails. With replaced = 1 the result is
// {1, 2}.
Result<std::array<uint64_t, 2>> find_free_gpt_entries(const GptLayout& layout, std::optional<uint64_t> replaced) {
  auto used = [&](uint64_t entry) {
    return std::any_of(layout.partitions.begin(), layout.partitions.end(),
                       [&](const GptPartition& p) { return p.region.entry == entry; });
  };
  std::array<uint64_t, 2> entries{};
  size_t found = 0;
  if (replaced) entries[found++] = *replaced;
  for (uint64_t entry = 0; entry < layout.table_entries && found < entries.size(); ++entry) {
    if (!used(entry)) entries[found++] = entry;
  }
  if (found < entries.size()) return fail(Error::InsufficientGptSlots);
  return entries;
}

std::optional<std::string_view> protected_partition_reason(const GptPartition& partition) noexcept {
  uint64_t attributes = partition.attributes;
  // Bit 63 is cleared only for the x86-64 root type. So a root partition with just bit 63 passes,
  // while a Linux file system partition with bit 63 is protected.
  if (equal_ignoring_ascii_case(partition.type_guid, kX86RootType)) attributes &= ~kAutoMountBit;
  // Attributes are checked before the type, so an ESP with bit 0 set reports the attribute reason.
  if (attributes != 0) return kReasonProtectedAttributes;
  bool replaceable = std::any_of(std::begin(kReplaceableTypes), std::end(kReplaceableTypes),
                                 [&](std::string_view type) { return equal_ignoring_ascii_case(partition.type_guid, type); });
  if (!replaceable) return kReasonReservedType;
  return std::nullopt;
}

bool is_container_fstype(std::string_view fstype) noexcept {
  // The match is exact apart from letter case.
  return std::any_of(std::begin(kContainerTypes), std::end(kContainerTypes),
                     [&](std::string_view type) { return equal_ignoring_ascii_case(fstype, type); });
}

}  // namespace zox
