#pragma once
// The lists the screens choose from, as BackendInterface.snapshot answers
// them. A snapshot owns nothing: its lists refer to storage of the backend
// that answered, which stays valid while that backend lives.

#include <span>
#include <string_view>

#include "installer/model/choice_entry.h"
#include "installer/model/install_target.h"
#include "installer/model/timezone_catalogue.h"
#include "installer/model/wifi_status.h"

namespace zox {

struct InventorySnapshot {
  std::span<const ChoiceEntry> networks;  // in the order of the network list
  std::span<const ChoiceEntry> keymaps;
  TimezoneCatalogue timezones;
  std::span<const ChoiceEntry> disks;  // every disk but the live medium
  std::span<const InstallTarget> targets;
  std::span<const std::string_view> step_titles;
  WifiStatus wifi_status = WifiStatus::available;
};

// The six installation step titles, in step order; stage_step events index them.
std::span<const std::string_view> install_step_titles() noexcept;

}  // namespace zox
