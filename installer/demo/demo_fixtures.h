#pragma once
// The fixed data that --demo shows in place of the machine's: Wi-Fi networks,
// keyboard layouts, time zones, disks and install targets. Every text is
// static, so the demo never allocates.

#include <span>
#include <string_view>

#include "base/result.h"
#include "installer/model/gpt_region.h"
#include "installer/model/inventory_snapshot.h"

namespace zox {

inline constexpr size_t kDemoNetworkCount = 72;
inline constexpr size_t kDemoKeymapCount = 169;
inline constexpr size_t kDemoTimezoneCount = 128;
inline constexpr size_t kDemoDiskCount = 72;
inline constexpr size_t kDemoTargetCount = 7;

// The PARTUUIDs every demo plan gives its new partitions.
inline constexpr std::string_view kDemoEspPartuuid = "aaaaaaaa-2222-4333-8444-555555555555";
inline constexpr std::string_view kDemoRootPartuuid = "bbbbbbbb-2222-4333-8444-555555555555";

std::span<const ChoiceEntry> demo_networks() noexcept;
std::span<const ChoiceEntry> demo_keymaps() noexcept;
TimezoneCatalogue demo_timezones() noexcept;
std::span<const ChoiceEntry> demo_disks() noexcept;
std::span<const InstallTarget> demo_targets() noexcept;

// The whole fixture snapshot, with Wi-Fi available.
InventorySnapshot demo_snapshot() noexcept;

// The check --demo runs before the screens: every zone of the catalogue has
// all six texts non-empty and a local time of day of at most 1439 minutes.
// Otherwise InvalidInventory.
[[nodiscard]] Result<void> check_demo_timezones(const TimezoneCatalogue& catalogue) noexcept;

// check_demo_timezones over the demo's own catalogue.
[[nodiscard]] Result<void> check_demo_fixtures() noexcept;

}  // namespace zox
