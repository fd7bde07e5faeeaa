#pragma once
// The 22 steps of an installation that the progress percent counts, each with
// its weight. Their names are the words of the log lines and the screens.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zox {

enum class WorkItem : uint8_t {
  validation = 0,
  preflight = 1,
  shared_esp = 2,
  revalidation = 3,
  storage_prepare = 4,
  copy_image = 5,
  storage_finish = 6,
  open_encryption = 7,
  check_filesystem = 8,
  resize_filesystem = 9,
  mount_target = 10,
  system_files = 11,
  wifi_profile = 12,
  accounts = 13,
  policies = 14,
  services = 15,
  boot = 16,
  verify = 17,
  sync_target = 18,
  unmount_target = 19,
  close_encryption = 20,
  cleanup = 21,
};

inline constexpr size_t kWorkItemCount = 22;

std::string_view work_item_name(WorkItem item) noexcept;

// The share of the progress bar the item stands for, relative to the other
// counting items.
uint32_t work_item_weight(WorkItem item) noexcept;

}  // namespace zox
