#pragma once
// Whether a disk is still the one that was listed before: the look-up of a
// disk by kernel name in an lsblk listing, and the comparison of two listings
// of one disk. The engine uses them between the review and the installation,
// the diagnostics before and after they work on a source.

#include <optional>
#include <span>
#include <string_view>

#include "installer/model/disk_entry.h"

namespace zox {

// A copy of the first disk whose kernel name is exactly `kname`.
std::optional<DiskEntry> find_device_by_name(std::span<const DiskEntry> disks, std::string_view kname);

// True when everything that identifies the disk and its partitions is equal,
// byte for byte. What is only shown or judged (the disk's label, reason,
// eligibility and GPT readiness, a partition's name and read-only flag) may
// differ: those do not make it another disk.
bool block_device_record_equal(const DiskEntry& a, const DiskEntry& b) noexcept;

}  // namespace zox
