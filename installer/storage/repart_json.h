#pragma once
// What a systemd-repart dry run reports, read and checked: the partitions it
// would create must be exactly the installer's, on the target disk, and
// every other partition must stay as it is.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zox {

inline constexpr std::string_view kEspTypeGuid = "c12a7328-f81f-11d2-ba4b-00a0c93ec93b";
inline constexpr std::string_view kRootX86TypeGuid = "4f68bce3-e8cd-4db1-96e7-fbcaf984b709";

// One partition of a dry run's JSON output.
struct RepartPartition {
  std::string type;  // UUID text; the ESP and x86-64 root types lowercase
  std::string uuid;
  uint64_t partno = 0;
  std::string node;
  uint64_t offset = 0;    // bytes
  uint64_t raw_size = 0;  // bytes
  std::string activity;   // "create", "unchanged", ...

  bool operator==(const RepartPartition&) const = default;
};

// A dry run's standard output: a non-empty array of partition objects.
// InvalidRepartJson.
[[nodiscard]] Result<std::vector<RepartPartition>> parse_repart_json(std::string_view text);

// Exactly the expected partitions are created, and nothing else changes.
// UnsafeRepartPlan.
[[nodiscard]] Result<void> check_repart_plan(const std::vector<RepartPartition>& partitions, bool free_space,
                                             uint64_t required_bytes);

// Every partition node is a partition of the target. UnsafeRepartPlan.
[[nodiscard]] Result<void> check_repart_nodes(const std::vector<RepartPartition>& partitions,
                                              std::string_view target_device);

}  // namespace zox
