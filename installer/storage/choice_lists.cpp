/*
 * Turns the output of system tools into the keymap list and the time zone catalogue that the
 * screens choose from. Each tool runs through run_discovery_query, and name lists pass through
 * read_name_lines. The zone catalogue adds the tz database version, one UTC clock reading, and one
 * date call per zone at that clock's epoch. The parsers in the unnamed namespace return views into
 * the text they are given, so the callers copy every kept text into the catalogue's deque before
 * the command output goes out of scope.
 */
#include "installer/storage/choice_lists.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "installer/console/keymap_table.h"
#include "installer/model/validators.h"
#include "installer/storage/discovery_query.h"

namespace zox {
namespace {

// Byte caps for the one-line version and clock answers and for each zone's date line, and the
// longest version and abbreviation accepted.
constexpr uint64_t kShortOutputMax = 128;
constexpr uint64_t kZoneClockOutputMax = 256;
constexpr size_t kMaxVersionLength = 32;
constexpr size_t kMaxAbbreviation = 16;

// ASCII-only character tests, unaffected by the process locale.
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Accepts a trimmed line of "# version " followed by 1 to 32 letters, digits, dots or hyphens, and
// returns a view of that tail inside the caller's text. A missing blank after '#' or a 33-byte
// version fails with InvalidTzdbVersion.
Result<std::string_view> tzdb_version_of(std::string_view line) {
  constexpr std::string_view kPrefix = "# version ";
  line = trim_whitespace(line);
  if (!line.starts_with(kPrefix)) return fail(Error::InvalidTzdbVersion);
  std::string_view version = line.substr(kPrefix.size());
  if (version.empty() || version.size() > kMaxVersionLength) return fail(Error::InvalidTzdbVersion);
  for (char c : version) {
    if (!is_alnum(c) && c != '.' && c != '-') return fail(Error::InvalidTzdbVersion);
  }
  return version;
}

struct UtcClock {
  int64_t epoch = 0;
  std::string_view text;  // YYYY-MM-DDTHH:MM:SSZ
};

// Expects exactly two tab-separated fields: whole seconds and a 20-byte stamp. For
// "1700000000\t<stamp>\n" the epoch becomes 1700000000, and text views the stamp inside the
// caller's output, which the caller must copy.
Result<UtcClock> utc_clock_of(std::string_view output) {
  output = trim_whitespace(output);
  std::vector<std::string_view> fields = split_text(output, '\t');
  if (fields.size() != 2) return fail(Error::InvalidClockOutput);
  std::string_view seconds = fields[0];
  std::string_view clock = fields[1];
  UtcClock parsed;
  // from_chars takes a leading minus but no plus sign or blanks.
  auto [end, error] = std::from_chars(seconds.data(), seconds.data() + seconds.size(), parsed.epoch);
  // The end check rejects trailing bytes such as "17x", and the empty check keeps a missing first
  // field from passing.
  if (seconds.empty() || error != std::errc() || end != seconds.data() + seconds.size())
    return fail(Error::InvalidClockOutput);
  // Bytes 0-9 are the date, 10 the 'T', 11-18 the time and 19 the 'Z'.
  if (clock.size() != 20 || !is_valid_date_text(clock.substr(0, 10)) || clock[10] != 'T' ||
      !is_valid_hh_mm_ss(clock.substr(11, 8)) || clock[19] != 'Z')
    return fail(Error::InvalidClockOutput);
  parsed.text = clock;
  return parsed;
}

// Accepts only a sign, two digits, a colon and two digits. "+05:30" gives hours 5 and minutes 30,
// while "+1:00" fails on length and "+25:00" on the hour bound.
bool is_valid_utc_offset(std::string_view offset) {
  if (offset.size() != 6 || (offset[0] != '+' && offset[0] != '-') || offset[3] != ':') return false;
  if (!is_all_digits(offset.substr(1, 2)) || !is_all_digits(offset.substr(4, 2))) return false;
  int hours = (offset[1] - '0') * 10 + (offset[2] - '0');
  int minutes = (offset[4] - '0') * 10 + (offset[5] - '0');
  return hours <= 24 && minutes <= 59;
}

// Allows 1 to 16 bytes of letters, digits, '-' or '+', so numeric abbreviations such as "-03" pass
// alongside "CET".
bool is_valid_abbreviation(std::string_view text) {
  if (text.empty() || text.size() > kMaxAbbreviation) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return is_alnum(c) || c == '-' || c == '+'; });
}

// One zone's "date, time, offset, abbreviation, HH:MM" line, its texts kept
// in the catalogue.
Result<TimezoneEntry> zone_entry_of(std::string_view output, std::string_view name, std::deque<std::string>& texts) {
  std::vector<std::string_view> fields = split_text(trim_whitespace(output), '\t');
  if (fields.size() != 5 || !is_valid_date_text(fields[0]) || !is_valid_hh_mm_ss(fields[1]) ||
      !is_valid_utc_offset(fields[2]) || !is_valid_abbreviation(fields[3]) || !is_valid_hh_mm(fields[4]))
    return fail(Error::InvalidClockOutput);
  // The entry views copies held in `texts`, not `output`, which the caller frees as soon as this
  // returns.
  auto keep = [&](std::string_view text) -> std::string_view { return texts.emplace_back(text); };
  // local_minutes comes from the validated fifth field: "03:43" gives 3 * 60 + 43 = 223.
  int hours = (fields[4][0] - '0') * 10 + (fields[4][1] - '0');
  int minutes = (fields[4][3] - '0') * 10 + (fields[4][4] - '0');
  return TimezoneEntry{
      .name = name,
      .label = name,
      .date = keep(fields[0]),
      .time = keep(fields[1]),
      .utc_offset = keep(fields[2]),
      .abbreviation = keep(fields[3]),
      .local_minutes = static_cast<uint16_t>(hours * 60 + minutes),
  };
}

}  // namespace

