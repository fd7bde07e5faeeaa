#pragma once
// The review of a chosen target into a plan: a whole disk for systemd-repart,
// or a free area of a GPT disk (a gap, or a partition that gives way) for a
// libfdisk edit, together with the boot decisions. The review proves that
// the disk and the live source are still the ones the user saw, that the
// new partitions fit and that the firmware can take an entry, and it looks
// into the disk's ESPs for boot managers, Windows and earlier installations.
// It writes nothing to a disk or to the firmware: libfdisk works on a
// read-only context, systemd-repart only dry-runs, ESPs are mounted
// read-only and taken down again.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "installer/blockdev/sysfs_walker.h"
#include "installer/firmware/boot_policy.h"
#include "installer/model/artifact_store.h"
#include "installer/model/backend_requests.h"
#include "installer/model/gpt_partition.h"
#include "installer/model/plan_summary.h"
#include "installer/process/command_runner.h"
#include "installer/storage/disk_inventory.h"
#include "installer/storage/gpt_reader.h"
#include "installer/storage/repart_plan.h"

namespace zox {

// What the review needs of the engine.
struct ReviewContext {
  CommandRunner runner;
  SysfsWalker walker;
  ArtifactStore store;
  uint64_t minimum_bytes = kMinimumTargetBytes;
  const DiskInventory* inventory = nullptr;  // the one the user chose from
  const std::atomic<uint8_t>* cancel = nullptr;
};

// The request as reviewed, without its disk id.
struct ReviewOptions {
  std::optional<GptRegion> region;
  uint8_t free_space = 0;
  uint8_t encrypt = 0;
  BootOrder boot_order = BootOrder::zox_first;
};

// What the installation executes. Cleared by its owner before every review,
// except plan_id, which counts the successful reviews.
struct TargetPlan {
  std::optional<RepartPlan> repart_plan;  // whole disk: the staged and dry-run definitions
  std::string disk_id;
  ReviewOptions options;
  uint8_t present = 0;
  uint64_t plan_id = 0;
  // Free space: the table as reviewed, the approved area, the two new rows.
  GptLayout layout;
  GptRegion area;
  GptPartition esp_partition;
  GptPartition root_partition;
  uint64_t source_bytes = 0;
  uint8_t encrypt = 0;
  uint8_t edit_present = 0;
  BootPolicy boot;
};

inline constexpr uint64_t kPlannedEspBytes = 1ull << 30;
inline constexpr std::string_view kPlannedEspName = "Zox ESP";
inline constexpr std::string_view kPlannedRootName = "Zox";
inline constexpr uint64_t kPlannedRootAttributes = uint64_t{1} << 63;
inline constexpr std::string_view kLogPartitionLabel = "ZOXLOGS";

// Reviews the request into `plan` (whose earlier contents the caller has
// cleared) and returns the summary for the screens. A staged systemd-repart
// attempt stays in the plan also on failure: the caller discards it.
[[nodiscard]] Result<PlanSummary> review_target_plan(const ReviewContext& context, const ReviewRequest& request,
                                                     TargetPlan& plan);

// Whether the loader path is one a supported boot manager lives at:
// systemd-boot, or a GRUB in a directory of its own under \EFI\.
bool is_supported_manager_loader(std::string_view loader) noexcept;

}  // namespace zox
