/*
 * Tests the demo fixtures in four ways. The first test checks each demo time zone against the
 * machine's own date tool, run in a child process, and skips when that tool or tzdata is absent.
 * Another test checks that the catalogue rows agree with one another. Further tests check the
 * keymap, network, disk and target rows by count and by sampled rows. The last test checks that
 * the startup check accepts or rejects single zone entries on their own fields.
 */
#include "installer/demo/demo_fixtures.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>

#include "installer/console/keymap_table.h"
#include "installer/model/validators.h"

namespace zox {
namespace {

// Runs /usr/bin/date for one zone at the catalogue's instant and answers its
// "+%:z %Z" output without the line feed; empty when it could not run.
std::string machine_offset_and_abbreviation(std::string_view zone) {
  // One pipe carries the child's standard output back to this process; a failed pipe gives the
  // same empty answer as a failed run.
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  // Child side: the write end becomes standard output, and both original descriptors are closed so
  // that only the duplicate keeps the pipe open.
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    std::string tz = "TZ=" + std::string(zone);
    char* argv[] = {const_cast<char*>("/usr/bin/date"), const_cast<char*>("-d"),
                    const_cast<char*>("2026-08-25T12:00:00Z"), const_cast<char*>("+%:z %Z"), nullptr};
    // The environment holds only TZ and LC_ALL=C, so the printed offset and abbreviation depend on
    // the zone alone and not on the caller's locale.
    char* envp[] = {tz.data(), const_cast<char*>("LC_ALL=C"), nullptr};
    execve(argv[0], argv, envp);
    // Reached only when execve failed; the nonzero status makes the parent answer empty.
    _exit(127);
  }
  // The parent must drop its copy of the write end, or read below would never see end of file
  // while the child's output is pending.
  close(fds[1]);
  std::string out;
  char buffer[128];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  // Reaps the child; a signal or a nonzero exit turns the collected text into an empty answer.
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  // Only one trailing line feed is dropped, e.g. "+12:45 +1245\n" becomes "+12:45 +1245".
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Skipped rather than failed when the machine lacks the tool or the zone database.
TEST(DemoFixtures, TimezonesMatchTheMachinesDatabase) {
  if (access("/usr/bin/date", X_OK) != 0 || access("/usr/share/zoneinfo/Etc/UTC", R_OK) != 0)
    GTEST_SKIP() << "no date or tzdata";
  TimezoneCatalogue catalogue = demo_timezones();
  ASSERT_EQ(catalogue.entries.size(), kDemoTimezoneCount);
  for (const TimezoneEntry& entry : catalogue.entries) {
    // Built in the same "+%:z %Z" shape, e.g. "+00:00 UTC" for Etc/UTC, so a mismatch in either
    // field fails this zone.
    std::string expected = std::string(entry.utc_offset) + " " + std::string(entry.abbreviation);
    EXPECT_EQ(machine_offset_and_abbreviation(entry.name), expected) << entry.name;
  }
}

TEST(DemoFixtures, TimezoneRowsAreConsistent) {
  TimezoneCatalogue catalogue = demo_timezones();
  EXPECT_EQ(catalogue.tzdb_version, "2026c");
  EXPECT_EQ(catalogue.utc_clock, "2026-08-25T12:00:00Z");
  const auto& entries = catalogue.entries;
  // The ends of the sorted catalogue: the earliest local time is on the first day and the latest
  // on the next day.
  EXPECT_EQ(entries.front().name, "Pacific/Niue");
  EXPECT_EQ(entries.front().time, "01:00:00");
  EXPECT_EQ(entries.front().date, "Tue 2026-08-25");
  EXPECT_EQ(entries.back().name, "Pacific/Kiritimati");
  EXPECT_EQ(entries.back().time, "02:00:00");
  EXPECT_EQ(entries.back().date, "Wed 2026-08-26");

  const TimezoneEntry* utc = find_timezone(catalogue, "Etc/UTC");
  ASSERT_NE(utc, nullptr);
  EXPECT_EQ(utc->time, "12:00:00");
  EXPECT_EQ(utc->utc_offset, "+00:00");
  EXPECT_EQ(utc->abbreviation, "UTC");
  EXPECT_EQ(utc->local_minutes, 720);
  // A worked case of rollover: 720 + 765 minutes = 1485, which wraps to 45 minutes, that is 00:45,
  // on the following day.
  const TimezoneEntry* chatham = find_timezone(catalogue, "Pacific/Chatham");
  ASSERT_NE(chatham, nullptr);
  EXPECT_EQ(chatham->date, "Wed 2026-08-26");
  EXPECT_EQ(chatham->time, "00:45:00");
  EXPECT_EQ(chatham->utc_offset, "+12:45");
  EXPECT_EQ(chatham->abbreviation, "+1245");
  EXPECT_EQ(chatham->local_minutes, 45);

  std::set<std::string_view> names;
  for (size_t i = 0; i < entries.size(); ++i) {
    const TimezoneEntry& entry = entries[i];
    EXPECT_TRUE(validate_timezone_name(entry.name).has_value()) << entry.name;
    EXPECT_EQ(entry.label, entry.name);
    EXPECT_TRUE(is_valid_hh_mm_ss(entry.time)) << entry.name;
    // substr(4) drops the weekday and its space, e.g. "Tue ", before the date text is validated.
    EXPECT_TRUE(is_valid_date_text(entry.date.substr(4))) << entry.name;
    // Minutes since midnight from the HH and MM fields, which must match the stored local_minutes.
    int hh_mm = std::stoi(std::string(entry.time.substr(0, 2))) * 60 + std::stoi(std::string(entry.time.substr(3, 2)));
    EXPECT_EQ(entry.local_minutes, hh_mm) << entry.name;
    // Local time is noon UTC moved by the offset.
    int local = 720 + parse_utc_offset_minutes(entry.utc_offset);
    // The remainder wraps past midnight; the check assumes local is never negative, which holds
    // for offsets no lower than -12:00.
    EXPECT_EQ(entry.local_minutes, local % 1440) << entry.name;
    // The date is the next day exactly when noon plus the offset reaches 1440 minutes.
    EXPECT_EQ(entry.date, local >= 1440 ? "Wed 2026-08-26" : "Tue 2026-08-25") << entry.name;
    if (i > 0) {
      // Each adjacent pair must be strictly ordered by timezone_less_than, so the whole list is
      // sorted with no equal neighbours.
      EXPECT_TRUE(timezone_less_than(entries[i - 1], entry)) << entry.name;
    }
    // A failed set insertion reports a duplicate zone name.
    EXPECT_TRUE(names.insert(entry.name).second) << entry.name;
  }
}

// Checks the keymap table's three parts: rows 0 to 21 are a fixed head, and rows 22 to 127 use the
// id as their label. Rows 128 to 168 take their label from keymap_find_console.
TEST(DemoFixtures, KeymapRows) {
  auto keymaps = demo_keymaps();
  ASSERT_EQ(keymaps.size(), kDemoKeymapCount);
  EXPECT_EQ(keymaps[0].id, "us");
  EXPECT_EQ(keymaps[21].id, "sv-latin1");
  EXPECT_EQ(keymaps[22].id, "3l");
  EXPECT_EQ(keymaps[127].id, "mod-dh-iso-uk");
  EXPECT_EQ(keymaps[128].id, "zox-be");
  EXPECT_EQ(keymaps[128].label, "Belgian");
  EXPECT_EQ(keymaps[168].id, "zox-us-intl");
  EXPECT_EQ(keymaps[168].label, "English (US, intl., with dead keys)");
  std::set<std::string_view> ids;
  for (size_t i = 0; i < keymaps.size(); ++i) {
    const ChoiceEntry& row = keymaps[i];
    EXPECT_TRUE(validate_keymap_name(row.id).has_value()) << i << " " << row.id;
    EXPECT_FALSE(row.detail.has_value());
    EXPECT_EQ(row.needs_passphrase, 0);
    if (i < 128) {
      EXPECT_EQ(row.label, row.id);
    } else {
      EXPECT_EQ(row.label, keymap_find_console(row.id)->display_name);
    }
    EXPECT_TRUE(ids.insert(row.id).second) << row.id;
  }
  // The further console keymaps and the distribution's own are in byte order.
  auto byte_sorted = [](std::span<const ChoiceEntry> rows) {
    return std::is_sorted(rows.begin(), rows.end(), keymap_row_less_than);
  };
  // subspan(22, 106) covers rows 22 to 127 and subspan(128, 41) covers rows 128 to 168, together
  // reaching the count of 169.
  EXPECT_TRUE(byte_sorted(keymaps.subspan(22, 106)));
  EXPECT_TRUE(byte_sorted(keymaps.subspan(128, 41)));
}

TEST(DemoFixtures, NetworkRows) {
  auto networks = demo_networks();
  ASSERT_EQ(networks.size(), kDemoNetworkCount);
  const struct {
    size_t row;
    const char* id;
    const char* label;
  } samples[] = {
      {0, "fixture-wifi-0", "Zox Lab"},           {1, "fixture-wifi-1", "Home Network"},
      {2, "fixture-wifi-2", "Coffee House 02"},   {13, "fixture-wifi-13", "Workshop Mesh 13"},
      {14, "fixture-wifi-14", "Coffee House 14"}, {71, "fixture-wifi-71", "Harbor Terminal 71"},
  };
  for (const auto& s : samples) {
    EXPECT_EQ(networks[s.row].id, s.id);
    EXPECT_EQ(networks[s.row].label, s.label);
  }
  for (size_t n = 0; n < networks.size(); ++n) {
    // Every ninth row from 9 to 63 is open, so 7 of the 72 networks need no passphrase; row 0 does
    // need one.
    bool open = n == 9 || n == 18 || n == 27 || n == 36 || n == 45 || n == 54 || n == 63;
    EXPECT_EQ(networks[n].needs_passphrase, open ? 0 : 1) << n;
    EXPECT_FALSE(networks[n].detail.has_value());
  }
}

// Disk ids follow the row number exactly, while the labels are checked only at sampled rows.
TEST(DemoFixtures, DiskRows) {
  auto disks = demo_disks();
  ASSERT_EQ(disks.size(), kDemoDiskCount);
  const struct {
    size_t row;
    const char* label;
  } samples[] = {
      {0, "1 TB NVMe - /dev/nvme0n1"}, {1, "512 GB SATA - /dev/sda"}, {2, "1 TB USB SSD - /dev/sdaa"},
      {3, "2 TB SAS - /dev/sdab"},     {4, "4 TB NVMe - /dev/nvme4n1"}, {5, "8 TB SATA - /dev/sdad"},
      {7, "512 GB SAS - /dev/sdaf"},   {29, "8 TB SATA - /dev/sdbb"},   {71, "8 TB SAS - /dev/sdcr"},
  };
  for (const auto& s : samples) EXPECT_EQ(disks[s.row].label, s.label) << s.row;
  for (size_t n = 0; n < disks.size(); ++n) {
    EXPECT_EQ(disks[n].id, "fixture-disk-" + std::to_string(n));
    EXPECT_FALSE(disks[n].detail.has_value());
  }
}

TEST(DemoFixtures, TargetRows) {
  auto targets = demo_targets();
  ASSERT_EQ(targets.size(), kDemoTargetCount);
  size_t eligible = 0;
  for (const InstallTarget& target : targets) {
    // A target counts as eligible when it carries no reason, and 4 of the 7 do.
    if (!target.reason) ++eligible;
    if (target.region.is_partition) {
      EXPECT_EQ(target.region.partuuid_text(), "11111111-2222-4333-8444-555555555555");
    } else {
      EXPECT_EQ(target.region.partuuid_text(), std::string(36, '\0'));
    }
  }
  EXPECT_EQ(eligible, 4u);
  EXPECT_EQ(targets[3].title, "Unallocated  131072 MiB  at LBA 537954304");
  // Two line feeds mean this detail text spans three lines.
  EXPECT_EQ(std::count(targets[3].detail.begin(), targets[3].detail.end(), '\n'), 2);
  EXPECT_EQ(targets[6].detail, "New Zox-only ESP and root inside this exact gap.");
}

TEST(DemoFixtures, StartupCheck) {
  EXPECT_TRUE(check_demo_fixtures().has_value());
  // demo_snapshot is called once per check, and each call builds its own value.
  EXPECT_EQ(demo_snapshot().wifi_status, WifiStatus::available);
  EXPECT_EQ(demo_snapshot().step_titles.size(), 6u);

  // Fields in order: name, label, date, time, offset, abbreviation and local minutes.
  TimezoneEntry good{"Etc/UTC", "Etc/UTC", "Tue 2026-08-25", "12:00:00", "+00:00", "UTC", 720};
  const struct {
    const char* what;
    TimezoneEntry entry;
    bool valid;
  } cases[] = {
      {"good", good, true},
      {"empty label", {"Etc/UTC", "", good.date, good.time, good.utc_offset, good.abbreviation, 720}, false},
      {"empty abbreviation", {"Etc/UTC", "Etc/UTC", good.date, good.time, good.utc_offset, "", 720}, false},
      {"empty date", {"Etc/UTC", "Etc/UTC", "", good.time, good.utc_offset, good.abbreviation, 720}, false},
      {"1439 minutes", {"Etc/UTC", "Etc/UTC", good.date, good.time, good.utc_offset, "UTC", 1439}, true},
      {"1440 minutes", {"Etc/UTC", "Etc/UTC", good.date, good.time, good.utc_offset, "UTC", 1440}, false},
  };
  for (const auto& c : cases) {
    // Each case is paired with a known good entry, so a rejection can only come from the case's
    // own entry.
    TimezoneEntry entries[] = {good, c.entry};
    auto result = check_demo_timezones(TimezoneCatalogue{"2026c", "2026-08-25T12:00:00Z", entries});
    EXPECT_EQ(result.has_value(), c.valid) << c.what;
    if (!result) {
      EXPECT_EQ(result.error(), Error::InvalidInventory) << c.what;
    }
  }
}

}  // namespace
}  // namespace zox
