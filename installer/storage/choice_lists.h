#pragma once
// The keyboard layouts and time zones the live system offers, as lists the
// screens choose from. Both are read from system tools line by line, every
// line checked by the same name rules the installer later applies to the
// choice.

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "installer/model/choice_entry.h"
#include "installer/model/timezone_catalogue.h"
#include "installer/process/command_runner.h"

namespace zox {

struct InventoryLimits {
  uint64_t max_keymaps = 1024;
  uint64_t max_timezones = 1024;
  uint64_t max_keymap_output = 65536;
  uint64_t max_timezone_output = 131072;
};

// The non-empty trimmed lines of a tool's output, each passing `rule`, without
// repeats. Duplicates count towards `max`. `too_many` past `max` lines,
// `invalid` for a line that fails the rule or for no line at all.
[[nodiscard]] Result<std::vector<std::string>> read_name_lines(std::string_view output, uint64_t max,
                                                               Result<void> (*rule)(std::string_view) noexcept,
                                                               Error too_many, Error invalid);

// Keymap rows over their own texts. Move-only: the rows point into `ids`.
struct KeymapList {
  KeymapList() = default;
  KeymapList(KeymapList&&) = default;
  KeymapList& operator=(KeymapList&&) = default;
  KeymapList(const KeymapList&) = delete;
  KeymapList& operator=(const KeymapList&) = delete;

  std::vector<std::string> ids;
  std::vector<ChoiceEntry> rows;  // by id; labels from the keymap table
};

// localectl's keymaps. CommandFailed, TooManyKeymaps, InvalidKeymapOutput or
// the runner's error.
[[nodiscard]] Result<KeymapList> collect_keymaps(const CommandRunner& runner, const InventoryLimits& limits);

// A time zone catalogue that owns its texts. Move-only: the view's texts point
// into `texts`.
struct OwnedTimezoneCatalogue {
  OwnedTimezoneCatalogue() = default;
  OwnedTimezoneCatalogue(OwnedTimezoneCatalogue&&) = default;
  OwnedTimezoneCatalogue& operator=(OwnedTimezoneCatalogue&&) = default;
  OwnedTimezoneCatalogue(const OwnedTimezoneCatalogue&) = delete;
  OwnedTimezoneCatalogue& operator=(const OwnedTimezoneCatalogue&) = delete;

  std::deque<std::string> texts;  // never moves an element once added
  std::vector<TimezoneEntry> entries;
  std::string_view tzdb_version;
  std::string_view utc_clock;

  TimezoneCatalogue view() const noexcept { return {tzdb_version, utc_clock, entries}; }
};

// Every zone with its local date, time, offset and abbreviation at one
// instant of the UTC clock. CommandFailed, TooManyTimezones,
// InvalidTimezoneOutput, InvalidTzdbVersion, InvalidClockOutput or the
// runner's error; nothing of a failed catalogue is kept.
[[nodiscard]] Result<OwnedTimezoneCatalogue> build_timezone_catalogue(const CommandRunner& runner,
                                                                      const InventoryLimits& limits);

}  // namespace zox
