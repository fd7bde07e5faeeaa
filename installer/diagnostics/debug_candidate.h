#pragma once
// An installed system the diagnostics can read, and the inventory a
// discovery produced. Records only: the discovery that fills them lives with
// the diagnostics.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "installer/model/disk_entry.h"

namespace zox {

struct DebugCandidate {
  DiskEntry disk;            // the whole disk, as the tree listed it
  PartitionEntry partition;  // the candidate root partition
  std::string label;         // partition path, size in GiB and state word
  std::optional<PartitionEntry> esp;  // the disk's EFI system partition, when one qualifies
  uint8_t locked = 0;        // 1 for an encrypted system that needs its passphrase
};

// Everything one discovery found. Owning it whole means that dropping the
// inventory releases all of it in one step.
struct CandidateInventory {
  SourceDevice live_root;
  std::vector<std::string> leaf_disks;  // whole disks that hold the live root
  std::vector<DiskEntry> disks;
  std::vector<DebugCandidate> candidates;
};

}  // namespace zox
