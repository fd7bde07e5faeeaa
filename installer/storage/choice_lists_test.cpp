/*
 * Tests the keymap list and the time zone catalogue against a scripted runner that answers each
 * exact argv with a canned reply and records every call. The keymap tests cover trimming, repeats,
 * table labels, the line limit, the name rules and failing commands. The catalogue tests cover
 * parsing, the final order, the command sequence with its operation ids and output caps, and each
 * parser's rejections. A last test runs the real date tool for a handful of zones and compares the
 * results with Python's zoneinfo, so it needs both tools on the machine.
 */
#include "installer/storage/choice_lists.h"

#include <gtest/gtest.h>

#include <sstream>

#include "installer/model/validators.h"
#include "tests/fakes/loop_device.h"
#include "tests/fakes/scripted_runner.h"

namespace zox {
namespace {

using Argv = std::vector<std::string>;
using fakes::ScriptedReply;
using fakes::ScriptedRunner;

// These are the exact argv vectors the code under test passes. The scripted runner matches on
// them, so any change to a command's arguments must be made here too.
const Argv kKeymapArgv = {"/usr/bin/localectl", "list-keymaps", "--no-pager"};
const Argv kZonesArgv = {"/usr/bin/timedatectl", "list-timezones", "--no-pager"};
const Argv kVersionArgv = {"/usr/bin/head", "--lines=1", "/usr/share/zoneinfo/tzdata.zi"};
const Argv kClockArgv = {"/usr/bin/date", "--utc", "+%s\t%Y-%m-%dT%H:%M:%SZ"};
// This is 600 seconds in nanoseconds, the discovery default that every query here keeps.
constexpr int64_t kSixHundredSeconds = 600'000'000'000;

// Builds the per-zone date command for a zone and an epoch given as decimal text, matching the
// argv that build_timezone_catalogue assembles.
Argv zone_clock_argv(const std::string& zone, const std::string& epoch) {
  return {"/usr/bin/env", "--ignore-environment", "LC_ALL=C", "TZ=" + zone, "/usr/bin/date", "--date=@" + epoch,
          "+%Y-%m-%d\t%H:%M:%S\t%:z\t%Z\t%H:%M"};
}

// Folds a result into one Error, so the case tables can expect Error::None for success.
template <typename T>
Error error_of(const Result<T>& result) {
  return result ? Error::None : result.error();
}

TEST(Keymaps, RowsAndCommand) {
  ScriptedRunner scripted;
  // The reply mixes a CRLF ending, an empty line, a line of blanks and a repeat of "zox-us".
  // Trimming, skipping and deduplication leave three rows.
  scripted.on(kKeymapArgv, {.stdout_text = "zox-us\r\nde-latin1\n\n \t \nzox-de-nodeadkeys\nzox-us\n"});
  auto list = collect_keymaps(scripted.runner(), InventoryLimits{});
  ASSERT_TRUE(list) << error_name(list.error());
  ASSERT_EQ(list->rows.size(), 3u);
  // "de-latin1" is expected to carry its own id as label, the fallback for ids that
  // keymap_find_console does not know.
  EXPECT_EQ(list->rows[0].id, "de-latin1");
  EXPECT_EQ(list->rows[0].label, "de-latin1");
  EXPECT_EQ(list->rows[1].id, "zox-de-nodeadkeys");
  EXPECT_EQ(list->rows[1].label, "German (no dead keys)");
  EXPECT_EQ(list->rows[2].id, "zox-us");
  EXPECT_EQ(list->rows[2].label, "English (US)");
  for (const ChoiceEntry& row : list->rows) {
    EXPECT_FALSE(row.detail);
    EXPECT_EQ(row.needs_passphrase, 0);
  }
  // The rows stay valid when the list moves.
  KeymapList moved = std::move(*list);
  EXPECT_EQ(moved.rows[2].id, "zox-us");

  // Exactly one command runs, and its record shows the defaults run_discovery_query fills in: the
  // long timeout, the 16384-byte stderr cap and no standard input.
  auto calls = scripted.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].operation, OperationId::inventory_keymaps);
  EXPECT_EQ(calls[0].timeout_ns, kSixHundredSeconds);
  EXPECT_EQ(calls[0].stdout_max, 65536u);
  EXPECT_EQ(calls[0].stderr_max, 16384u);
  EXPECT_FALSE(calls[0].stdin_length);
}

