#pragma once
// The time zones the screens choose from, each with its local date and time at
// one common instant. The records are views: discovery keeps the texts in its
// own storage, the demo in static fixtures.

#include <cstdint>
#include <span>
#include <string_view>

namespace zox {

struct TimezoneEntry {
  std::string_view name;   // for example "Etc/UTC"
  std::string_view label;  // the same text as name
  std::string_view date;   // the local date at the catalogue's instant
  std::string_view time;   // HH:MM:SS
  std::string_view utc_offset;    // exactly 6 bytes, +HH:MM or -HH:MM
  std::string_view abbreviation;  // 1 to 16 bytes
  uint16_t local_minutes = 0;     // minutes after local midnight, at most 1439
};

struct TimezoneCatalogue {
  std::string_view tzdb_version;
  std::string_view utc_clock;  // YYYY-MM-DDTHH:MM:SSZ, 20 bytes
  // Sorted by UTC offset, then name (timezone_less_than).
  std::span<const TimezoneEntry> entries;
};

// The first entry whose name equals `name` byte for byte, or null.
const TimezoneEntry* find_timezone(const TimezoneCatalogue& catalogue, std::string_view name) noexcept;

}  // namespace zox
