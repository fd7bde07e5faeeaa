#pragma once
// Every partition and free gap of every disk as a row the user may install
// into, with the reason when the area may not be used. GPT disks are read
// through libfdisk; nothing is written.

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "installer/model/install_target.h"
#include "installer/storage/disk_inventory.h"

namespace zox {

inline constexpr std::string_view kGapDetail =
    "New Zox-only ESP + root inside this exact gap.\nExisting partition contents and boot files are preserved.";

// The rows with the texts they own. Disk ids and disk reasons are views into
// the DiskInventory the list was made from, which must outlive it. Move-only.
struct InstallTargetList {
  InstallTargetList() = default;
  InstallTargetList(InstallTargetList&&) = default;
  InstallTargetList& operator=(InstallTargetList&&) = default;
  InstallTargetList(const InstallTargetList&) = delete;
  InstallTargetList& operator=(const InstallTargetList&) = delete;

  std::deque<std::string> texts;
  std::vector<InstallTarget> targets;  // disk by disk, each disk's by start
};

// A disk whose table cannot be read gives its partitions that reason instead
// of failing. Overflow when an area's size in bytes passes 64 bits.
[[nodiscard]] Result<InstallTargetList> collect_install_targets(const DiskInventory& inventory,
                                                                uint64_t minimum_bytes);

}  // namespace zox