Result<std::vector<std::string>> read_name_lines(std::string_view output, uint64_t max,
                                                 Result<void> (*rule)(std::string_view) noexcept, Error too_many,
                                                 Error invalid) {
  std::vector<std::string> names;
  uint64_t taken = 0;
  for (std::string_view line : split_text(output, '\n')) {
    line = trim_whitespace(line);
    if (line.empty()) continue;
    // The limit is checked before the rule. The line after `max` counted lines therefore fails
    // with too_many even if it also breaks the rule, and with max 0 any non-empty line does.
    if (taken == max) return fail(too_many);
    if (!rule(line)) return fail(invalid);
    ++taken;
    // Repeats are counted in `taken` but dropped here, keeping first-seen order.
    if (std::find(names.begin(), names.end(), line) != names.end()) continue;
    names.emplace_back(line);
  }
  // Output with only blank lines, or none at all, is reported as invalid rather than as an empty
  // list.
  if (names.empty()) return fail(invalid);
  return names;
}

Result<KeymapList> collect_keymaps(const CommandRunner& runner, const InventoryLimits& limits) {
  std::string output = TRY(run_discovery_query(runner, {.argv = {"/usr/bin/localectl", "list-keymaps", "--no-pager"},
                                                        .operation = OperationId::inventory_keymaps,
                                                        .stdout_max = limits.max_keymap_output}));
  KeymapList list;
  list.ids = TRY(read_name_lines(output, limits.max_keymaps, validate_keymap_name, Error::TooManyKeymaps,
                                 Error::InvalidKeymapOutput));
  list.rows.reserve(list.ids.size());
  // Each row's id views a string inside `ids`. Moving the list moves the vector's buffer, not the
  // strings, so those views survive the move.
  for (const std::string& id : list.ids) {
    const KeymapRow* known = keymap_find_console(id);
    // The label is the table's display name when keymap_find_console knows the id, and otherwise
    // the id itself.
    list.rows.push_back(ChoiceEntry{.id = id, .label = known != nullptr ? known->display_name : std::string_view(id)});
  }
  std::sort(list.rows.begin(), list.rows.end(), keymap_row_less_than);
  return list;
}

Result<OwnedTimezoneCatalogue> build_timezone_catalogue(const CommandRunner& runner, const InventoryLimits& limits) {
  std::string zones_output =
      TRY(run_discovery_query(runner, {.argv = {"/usr/bin/timedatectl", "list-timezones", "--no-pager"},
                                       .operation = OperationId::inventory_timezones,
                                       .stdout_max = limits.max_timezone_output}));
  std::vector<std::string> zones = TRY(read_name_lines(zones_output, limits.max_timezones, validate_timezone_name,
                                                       Error::TooManyTimezones, Error::InvalidTimezoneOutput));
  // Zones are sorted by name before any per-zone command, so the date calls run in name order and
  // the entries start out in that order.
  std::sort(zones.begin(), zones.end());

  OwnedTimezoneCatalogue catalogue;
  std::string version_output =
      TRY(run_discovery_query(runner, {.argv = {"/usr/bin/head", "--lines=1", "/usr/share/zoneinfo/tzdata.zi"},
                                       .operation = OperationId::inventory_tzdb_version,
                                       .stdout_max = kShortOutputMax}));
  // tzdb_version_of returns a view into version_output, so the version is copied into texts before
  // that string is destroyed; clock.text below is handled the same way.
  catalogue.tzdb_version = catalogue.texts.emplace_back(TRY(tzdb_version_of(version_output)));

  std::string clock_output =
      TRY(run_discovery_query(runner, {.argv = {"/usr/bin/date", "--utc", "+%s\t%Y-%m-%dT%H:%M:%SZ"},
                                       .operation = OperationId::inventory_utc_clock,
                                       .stdout_max = kShortOutputMax}));
  UtcClock clock = TRY(utc_clock_of(clock_output));
  catalogue.utc_clock = catalogue.texts.emplace_back(clock.text);

  // Every zone at the same instant, so the screen's local times agree.
  const std::string date_argument = "--date=@" + std::to_string(clock.epoch);
  catalogue.entries.reserve(zones.size());
  for (const std::string& zone : zones) {
    // env clears the inherited environment and sets only LC_ALL=C and TZ, so date reports this
    // zone at the shared epoch. A failure in any one zone fails the whole catalogue.
    std::string output = TRY(run_discovery_query(
        runner, {.argv = {"/usr/bin/env", "--ignore-environment", "LC_ALL=C", "TZ=" + zone, "/usr/bin/date",
                          date_argument, "+%Y-%m-%d\t%H:%M:%S\t%:z\t%Z\t%H:%M"},
                 .operation = OperationId::inventory_timezone_clock,
                 .stdout_max = kZoneClockOutputMax}));
    // The name is stored in texts first, so the entry's name and label view that copy.
    std::string_view name = catalogue.texts.emplace_back(zone);
    catalogue.entries.push_back(TRY(zone_entry_of(output, name, catalogue.texts)));
  }
  // stable_sort keeps the name order from above among entries that timezone_less_than treats as
  // equal.
  std::stable_sort(catalogue.entries.begin(), catalogue.entries.end(), timezone_less_than);
  return catalogue;
}

}  // namespace zox
