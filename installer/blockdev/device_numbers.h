#pragma once
// Device numbers as text and as numbers. lsblk and sysfs write them as
// "MAJ:MIN" (decimal, no leading zeros); the kernel hands them over as a
// dev_t. Texts are compared byte for byte, so the text of a device is always
// made by format_maj_min and never edited.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "installer/model/disk_entry.h"

namespace zox {

struct DevNumbers {
  uint32_t major = 0;
  uint32_t minor = 0;
  bool operator==(const DevNumbers&) const = default;
};

// What must be found again at a block device before it is written.
struct DeviceIdentity {
  uint64_t disk_seq = 0;
  uint64_t size = 0;  // bytes
  uint32_t log_sec = 0;
  uint32_t major = 0;
  uint32_t minor = 0;
  bool operator==(const DeviceIdentity&) const = default;
};

// Exactly two runs of decimal digits around one ":". InvalidIdentity for any
// other form, Overflow for a number past 32 bits.
[[nodiscard]] Result<DevNumbers> parse_maj_min(std::string_view text);

// The disk's device numbers with its sequence number, size and sector size.
// Errors as parse_maj_min; a sector size past 32 bits is Overflow.
[[nodiscard]] Result<DeviceIdentity> parse_dev_numbers(const DiskEntry& disk);

// "MAJ:MIN" of a device number, in decimal.
std::string format_maj_min(dev_t device);

}  // namespace zox