TEST(Keymaps, Errors) {
  std::string full;
  // The loop writes 1023 lines cycling map0 to map499, so many are repeats. One more line reaches
  // exactly 1024 counted lines, the default max_keymaps, and a second line pushes past it.
  for (int i = 0; i < 1023; ++i) full += "map" + std::to_string(i % 500) + "\n";
  struct Case {
    std::string name;
    ScriptedReply reply;
    Error error;
  };
  const Case cases[] = {
      {"1024 lines with repeats", {.stdout_text = full + "map1\n"}, Error::None},
      {"a 1025th line", {.stdout_text = full + "map1\nmap2\n"}, Error::TooManyKeymaps},
      {"a blank inside a name", {.stdout_text = "us\nde latin1\n"}, Error::InvalidKeymapOutput},
      {"a dot", {.stdout_text = "us\n.\n"}, Error::InvalidKeymapOutput},
      {"dot dot", {.stdout_text = "..\n"}, Error::InvalidKeymapOutput},
      {"no names", {.stdout_text = "\n  \n"}, Error::InvalidKeymapOutput},
      {"a failing command", {.stdout_text = "us\n", .code = 1}, Error::CommandFailed},
      {"a killed command", {.stdout_text = "us\n", .status = SubprocessStatus::signal, .code = 9},
       Error::CommandFailed},
      {"the runner's own error", {.error = Error::Timeout}, Error::Timeout},
  };
  for (const Case& c : cases) {
    ScriptedRunner scripted;
    scripted.on(kKeymapArgv, c.reply);
    InventoryLimits limits;
    // The output cap is raised far above these replies, so only the line count and the name rules
    // decide the cases.
    limits.max_keymap_output = 1 << 20;
    EXPECT_EQ(error_of(collect_keymaps(scripted.runner(), limits)), c.error) << c.name;
  }
}

// A scripted system with five zones at epoch 1700000000; `replaced` answers
// one of its commands differently.
void script_zones(ScriptedRunner& scripted, const Argv& replaced = {}, const ScriptedReply& reply = {}) {
  // Each zone's reply is consistent with the clock reply at epoch 1700000000. For example, Kolkata
  // at +05:30 turns 22:13 UTC into 03:43 on the next day, and the fifth field repeats HH:MM.
  std::vector<std::pair<Argv, ScriptedReply>> answers = {
      {kZonesArgv, {.stdout_text = "Europe/Berlin\nAmerica/Sao_Paulo\nEtc/UTC\nAsia/Kolkata\nAtlantic/Azores\n"}},
      {kVersionArgv, {.stdout_text = "# version 2025b\n"}},
      {kClockArgv, {.stdout_text = "1700000000\t2023-11-14T22:13:20Z\n"}},
      {zone_clock_argv("Europe/Berlin", "1700000000"), {.stdout_text = "2023-11-14\t23:13:20\t+01:00\tCET\t23:13\n"}},
      {zone_clock_argv("America/Sao_Paulo", "1700000000"),
       {.stdout_text = "2023-11-14\t19:13:20\t-03:00\t-03\t19:13\n"}},
      {zone_clock_argv("Etc/UTC", "1700000000"), {.stdout_text = "2023-11-14\t22:13:20\t+00:00\tUTC\t22:13\n"}},
      {zone_clock_argv("Asia/Kolkata", "1700000000"), {.stdout_text = "2023-11-15\t03:43:20\t+05:30\tIST\t03:43\n"}},
      {zone_clock_argv("Atlantic/Azores", "1700000000"),
       {.stdout_text = "2023-11-14\t21:13:20\t-01:00\t-01\t21:13\n"}},
  };
  // An empty `replaced` matches no argv, so the default call scripts all eight answers unchanged.
  for (auto& [argv, answer] : answers) scripted.on(argv, argv == replaced ? reply : answer);
}

TEST(TimezoneCatalogue, EntriesSortedByOffsetThenName) {
  ScriptedRunner scripted;
  script_zones(scripted);
  auto owned = build_timezone_catalogue(scripted.runner(), InventoryLimits{});
  ASSERT_TRUE(owned) << error_name(owned.error());
  OwnedTimezoneCatalogue moved = std::move(*owned);
  TimezoneCatalogue catalogue = moved.view();
  EXPECT_EQ(catalogue.tzdb_version, "2025b");
  EXPECT_EQ(catalogue.utc_clock, "2023-11-14T22:13:20Z");
  std::vector<std::string> names;
  for (const TimezoneEntry& entry : catalogue.entries) names.emplace_back(entry.name);
  // The expected order runs from the -03:00 zone up to the +05:30 zone, although the list reply
  // gave them in a different order.
  EXPECT_EQ(names, (std::vector<std::string>{"America/Sao_Paulo", "Atlantic/Azores", "Etc/UTC", "Europe/Berlin",
                                             "Asia/Kolkata"}));
  const TimezoneEntry& kolkata = catalogue.entries.back();
  EXPECT_EQ(kolkata.label, "Asia/Kolkata");
  EXPECT_EQ(kolkata.date, "2023-11-15");
  EXPECT_EQ(kolkata.time, "03:43:20");
  EXPECT_EQ(kolkata.utc_offset, "+05:30");
  EXPECT_EQ(kolkata.abbreviation, "IST");
  // The local time 03:43 gives 223 minutes, and Kolkata's date comes from its own reply rather
  // than from the UTC clock.
  EXPECT_EQ(kolkata.local_minutes, 3 * 60 + 43);

  auto calls = scripted.calls();
  // Three setup commands run, then one date call per zone: 3 + 5 = 8.
  ASSERT_EQ(calls.size(), 8u);
  const OperationId expected_ops[] = {OperationId::inventory_timezones, OperationId::inventory_tzdb_version,
                                      OperationId::inventory_utc_clock};
  const uint64_t expected_caps[] = {131072, 128, 128};
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].operation, i < 3 ? expected_ops[i] : OperationId::inventory_timezone_clock);
    // The zone list uses the default max_timezone_output, the version and clock queries 128 bytes
    // each, and every zone's date call 256.
    EXPECT_EQ(calls[i].stdout_max, i < 3 ? expected_caps[i] : 256u);
    EXPECT_EQ(calls[i].stderr_max, 16384u);
    EXPECT_EQ(calls[i].timeout_ns, kSixHundredSeconds);
    EXPECT_FALSE(calls[i].stdin_length);
  }
  // The zones are asked in name order.
  EXPECT_EQ(calls[3].argv[3], "TZ=America/Sao_Paulo");
  EXPECT_EQ(calls[7].argv[3], "TZ=Europe/Berlin");
}

