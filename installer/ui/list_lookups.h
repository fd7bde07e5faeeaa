#pragma once
// The queries that turn the backend's InventorySnapshot into the rows of the
// screens: how many rows a screen has, which disk or install target a row of
// the disk screen is, and which keymap rows the manual list's filter keeps.
// Key handling, the state machine and the drawing all count rows through
// these, so the cursor and what is drawn always agree.

#include <cstdint>
#include <optional>
#include <string_view>

#include "installer/model/choice_entry.h"
#include "installer/model/gpt_region.h"
#include "installer/model/inventory_snapshot.h"
#include "installer/console/keymap_table.h"
#include "installer/ui/ui_model.h"

namespace zox {

// The backend's lists as they stand now; empty without a backend. Read afresh
// whenever a row is needed and never stored.
InventorySnapshot inventory_snapshot(const UiModel& model) noexcept;

// Number of selectable rows of the current screen (0 on the text-field
// screens, progress and the diagnostics screens that only wait).
uint64_t screen_row_count(const UiModel& model) noexcept;

// One row of the disk screen's flat list: each disk row followed by the
// install targets on that disk.
struct DiskRow {
  uint64_t disk_index = 0;
  uint64_t target_ordinal = 0;  // position among the targets of its disk
  // For a target row, the target's fields; empty for a disk row.
  std::string_view disk_id;
  std::string_view title;
  std::string_view detail;
  GptRegion region;
  std::optional<std::string_view> reason;
  bool is_target = false;
  bool present = false;  // false past the end of the list
};

DiskRow disk_entry_at(const InventorySnapshot& snapshot, uint64_t n) noexcept;
DiskRow disk_entry_at(const UiModel& model, uint64_t n) noexcept;

// Disks plus every install target whose disk id is one of the disks' ids.
uint64_t disk_row_count(const InventorySnapshot& snapshot) noexcept;
uint64_t disk_row_count(const UiModel& model) noexcept;

// The install target at `ordinal` among the targets of disk row `disk_index`,
// or null.
const InstallTarget* disk_target_at(const InventorySnapshot& snapshot, uint64_t disk_index,
                                    uint64_t ordinal) noexcept;

// Whether `needle` occurs in `text`, ASCII letters compared without regard to
// case and every other byte exactly; the empty needle occurs everywhere.
bool contains_ignoring_ascii_case(std::string_view text, std::string_view needle) noexcept;
bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix) noexcept;

// Whether the keymap row's id or label contains keymap_find_text.
bool row_matches_find(const UiModel& model, const ChoiceEntry& entry) noexcept;
// The number of keymap rows the filter keeps.
uint64_t filtered_row_count(const UiModel& model) noexcept;
// The snapshot index of the n-th kept keymap row (from 0), or nothing.
std::optional<uint64_t> filtered_row_index(const UiModel& model, uint64_t n) noexcept;
std::optional<uint64_t> filtered_row_index(const UiModel& model, const InventorySnapshot& snapshot,
                                           uint64_t n) noexcept;

// "No eligible target disk" without disks, else the label of the chosen disk.
std::string_view selected_disk_label(const UiModel& model) noexcept;

}  // namespace zox
