/*
 * Answers every row question of the installer's screens from a fresh snapshot of the backend's
 * lists: how many rows a screen has, which disk or install target a disk-screen row is, and which
 * keymap rows the find text keeps. walk_disk_rows is the single enumeration behind both the disk
 * row count and the disk row lookup, so both see the same order. The keymap count and index both
 * go through row_matches_find. Each UiModel overload fetches its own snapshot, while the snapshot
 * overloads let a caller use one snapshot for several questions.
 */
#include "installer/ui/list_lookups.h"

#include <algorithm>

namespace zox {
namespace {

// Only A-Z change, so bytes of multi-byte UTF-8 characters are compared exactly.
char fold_ascii(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Requires at + needle.size() <= text.size(); both callers check this before calling.
bool equal_at(std::string_view text, size_t at, std::string_view needle) noexcept {
  for (size_t i = 0; i < needle.size(); ++i) {
    if (fold_ascii(text[at + i]) != fold_ascii(needle[i])) return false;
  }
  return true;
}

uint64_t debug_select_rows(const UiModel& model) noexcept {
  // The select screen always has at least one row: with no session, or a session with no
  // candidates, the count is 1.
  if (model.debug_session == nullptr) return 1;
  return std::max<uint64_t>(model.debug_session->candidates.size(), 1);
}

uint64_t keyboard_rows(const UiModel& model) noexcept {
  switch (model.detection_state) {
    case KeyboardScreenState::menu:
    case KeyboardScreenState::result:
      return 2;
    case KeyboardScreenState::manual_list:
      return filtered_row_count(model);
    case KeyboardScreenState::detecting:
      return 0;
  }
  // Reached only for a value outside the enumerators.
  return 0;
}

// Walks the flat disk list; `visit` answers true to stop at a row.
template <typename Visit>
uint64_t walk_disk_rows(const InventorySnapshot& snapshot, Visit&& visit) noexcept {
  // The targets of disk d are found by scanning the whole target list for its id. That way a
  // target on an unlisted disk is never visited, and the targets of one disk need not be adjacent.
  // The test's disks a, b, c with targets a-0, x-0, a-1, c-0, a-2 give the rows a, a-0, a-1, a-2,
  // b, c, c-0. The return value is the row where `visit` stopped, or the total row count.
  uint64_t row = 0;
  for (uint64_t d = 0; d < snapshot.disks.size(); ++d) {
    if (visit(row, d, nullptr, 0)) return row;
    ++row;
    uint64_t ordinal = 0;
    for (const InstallTarget& target : snapshot.targets) {
      if (target.disk_id != snapshot.disks[d].id) continue;
      if (visit(row, d, &target, ordinal)) return row;
      ++row;
      ++ordinal;
    }
  }
  return row;
}

}  // namespace

InventorySnapshot inventory_snapshot(const UiModel& model) noexcept {
  // With no ops table or no snapshot function, the snapshot is empty, so every list-based count is
  // 0.
  if (model.backend.ops == nullptr || model.backend.ops->snapshot == nullptr) return {};
  return model.backend.ops->snapshot(model.backend.context);
}

uint64_t screen_row_count(const UiModel& model) noexcept {
  switch (model.screen) {
    case Screen::welcome:
    case Screen::network:
      return 3;
    case Screen::wifi_network:
      return inventory_snapshot(model).networks.size();
    case Screen::keyboard:
      return keyboard_rows(model);
    case Screen::timezone:
      return inventory_snapshot(model).timezones.entries.size();
    case Screen::disk:
      return disk_row_count(model);
    case Screen::disk_confirm:
    case Screen::encryption:
    case Screen::boot_default:
    case Screen::summary:
    case Screen::debug_confirm:
    case Screen::debug_result:
      return 2;
    case Screen::complete:
      return 1;
    case Screen::failure:
      // Always one row, plus a second one only when the retry status is known and retry_possible
      // is nonzero. An unknown status stays at 1 whatever retry_possible holds.
      return model.retry_status_known ? 1u + (model.retry_possible != 0 ? 1u : 0u) : 1u;
    case Screen::debug_select:
      return debug_select_rows(model);
    default:
      return 0;
  }
}

DiskRow disk_entry_at(const InventorySnapshot& snapshot, uint64_t n) noexcept {
  DiskRow found;
  // Stops at row n only, so for n at or past the row count `found` keeps its defaults, with
  // present false.
  walk_disk_rows(snapshot, [&](uint64_t row, uint64_t disk, const InstallTarget* target, uint64_t ordinal) {
    if (row != n) return false;
    found.disk_index = disk;
    found.present = true;
    // A disk row leaves every target field empty and only sets disk_index.
    if (target != nullptr) {
      found.is_target = true;
      found.target_ordinal = ordinal;
      found.disk_id = target->disk_id;
      found.title = target->title;
      found.detail = target->detail;
      found.region = target->region;
      found.reason = target->reason;
    }
    return true;
  });
  return found;
}

DiskRow disk_entry_at(const UiModel& model, uint64_t n) noexcept {
  return disk_entry_at(inventory_snapshot(model), n);
}

uint64_t disk_row_count(const InventorySnapshot& snapshot) noexcept {
  // The visitor never stops the walk, so the walk returns the total row count.
  return walk_disk_rows(snapshot, [](uint64_t, uint64_t, const InstallTarget*, uint64_t) { return false; });
}

uint64_t disk_row_count(const UiModel& model) noexcept { return disk_row_count(inventory_snapshot(model)); }

const InstallTarget* disk_target_at(const InventorySnapshot& snapshot, uint64_t disk_index,
                                    uint64_t ordinal) noexcept {
  // An out-of-range disk index gives null instead of reading past the disk list.
  if (disk_index >= snapshot.disks.size()) return nullptr;
  uint64_t seen = 0;
  for (const InstallTarget& target : snapshot.targets) {
    if (target.disk_id != snapshot.disks[disk_index].id) continue;
    // The post-increment compares before counting, so ordinal 0 is the first target on the disk in
    // list order.
    if (seen++ == ordinal) return &target;
  }
  return nullptr;
}

bool contains_ignoring_ascii_case(std::string_view text, std::string_view needle) noexcept {
  if (needle.size() > text.size()) return false;
  // An empty needle matches at position 0 at once, even in empty text.
  for (size_t at = 0; at + needle.size() <= text.size(); ++at) {
    if (equal_at(text, at, needle)) return true;
  }
  return false;
}

bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix) noexcept {
  // The size check comes first, so equal_at never reads past the end of text.
  return prefix.size() <= text.size() && equal_at(text, 0, prefix);
}

bool row_matches_find(const UiModel& model, const ChoiceEntry& entry) noexcept {
  // An empty find text keeps every keymap row.
  std::string_view find = model.keymap_find_text.view();
  return contains_ignoring_ascii_case(entry.id, find) || contains_ignoring_ascii_case(entry.label, find);
}

uint64_t filtered_row_count(const UiModel& model) noexcept {
  uint64_t count = 0;
  for (const ChoiceEntry& entry : inventory_snapshot(model).keymaps) {
    if (row_matches_find(model, entry)) ++count;
  }
  return count;
}

std::optional<uint64_t> filtered_row_index(const UiModel& model, const InventorySnapshot& snapshot,
                                           uint64_t n) noexcept {
  uint64_t seen = 0;
  for (uint64_t i = 0; i < snapshot.keymaps.size(); ++i) {
    if (!row_matches_find(model, snapshot.keymaps[i])) continue;
    // n counts kept rows only. With find text "zox-g" over the test keymaps, n = 0 gives index 2.
    if (seen++ == n) return i;
  }
  return std::nullopt;
}

std::optional<uint64_t> filtered_row_index(const UiModel& model, uint64_t n) noexcept {
  return filtered_row_index(model, inventory_snapshot(model), n);
}

std::string_view selected_disk_label(const UiModel& model) noexcept {
  InventorySnapshot snapshot = inventory_snapshot(model);
  // A choice that no longer names a disk shows no disk rather than another one.
  if (model.selected_disk >= snapshot.disks.size()) return "No eligible target disk";
  return snapshot.disks[model.selected_disk].label;
}

}  // namespace zox