TEST(TimezoneCatalogue, Errors) {
  struct Case {
    std::string name;
    Argv argv;
    ScriptedReply reply;
    Error error;
  };
  const Argv berlin = zone_clock_argv("Europe/Berlin", "1700000000");
  // Each case replaces one command's reply in an otherwise valid script. The 32-byte version and
  // the 16-byte abbreviation sit exactly at their limits and must pass, while their 33- and
  // 17-byte twins must fail.
  const Case cases[] = {
      {"a version without the blank", kVersionArgv, {.stdout_text = "#version 2025b\n"}, Error::InvalidTzdbVersion},
      {"a version of 33 bytes", kVersionArgv, {.stdout_text = "# version " + std::string(33, 'a')},
       Error::InvalidTzdbVersion},
      {"a version of 32 bytes", kVersionArgv, {.stdout_text = "# version " + std::string(32, 'a')}, Error::None},
      {"a version with a slash", kVersionArgv, {.stdout_text = "# version 2025/b"}, Error::InvalidTzdbVersion},
      {"no tzdata.zi", kVersionArgv, {.stderr_text = "No such file", .code = 1}, Error::CommandFailed},
      {"a clock without tab", kClockArgv, {.stdout_text = "1700000000 2023-11-14T22:13:20Z"},
       Error::InvalidClockOutput},
      {"a clock with two tabs", kClockArgv, {.stdout_text = "1700000000\t2023-11-14T22:13:20Z\tx"},
       Error::InvalidClockOutput},
      {"epoch not a number", kClockArgv, {.stdout_text = "17x\t2023-11-14T22:13:20Z"}, Error::InvalidClockOutput},
      {"epoch with a plus", kClockArgv, {.stdout_text = "+1700000000\t2023-11-14T22:13:20Z"},
       Error::InvalidClockOutput},
      {"a clock without Z", kClockArgv, {.stdout_text = "1700000000\t2023-11-14T22:13:20"}, Error::InvalidClockOutput},
      {"month 13", kClockArgv, {.stdout_text = "1700000000\t2023-13-14T22:13:20Z"}, Error::InvalidClockOutput},
      {"a sixth field", berlin, {.stdout_text = "2023-11-14\t23:13:20\t+01:00\tCET\t23:13\tx"},
       Error::InvalidClockOutput},
      {"four fields", berlin, {.stdout_text = "2023-11-14\t23:13:20\t+01:00\tCET"}, Error::InvalidClockOutput},
      {"an offset of five bytes", berlin, {.stdout_text = "2023-11-14\t23:13:20\t+1:00\tCET\t23:13"},
       Error::InvalidClockOutput},
      {"offset hours past 24", berlin, {.stdout_text = "2023-11-14\t23:13:20\t+25:00\tCET\t23:13"},
       Error::InvalidClockOutput},
      {"an abbreviation of 17 bytes", berlin,
       {.stdout_text = "2023-11-14\t23:13:20\t+01:00\t" + std::string(17, 'C') + "\t23:13"}, Error::InvalidClockOutput},
      {"an abbreviation of 16 bytes", berlin,
       {.stdout_text = "2023-11-14\t23:13:20\t+01:00\t" + std::string(16, 'C') + "\t23:13"}, Error::None},
      {"hour 24", berlin, {.stdout_text = "2023-11-14\t23:13:20\t+01:00\tCET\t24:13"}, Error::InvalidClockOutput},
      {"one zone's command fails", berlin, {.code = 1}, Error::CommandFailed},
      {"a zone named ..", kZonesArgv, {.stdout_text = "Etc/UTC\n..\n"}, Error::InvalidTimezoneOutput},
      {"no zones", kZonesArgv, {.stdout_text = "\n"}, Error::InvalidTimezoneOutput},
  };
  for (const Case& c : cases) {
    ScriptedRunner scripted;
    script_zones(scripted, c.argv, c.reply);
    EXPECT_EQ(error_of(build_timezone_catalogue(scripted.runner(), InventoryLimits{})), c.error) << c.name;
  }
  ScriptedRunner scripted;
  script_zones(scripted);
  InventoryLimits limits;
  // Five zones meet a limit of four, so the fifth non-empty line fails with TooManyTimezones
  // before its name is checked.
  limits.max_timezones = 4;
  EXPECT_EQ(error_of(build_timezone_catalogue(scripted.runner(), limits)), Error::TooManyTimezones);
}

