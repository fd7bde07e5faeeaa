#pragma once
// One adopted copy of the engine's inventory snapshot, as the screens read it
// without a lock. A generation never changes once it is published, and every
// generation stays until the media run ends, so a screen that still holds the
// lists of an older one never reads freed memory. Refreshes happen only after
// a failed installation, so the generations kept are few.

#include <memory>
#include <vector>

#include "base/result.h"
#include "installer/model/inventory_snapshot.h"

namespace zox {

class SnapshotGeneration {
 public:
  // The disk and target lists are copied with all their texts into one block;
  // the network, keymap and time zone lists stay views into the engine,
  // which lives as long as the generations. OutOfMemory when a copy fails.
  [[nodiscard]] static Result<std::unique_ptr<const SnapshotGeneration>> copy_of(const InventorySnapshot& source);

  const InventorySnapshot& view() const noexcept { return view_; }
  // The bytes this generation owns (its arrays and texts).
  size_t owned_bytes() const noexcept;

 private:
  SnapshotGeneration() = default;

  std::unique_ptr<char[]> texts_;
  size_t text_bytes_ = 0;
  std::vector<ChoiceEntry> disks_;
  std::vector<InstallTarget> targets_;
  InventorySnapshot view_;
};

}  // namespace zox
