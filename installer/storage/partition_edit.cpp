/*
 * Applies a planned edit to a libfdisk context in memory. The order is fixed: re-read the table
 * and require it to equal the reviewed one, require the planned entries to be free, delete the
 * replaced partition, add the ESP and then the root, let libfdisk verify, and reject the edit if
 * libfdisk asked anything. The table is then read back from the context and checked with
 * check_layout_against_gpt, so what would be written is proved to be the plan.
 */
#include "installer/storage/partition_edit.h"

#include <algorithm>
#include <memory>
#include <string>

#include "installer/model/target_texts.h"

namespace zox {
namespace {

// Deleters that let unique_ptr drop the libfdisk reference on every early return in
// add_planned_partition.
struct PartitionUnref {
  void operator()(fdisk_partition* partition) const noexcept { fdisk_unref_partition(partition); }
};
struct ParttypeUnref {
  void operator()(fdisk_parttype* type) const noexcept { fdisk_unref_parttype(type); }
};

bool entry_in_use(const GptLayout& layout, uint64_t entry) {
  return std::ranges::any_of(layout.partitions,
                             [&](const GptPartition& p) { return p.region.entry == entry; });
}

// The planned entries must be free once the replaced partition is gone:
// libfdisk would otherwise refuse them or pick others.
bool planned_entries_free(const FreeSpaceEdit& edit) {
  // An entry counts as free if no reviewed partition uses it, or if it is the replaced partition's
  // entry. For gap_edit, entries 2 and 3 are free beside used entries 0 and 1; a replacement may
  // reuse the replaced entry.
  auto free_entry = [&](uint64_t entry) {
    return (edit.area.is_partition != 0 && entry == edit.area.entry) || !entry_in_use(edit.reviewed, entry);
  };
  return edit.esp.region.entry != edit.root.region.entry && free_entry(edit.esp.region.entry) &&
         free_entry(edit.root.region.entry);
}

Result<void> add_planned_partition(GptHandle& handle, const GptPartition& row) {
  fdisk_context* context = handle.context.get();
  std::unique_ptr<fdisk_partition, PartitionUnref> partition(fdisk_new_partition());
  if (!partition) return fail(Error::OutOfMemory);
  // libfdisk would take any text as an unknown type of its own.
  if (!is_uuid_text(row.type_guid)) return fail(Error::InvalidTable);
  fdisk_label* label = fdisk_get_label(context, nullptr);
  // Type, PARTUUID and name are held in std::string so that their c_str() pointers stay valid for
  // the libfdisk calls.
  std::string type_text = row.type_guid;
  std::unique_ptr<fdisk_parttype, ParttypeUnref> type(
      label != nullptr ? fdisk_label_parse_parttype(label, type_text.c_str()) : nullptr);
  if (!type) return fail(Error::InvalidTable);
  std::string uuid(row.region.partuuid_text());
  std::string name = row.name;
  fdisk_partition* p = partition.get();
  // fdisk_partition_size_explicit keeps libfdisk from aligning the size, so the row's exact sector
  // count is used; any failing setter stops the chain at once.
  if (fdisk_partition_set_partno(p, row.region.entry) != 0 || fdisk_partition_set_start(p, row.region.start) != 0 ||
      fdisk_partition_set_size(p, row.region.size) != 0 || fdisk_partition_size_explicit(p, 1) != 0 ||
      fdisk_partition_set_type(p, type.get()) != 0 || fdisk_partition_set_uuid(p, uuid.c_str()) != 0 ||
      fdisk_partition_set_name(p, name.c_str()) != 0)
    return fail(Error::FdiskFailed);
  size_t added = 0;
  if (fdisk_add_partition(context, p, &added) != 0) return fail(Error::FdiskFailed);
  // libfdisk reports the entry it actually used; any other entry than the planned one means the
  // table differs from the plan.
  if (added != row.region.entry) return fail(Error::UnsafeLayout);
  // Attributes are set after the add, on the entry libfdisk returned, which the line above has
  // shown equals the planned one.
  if (fdisk_gpt_set_partition_attrs(context, added, row.attributes) != 0) return fail(Error::FdiskFailed);
  return {};
}

}  // namespace

Result<void> apply_partition_edit(GptHandle& handle, const FreeSpaceEdit& edit) {
  GptLayout current = TRY(read_gpt_layout(handle));
  // This whole-table comparison is order-sensitive and runs before anything changes, so any change
  // since the review is reported as TargetChanged rather than as an unsafe layout.
  if (!gpt_layout_equal(current, edit.reviewed)) return fail(Error::TargetChanged);
  if (!planned_entries_free(edit)) return fail(Error::UnsafeLayout);
  fdisk_context* context = handle.context.get();
  // The replaced partition is deleted before anything is added, so its entry and sectors are free
  // for the new rows.
  if (edit.area.is_partition != 0 && fdisk_delete_partition(context, edit.area.entry) != 0)
    return fail(Error::FdiskFailed);
  TRY(add_planned_partition(handle, edit.esp));
  TRY(add_planned_partition(handle, edit.root));
  // Any problem libfdisk finds, or any question it had on the way, means the
  // table is not the one that was planned.
  if (fdisk_verify_disklabel(context) != 0) return fail(Error::FdiskFailed);
  if (handle.asked) return fail(Error::UnsafeLayout);
  // The table is read back from the edited context, so the final check sees what a write would put
  // on the disk.
  GptLayout edited = TRY(read_gpt_layout(handle));
  return check_layout_against_gpt(edit, edited);
}

}  // namespace zox
