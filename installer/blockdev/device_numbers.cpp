#include "installer/blockdev/device_numbers.h"

#include <sys/sysmacros.h>

#include <limits>

namespace zox {
namespace {

// A run of decimal digits that the caller has checked.
Result<uint32_t> parse_u32(std::string_view digits) {
  uint64_t value = 0;
  for (char c : digits) {
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Checked per digit, so that a long run cannot wrap the accumulator.
    if (value > std::numeric_limits<uint32_t>::max()) return fail(Error::Overflow);
  }
  return static_cast<uint32_t>(value);
}

}  // namespace

Result<DevNumbers> parse_maj_min(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return fail(Error::InvalidIdentity);
  std::string_view major = text.substr(0, colon);
  std::string_view minor = text.substr(colon + 1);
  if (major.empty() || minor.empty() || minor.find(':') != std::string_view::npos)
    return fail(Error::InvalidIdentity);
  // Every byte is checked for a digit before any overflow counts, so that
  // "x:99999999999" is a malformed text rather than a large number.
  for (std::string_view part : {major, minor}) {
    for (char c : part) {
      if (c < '0' || c > '9') return fail(Error::InvalidIdentity);
    }
  }
  return DevNumbers{.major = TRY(parse_u32(major)), .minor = TRY(parse_u32(minor))};
}

Result<DeviceIdentity> parse_dev_numbers(const DiskEntry& disk) {
  DevNumbers numbers = TRY(parse_maj_min(disk.maj_min));
  if (disk.log_sec > std::numeric_limits<uint32_t>::max()) return fail(Error::Overflow);
  return DeviceIdentity{.disk_seq = disk.disk_seq,
                        .size = disk.size,
                        .log_sec = static_cast<uint32_t>(disk.log_sec),
                        .major = numbers.major,
                        .minor = numbers.minor};
}

std::string format_maj_min(dev_t device) {
  return std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

}  // namespace zox
