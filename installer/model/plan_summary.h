#pragma once
// What a target review tells the screens about the plan it made: where the
// new partitions go, what stays, and how the machine will boot. It travels
// whole inside a plan_ready event, so it is plain data without pointers.

#include <array>
#include <cstdint>

#include "installer/model/gpt_region.h"

namespace zox {

struct PlanRow {
  uint64_t number = 0;  // 1-based GPT entry number
  uint64_t start = 0;   // sectors (free space) or bytes (whole disk)
  uint64_t size = 0;    // the same unit as start
  std::array<char, kPartuuidTextSize> partuuid{};
};

// PlanSummary.status values.
inline constexpr uint8_t kPlanStatusReady = 0;
inline constexpr uint8_t kPlanStatusNoExistingBootDefault = 1;
inline constexpr uint8_t kPlanStatusUnavailable = 2;
inline constexpr uint8_t kPlanStatusSectorSizeUnsupported = 3;

// PlanSummary.windows_route values (free space only; 0 on a whole disk).
inline constexpr uint8_t kWindowsRouteVerifiedUnused = 0;
inline constexpr uint8_t kWindowsRouteUsed = 1;
inline constexpr uint8_t kWindowsRouteAbsent = 2;
inline constexpr uint8_t kWindowsRouteUnverified = 3;

struct PlanSummary {
  uint64_t plan_id = 0;      // 0 when no plan is available
  uint64_t sector_size = 0;  // free space: the disk's logical sector size; whole disk: 0
  uint64_t area_start = 0;
  uint64_t area_sectors = 0;
  PlanRow esp;
  PlanRow root;
  uint64_t preserved_partitions = 0;
  uint8_t ready = 0;
  uint8_t status = kPlanStatusReady;
  uint8_t free_space = 0;
  uint8_t replaces_partition = 0;
  uint8_t encrypt = 0;
  uint8_t keep_existing = 0;  // the request's boot_order
  uint8_t removes_stale_routes = 0;
  uint8_t windows_route = 0;  // 2 bits
  uint8_t grub_windows = 0;   // 1 zox_grub_windows, 0 direct_systemd_boot
};

// The summary of a failed or refused review: not ready, with the status
// (kPlanStatusNoExistingBootDefault, kPlanStatusSectorSizeUnsupported or
// kPlanStatusUnavailable), all else 0.
constexpr PlanSummary unavailable_plan_summary(uint8_t status) noexcept {
  PlanSummary summary{};
  summary.status = status;
  return summary;
}

}  // namespace zox