// The real tools answer a few zones (the list itself is scripted to keep the
// test short); the offsets and local times agree with Python's zoneinfo.
TEST(TimezoneCatalogue, RealDateAgreesWithZoneinfo) {
  // Routes the timedatectl listing to the scripted runner, and every other command, including the
  // version, clock and per-zone date calls, to the real system runner via the context pointer.
  struct Mixed {
    ScriptedRunner zones;
    CommandRunner real = system_command_runner();
    static Result<CommandResult> run(void* context, const CommandSpec& spec) {
      auto* self = static_cast<Mixed*>(context);
      if (spec.argv[0] == "/usr/bin/timedatectl") return self->zones.runner()(spec);
      return self->real(spec);
    }
  } mixed;
  // Several of these zones have offsets that are not whole hours, which checks the minutes of
  // "%:z" and local_minutes beyond whole-hour shifts.
  const std::vector<std::string> zones = {"Europe/Berlin", "America/St_Johns", "Asia/Kathmandu", "Pacific/Chatham",
                                          "Etc/UTC", "Australia/Lord_Howe", "America/Sao_Paulo"};
  std::string list;
  for (const std::string& zone : zones) list += zone + "\n";
  mixed.zones.on(kZonesArgv, {.stdout_text = list});
  CommandRunner runner{&mixed, &Mixed::run};
  auto owned = build_timezone_catalogue(runner, InventoryLimits{});
  ASSERT_TRUE(owned) << error_name(owned.error());
  TimezoneCatalogue catalogue = owned->view();
  ASSERT_EQ(catalogue.entries.size(), zones.size());
  // The epoch of the UTC clock, recovered from its text.
  std::string script =
      "import datetime, zoneinfo, sys\n"
      "t = datetime.datetime.strptime(sys.argv[1], '%Y-%m-%dT%H:%M:%SZ').replace(tzinfo=datetime.timezone.utc)\n"
      "for z in sys.argv[2:]:\n"
      "  l = t.astimezone(zoneinfo.ZoneInfo(z))\n"
      "  o = l.utcoffset().total_seconds() // 60\n"
      "  print(z, l.strftime('%Y-%m-%d %H:%M:%S'), '%s%02d:%02d' % ('-' if o < 0 else '+', abs(o) // 60, abs(o) % 60))\n";
  // The script takes the catalogue's clock text as its instant. For each zone it prints one line
  // of name, local date, local time and a signed HH:MM offset, built to match date's "%:z" format.
  Argv argv = {"/usr/bin/python3", "-c", script, std::string(catalogue.utc_clock)};
  argv.insert(argv.end(), zones.begin(), zones.end());
  auto python = run_tool(argv);
  ASSERT_TRUE(python);
  std::istringstream lines(*python);
  std::string zone, date, time, offset;
  // Each line splits on whitespace into four tokens, and every printed zone must be found in the
  // catalogue and match field by field.
  while (lines >> zone >> date >> time >> offset) {
    const TimezoneEntry* entry = find_timezone(catalogue, zone);
    ASSERT_NE(entry, nullptr) << zone;
    EXPECT_EQ(entry->date, date) << zone;
    EXPECT_EQ(entry->time, time) << zone;
    EXPECT_EQ(entry->utc_offset, offset) << zone;
    // local_minutes must equal the HH:MM part of Python's local time; "03:43:20", for example,
    // gives 223.
    EXPECT_EQ(entry->local_minutes, std::stoi(time.substr(0, 2)) * 60 + std::stoi(time.substr(3, 2))) << zone;
  }
  // No entry may sort before its predecessor under timezone_less_than.
  for (size_t i = 1; i < catalogue.entries.size(); ++i)
    EXPECT_FALSE(timezone_less_than(catalogue.entries[i], catalogue.entries[i - 1]));
}

}  // namespace
}  // namespace zox
