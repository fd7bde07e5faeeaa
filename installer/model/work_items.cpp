/*
 * Looks up each WorkItem's log name and progress weight in one table indexed by the enum value. An
 * index past the table gives "unknown" and weight 0.
 */
#include "installer/model/work_items.h"

#include <array>

namespace zox {
namespace {

// Entries must stay in enum order, since the enum value is the index. The 22 weights sum to 99, so
// copy_image's 60 is about 61% of the total.
struct WorkItemInfo {
  std::string_view name;
  uint32_t weight;
};

// Copying the image dominates an installation, so it carries most weight.
constexpr std::array<WorkItemInfo, kWorkItemCount> kItems = {{
    {"validation", 1},       {"preflight", 1},     {"shared_esp", 1},     {"revalidation", 1},
    {"storage_prepare", 1},  {"copy_image", 60},   {"storage_finish", 5}, {"open_encryption", 1},
    {"check_filesystem", 3}, {"resize_filesystem", 3}, {"mount_target", 1}, {"system_files", 1},
    {"wifi_profile", 1},     {"accounts", 1},      {"policies", 1},       {"services", 1},
    {"boot", 5},             {"verify", 5},        {"sync_target", 3},    {"unmount_target", 1},
    {"close_encryption", 1}, {"cleanup", 1},
}};

}  // namespace

std::string_view work_item_name(WorkItem item) noexcept {
  auto index = static_cast<size_t>(item);
  return index < kItems.size() ? kItems[index].name : "unknown";
}

uint32_t work_item_weight(WorkItem item) noexcept {
  auto index = static_cast<size_t>(item);
  return index < kItems.size() ? kItems[index].weight : 0;
}

}  // namespace zox
