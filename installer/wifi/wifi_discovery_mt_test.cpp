/*
 * Runs discover_wifi and iwd_scan_and_wait against a fake iwd on a private system bus. Each
 * scenario text describes the fake's objects and its behaviours, such as busy scans, refused
 * readings and late stations. The tests check outcomes, records, logs and unsupported counts. They
 * also check call counts and call spacing from the fake's call log, and compare each id with the
 * digest sha256sum prints for the same bytes.
 */
#include "installer/wifi/wifi_discovery.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fakes/fake_iwd_session.h"
#include "tests/fakes/log_capture.h"
#include "tests/fakes/private_bus.h"

namespace zox {
namespace {

// The Address and Name of the station in kStationLines, joined by '/', as station_identity builds
// them.
constexpr std::string_view kIdentity = "02:00:00:00:00:01/wlan0";
// One powered adapter and one powered device with a station at /net/connman/iwd/0/4.
constexpr std::string_view kStationLines =
    "adapter /net/connman/iwd/0 powered=true\n"
    "device /net/connman/iwd/0/4 adapter=/net/connman/iwd/0 powered=true address=02:00:00:00:00:01 "
    "name=wlan0 station state=disconnected\n";

// A system bus of its own with a fake iwd serving one scenario.
class FakeIwd {
 public:
  // For on_call, the session is made first so its service dir can be given to the bus. For now,
  // the bus and its exported address exist before the session starts.
  explicit FakeIwd(const std::string& scenario, FakeIwdSession::Start start = FakeIwdSession::Start::now) {
    if (start == FakeIwdSession::Start::on_call) {
      session_.emplace(scenario, start);
      bus_.emplace(std::move(*PrivateBus::start(BusKind::system, session_->service_dir())));
      bus_->export_address();
    } else {
      bus_.emplace(std::move(*PrivateBus::start(BusKind::system)));
      bus_->export_address();
      session_.emplace(scenario);
    }
    sd_bus* raw = nullptr;
    // Opened after export_address, so the connection goes to the private bus. If opening fails,
    // holder.bus stays null and ready() is false.
    if (sd_bus_open_system(&raw) >= 0) holder.bus.reset(raw);
  }
  // Members would be destroyed as session_, bus_, then holder. Resetting holder.bus first closes
  // the test's connection before the fake and the bus go away.
  ~FakeIwd() {
    holder.bus.reset();
    session_.reset();
    bus_.reset();
  }
  bool ready() const { return session_->ready() && holder.bus != nullptr; }
  // Each pair holds the milliseconds at which the fake saw a call and the call's interface and
  // member.
  std::vector<std::pair<long, std::string>> calls() const { return session_->calls(); }
  size_t count(std::string_view member) const { return session_->count(member); }

  IwdBusHolder holder;

 private:
  std::optional<PrivateBus> bus_;
  std::optional<FakeIwdSession> session_;
};

// The digest as sha256sum prints it, over the same bytes the id hashes.
std::string sha256sum_id(std::string_view ssid, std::string_view word) {
  char path[] = "/tmp/zox-id.XXXXXX";
  int fd = ::mkstemp(path);
  std::string bytes(kIdentity);
  bytes.push_back('\0');
  bytes.append(ssid).push_back('\0');
  bytes.append(word);
  EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
  std::string command = std::string("/usr/bin/sha256sum ") + path;
  FILE* pipe = ::popen(command.c_str(), "r");
  // Holds 64 hex digits plus a zero terminator.
  char digest[65] = {};
  EXPECT_EQ(std::fread(digest, 1, 64, pipe), 64u);
  ::pclose(pipe);
  ::unlink(path);
  return std::string("wifi:") + digest;
}

struct ExpectedNetwork {
  std::string ssid;
  WifiSecurity security;
  int16_t signal;
  std::string path;
  std::string label;
};

// scans is the expected number of Scan calls: 1 by default, and 0 for rows where no station is
// chosen. log_needles are substrings that must appear in some logged line.
struct Row {
  const char* name;
  std::string scenario;
  WifiDiscoveryOutcome outcome;
  std::string station;
  std::vector<ExpectedNetwork> networks;
  uint64_t unsupported = 0;
  std::vector<std::string> log_needles = {};
  size_t scans = 1;
};

std::string with_station(std::string_view rest) { return std::string(kStationLines) + std::string(rest); }

// Appended to each network line so the network belongs to the station at /0/4.
constexpr const char* kDev = " device=/net/connman/iwd/0/4";

// Signals are hundredths of dBm in the labels: -5000 reads -50 dBm, -6750 reads -67 dBm and -100
// reads -1 dBm.
std::vector<Row> rows() {
  std::string s = kDev;
  // In skipped_and_counted, three networks are counted as unsupported: the wep and 8021x ones of
  // the station and the wep one of /0/9. The wep network without an object is not counted. Only
  // Fine is listed.
  return {
      {"smallest_station_path_wins",
       "adapter /net/connman/iwd/0 powered=true\n"
       "device /net/connman/iwd/0/5 adapter=/net/connman/iwd/0 powered=true address=02:00:00:00:00:02 name=wlan1 station\n"
       "device /net/connman/iwd/0/4 adapter=/net/connman/iwd/0 powered=true address=02:00:00:00:00:01 name=wlan0 station "
       "state=disconnected scanning=false\n"
       "network /net/connman/iwd/0/4/a" + s + " name=Home type=psk signal=-5000\n",
       WifiDiscoveryOutcome::listed, "/net/connman/iwd/0/4",
       {{"Home", WifiSecurity::psk, -5000, "/net/connman/iwd/0/4/a", "Home - PSK - -50 dBm"}}, 0,
       {"wifi=station_selection managed_objects=4 path=/net/connman/iwd/0/4 station_powered=true "
        "adapter_powered=true state=disconnected scanning=false",
        "wifi=scan_completed path=/net/connman/iwd/0/4 scanning=false"}},
      {"unpowered_adapter",
       "adapter /net/connman/iwd/0 powered=false\n"
       "device /net/connman/iwd/0/4 adapter=/net/connman/iwd/0 powered=true address=a name=b station\n",
       WifiDiscoveryOutcome::no_powered_station, "", {}, 0,
       {"wifi=station_selection managed_objects=2 hardware_detected=true powered_station=false"}, 0},
      {"unpowered_device",
       "adapter /net/connman/iwd/0 powered=true\n"
       "device /net/connman/iwd/0/4 adapter=/net/connman/iwd/0 powered=false address=a name=b station\n",
       WifiDiscoveryOutcome::no_powered_station, "", {}, 0, {"hardware_detected=true"}, 0},
      {"no_objects", "", WifiDiscoveryOutcome::no_hardware, "", {}, 0,
       {"wifi=station_selection managed_objects=0 hardware_detected=false powered_station=false"}, 0},
      {"duplicate_psk_stronger_last",
       with_station("network /net/connman/iwd/0/4/x" + s + " name=Cafe type=psk signal=-5000\n"
                    "network /net/connman/iwd/0/4/y" + s + " name=Cafe type=psk signal=-4500\n"),
       WifiDiscoveryOutcome::listed, "/net/connman/iwd/0/4",
       {{"Cafe", WifiSecurity::psk, -4500, "/net/connman/iwd/0/4/y", "Cafe - PSK - -45 dBm"}}},
      {"duplicate_psk_stronger_first",
       with_station("network /net/connman/iwd/0/4/y" + s + " name=Cafe type=psk signal=-4500\n"
                    "network /net/connman/iwd/0/4/x" + s + " name=Cafe type=psk signal=-5000\n"),
       WifiDiscoveryOutcome::listed, "/net/connman/iwd/0/4",
       {{"Cafe", WifiSecurity::psk, -4500, "/net/connman/iwd/0/4/y", "Cafe - PSK - -45 dBm"}}},
      {"equal_signal_smaller_path",
       with_station("network /net/connman/iwd/0/4/y" + s + " name=Cafe type=psk signal=-4500\n"
                    "network /net/connman/iwd/0/4/x" + s + " name=Cafe type=psk signal=-4500\n"),
       WifiDiscoveryOutcome::listed, "/net/connman/iwd/0/4",
       {{"Cafe", WifiSecurity::psk, -4500, "/net/connman/iwd/0/4/x", "Cafe - PSK - -45 dBm"}}},
      {"open_before_psk",
       with_station("network /net/connman/iwd/0/4/p" + s + " name=Cafe type=psk signal=-3000\n"
                    "network /net/connman/iwd/0/4/o" + s + " name=Cafe type=open signal=-7000\n"
                    "network /net/connman/iwd/0/4/b" + s + " name=Bar type=psk signal=-8000\n"),
       WifiDiscoveryOutcome::listed, "/net/connman/iwd/0/4",
       {{"Bar", WifiSecurity::psk, -8000, "/net/connman/iwd/0/4/b", "Bar - PSK - -80 dBm"},
        {"Cafe", WifiSecurity::open, -7000, "/net/connman/iwd/0/4/o",
         "Cafe - No passphrase / Open or Enhanced Open - -70 dBm"},
        {"Cafe", WifiSecurity::psk, -3000, "/net/connman/iwd/0/4/p", "Cafe - PSK - -30 dBm"}}},
      {"skipped_and_counted",
       with_station("network /net/connman/iwd/0/4/long" + s + " name=" + std::string(33, 'L') + " type=psk\n"
                    "network /net/connman/iwd/0/4/empty" + s + " name= type=psk\n"
                    "network /net/connman/iwd/0/4/noname" + s + " type=psk\n"
                    "network /net/connman/iwd/0/4/wep" + s + " name=Old type=wep\n"
                    "network /net/connman/iwd/0/4/ent" + s + " name=Work type=8021x\n"
                    "network /net/connman/iwd/0/9/other device=/net/connman/iwd/0/9 name=Far type=wep\n"
                    "network /net/connman/iwd/0/9/psk device=/net/connman/iwd/0/9 name=Far type=psk\n"
                    "network /net/connman/iwd/0/4/notype" + s + " name=Odd\n"
                    "network /net/connman/iwd/0/4/sae" + s + " name=Odd type=sae\n"
                    "network /net/connman/iwd/0/4/gone" + s + " name=Gone type=wep no_object\n"
                    "network /net/connman/iwd/0/4/ok" + s + " name=Fine type=open signal=-100\n"),
       WifiDiscoveryOutcome::listed, "/net/connman/iwd/0/4",
       {{"Fine", WifiSecurity::open, -100, "/net/connman/iwd/0/4/ok",
         "Fine - No passphrase / Open or Enhanced Open - -1 dBm"}},
       3},
      // Names that are not UTF-8 cannot travel as bus strings; the label's
      // own test covers them.
      {"labels",
       with_station("network /net/connman/iwd/0/4/zw" + s + " name_hex=43616665e2808b type=psk signal=-4500\n"
                    "network /net/connman/iwd/0/4/tab" + s + " name_hex=610962 type=open signal=-6750\n"),
       WifiDiscoveryOutcome::listed, "/net/connman/iwd/0/4",
       {{"Cafe\u200B", WifiSecurity::psk, -4500, "/net/connman/iwd/0/4/zw", "Cafe\\u{200B} - PSK - -45 dBm"},
        {"a\tb", WifiSecurity::open, -6750, "/net/connman/iwd/0/4/tab",
         "a\\x09b - No passphrase / Open or Enhanced Open - -67 dBm"}}},
  };
}

TEST(WifiDiscovery, ScenarioTable) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    FakeIwd iwd(row.scenario);
    ASSERT_TRUE(iwd.ready());
    LogCapture log;
    // The log is captured for the whole run so the needles can be searched afterwards.
    auto found = discover_wifi(iwd_discovery_ops(iwd.holder));
    auto lines = log.lines();
    ASSERT_TRUE(found) << error_name(found.error());
    EXPECT_EQ(found->outcome, row.outcome);
    EXPECT_EQ(found->station_path, row.station);
    EXPECT_EQ(found->unsupported_count, row.unsupported);
    // No Scan is made when no station qualifies.
    EXPECT_EQ(iwd.count("net.connman.iwd.Station.Scan"), row.scans);
    if (row.outcome == WifiDiscoveryOutcome::listed) {
      // station_identity is only filled for the listed outcome.
      EXPECT_EQ(found->station_identity, kIdentity);
    }
    ASSERT_EQ(found->networks.size(), row.networks.size());
    for (size_t i = 0; i < row.networks.size(); ++i) {
      const IwdNetworkRecord& got = found->networks[i];
      const ExpectedNetwork& want = row.networks[i];
      EXPECT_EQ(got.ssid, want.ssid);
      EXPECT_EQ(got.security, want.security);
      EXPECT_EQ(got.signal, want.signal);
      EXPECT_EQ(got.object_path, want.path);
      EXPECT_EQ(got.label, want.label);
      EXPECT_EQ(got.id, sha256sum_id(want.ssid, wifi_security_id_word(want.security)));
    }
    for (const std::string& needle : row.log_needles) {
      bool seen = false;
      for (const auto& line : lines) seen |= line.find(needle) != std::string::npos;
      EXPECT_TRUE(seen) << needle;
    }
  }
}

// scan_busy 2 gives two busy answers and then success, so there are three Scan calls and two
// logged warnings. scanning_polls 3 keeps Scanning true for three polls, so there are four Gets.
TEST(WifiDiscovery, BusyScanIsRetriedAfterAPause) {
  FakeIwd iwd(with_station("scan_busy 2\nscanning_polls 3\n"
                           "network /net/connman/iwd/0/4/a device=/net/connman/iwd/0/4 name=Home type=psk\n"));
  ASSERT_TRUE(iwd.ready());
  LogCapture log;
  auto found = discover_wifi(iwd_discovery_ops(iwd.holder));
  auto lines = log.lines();
  ASSERT_TRUE(found) << error_name(found.error());
  EXPECT_EQ(found->networks.size(), 1u);
  size_t warns = 0;
  for (const auto& line : lines)
    warns += line.find("wifi=dbus_call_failed") != std::string::npos &&
             line.find("error_name=net.connman.iwd.Busy") != std::string::npos;
  EXPECT_EQ(warns, 2u);
  // The waits after a busy answer and between polls last their time even
  // though messages such as NameAcquired are queued on the connection.
  std::vector<long> scans, polls;
  for (const auto& [ms, call] : iwd.calls()) {
    if (call == "net.connman.iwd.Station.Scan") scans.push_back(ms);
    if (call == "org.freedesktop.DBus.Properties.Get") polls.push_back(ms);
  }
  ASSERT_EQ(scans.size(), 3u);
  // The 150 ms and 70 ms bounds leave slack below the 200 ms busy pause and the 100 ms poll.
  EXPECT_GE(scans[1] - scans[0], 150);
  EXPECT_GE(scans[2] - scans[1], 150);
  ASSERT_EQ(polls.size(), 4u);
  for (size_t i = 1; i < polls.size(); ++i) EXPECT_GE(polls[i] - polls[i - 1], 70);
}

// The whole discovery gets 400 ms while the scan never ends. The result is the scan_timeout
// outcome, not an error.
TEST(WifiDiscovery, EndlessScanTimesOutAsAnOutcome) {
  FakeIwd iwd(with_station("scanning_polls 1000000\n"));
  ASSERT_TRUE(iwd.ready());
  auto found = discover_wifi(iwd_discovery_ops(iwd.holder), /* timeout_us= */ 400'000);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->outcome, WifiDiscoveryOutcome::scan_timeout);
  EXPECT_TRUE(found->networks.empty());
}

// Each reading of this clock lies 10 s after the one before.
int leaping_clock(timespec* now) {
  static long seconds = 1000;
  *now = {seconds += 10, 0};
  return 0;
}

// Each clock reading uses up 10 s of the 20 s limit. The Timeout therefore comes from the clock
// within a few readings, with no real waiting.
TEST(WifiDiscovery, ScanDeadlineFollowsTheGivenClock) {
  FakeIwd iwd(with_station("scanning_polls 1000000\n"));
  ASSERT_TRUE(iwd.ready());
  auto scanned = iwd_scan_and_wait(iwd.holder, "/net/connman/iwd/0/4", kWifiCallTimeoutUs,
                                   {200'000, 100'000, leaping_clock});
  ASSERT_FALSE(scanned);
  EXPECT_EQ(scanned.error(), Error::Timeout);
  // 20 s are over after the Scan and one poll.
  EXPECT_EQ(iwd.count("net.connman.iwd.Station.Scan"), 1u);
  EXPECT_LE(iwd.count("org.freedesktop.DBus.Properties.Get"), 1u);
}

// station_identity runs after the scan and readings, so the whole discovery fails with
// InvalidManagedObjects.
TEST(WifiDiscovery, StationWithoutAddressIsInvalid) {
  FakeIwd iwd("adapter /net/connman/iwd/0 powered=true\n"
              "device /net/connman/iwd/0/4 adapter=/net/connman/iwd/0 powered=true name=wlan0 station\n");
  ASSERT_TRUE(iwd.ready());
  auto found = discover_wifi(iwd_discovery_ops(iwd.holder));
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), Error::InvalidManagedObjects);
}

// iwd that took its bus name but has not yet registered its objects answers
// the first readings of its tree so; discovery asks again and lists.
TEST(WifiDiscovery, TreeNotYetRegisteredIsReadAgain) {
  const std::string network = "network /net/connman/iwd/0/4/a device=/net/connman/iwd/0/4 name=Home type=psk\n";
  for (std::string_view answer : {"org.freedesktop.DBus.Error.NotFound", "org.freedesktop.DBus.Error.UnknownObject",
                                  "org.freedesktop.DBus.Error.UnknownMethod"}) {
    SCOPED_TRACE(answer);
    FakeIwd iwd(with_station("get_fails " + std::string(answer) + " 3\n" + network));
    ASSERT_TRUE(iwd.ready());
    LogCapture log;
    auto found = discover_wifi(iwd_discovery_ops(iwd.holder));
    ASSERT_TRUE(found) << error_name(found.error());
    EXPECT_EQ(found->outcome, WifiDiscoveryOutcome::listed);
    EXPECT_EQ(found->networks.size(), 1u);
    // Three refused, one read before the scan and one after it.
    EXPECT_EQ(iwd.count("org.freedesktop.DBus.ObjectManager.GetManagedObjects"), 5u);
    size_t warns = 0;
    for (const auto& line : log.lines()) warns += line.find("error_name=" + std::string(answer)) != std::string::npos;
    EXPECT_EQ(warns, 3u);
  }
}

// An iwd just started lists its adapter and device a moment before the
// device's station (it makes the wireless interface anew first); discovery
// reads the tree again until the station is there. An iwd that was already
// running and shows no station is taken at its word.
TEST(WifiDiscovery, StationOfAJustStartedIwdIsWaitedFor) {
  const std::string network = "network /net/connman/iwd/0/4/a device=/net/connman/iwd/0/4 name=Home type=psk\n";
  struct Case {
    const char* scenario;
    WifiDiscoveryOutcome outcome;
    size_t readings;
  };
  for (const Case& c : {Case{"get_fails org.freedesktop.DBus.Error.NotFound 1\nstation_late 3\n",
                             WifiDiscoveryOutcome::listed, 6},
                        Case{"station_late 3\n", WifiDiscoveryOutcome::no_powered_station, 1}}) {
    SCOPED_TRACE(c.scenario);
    FakeIwd iwd(with_station(c.scenario + network));
    ASSERT_TRUE(iwd.ready());
    auto found = discover_wifi(iwd_discovery_ops(iwd.holder));
    ASSERT_TRUE(found) << error_name(found.error());
    EXPECT_EQ(found->outcome, c.outcome);
    // One refused and three without the station, then one before the scan
    // and one after it.
    EXPECT_EQ(iwd.count("org.freedesktop.DBus.ObjectManager.GetManagedObjects"), c.readings);
  }
}

// iwd 3.12, started by discovery's own call (bus activation), answers as
// soon as it took its name, with a tree that holds no adapter, device or
// station yet; discovery reads the tree again until the station is there.
// The same tree from an iwd that was running before is taken at its word.
TEST(WifiDiscovery, TreeOfAnIwdStartedByTheCallIsWaitedFor) {
  const std::string network = "network /net/connman/iwd/0/4/a device=/net/connman/iwd/0/4 name=Home type=psk\n";
  struct Case {
    FakeIwdSession::Start start;
    WifiDiscoveryOutcome outcome;
    size_t readings;
  };
  for (const Case& c : {Case{FakeIwdSession::Start::on_call, WifiDiscoveryOutcome::listed, 5},
                        Case{FakeIwdSession::Start::now, WifiDiscoveryOutcome::no_hardware, 1}}) {
    SCOPED_TRACE(c.start == FakeIwdSession::Start::on_call ? "started by the call" : "running before");
    FakeIwd iwd(with_station("devices_late 3\n" + network), c.start);
    ASSERT_TRUE(iwd.ready());
    auto found = discover_wifi(iwd_discovery_ops(iwd.holder));
    ASSERT_TRUE(found) << error_name(found.error());
    EXPECT_EQ(found->outcome, c.outcome);
    // Three trees without the radio, then one before the scan and one
    // after it.
    EXPECT_EQ(iwd.count("org.freedesktop.DBus.ObjectManager.GetManagedObjects"), c.readings);
  }
}

// A station that never comes after iwd started is given up after 25 more
// readings of the tree without it: one refused, the first tree, 25 more.
TEST(WifiDiscovery, StationThatNeverComesIsNoPoweredStation) {
  FakeIwd iwd(with_station("get_fails org.freedesktop.DBus.Error.NotFound 1\nstation_late 1000\n"));
  ASSERT_TRUE(iwd.ready());
  auto found = discover_wifi(iwd_discovery_ops(iwd.holder));
  ASSERT_TRUE(found) << error_name(found.error());
  EXPECT_EQ(found->outcome, WifiDiscoveryOutcome::no_powered_station);
  EXPECT_EQ(iwd.count("org.freedesktop.DBus.ObjectManager.GetManagedObjects"), 27u);
  EXPECT_EQ(iwd.count("net.connman.iwd.Station.Scan"), 0u);
}

// A tree that never comes is given up after 25 readings, or earlier when
// the call's time limit runs out, with the peer's answer as the error.
TEST(WifiDiscovery, TreeThatNeverComesEndsDiscovery) {
  for (uint64_t timeout_us : {kWifiCallTimeoutUs, uint64_t{700'000}}) {
    SCOPED_TRACE(timeout_us);
    FakeIwd iwd(with_station("get_fails org.freedesktop.DBus.Error.NotFound\n"));
    ASSERT_TRUE(iwd.ready());
    auto found = discover_wifi(iwd_discovery_ops(iwd.holder), timeout_us);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), Error::NotFound);
    size_t calls = iwd.count("org.freedesktop.DBus.ObjectManager.GetManagedObjects");
    if (timeout_us == kWifiCallTimeoutUs) {
      EXPECT_EQ(calls, 25u);
    } else {
      EXPECT_GE(calls, 2u);
      EXPECT_LT(calls, 25u);
    }
    EXPECT_EQ(iwd.count("net.connman.iwd.Station.Scan"), 0u);
  }
}

// Any other refusal ends discovery at the first answer, as before.
TEST(WifiDiscovery, OtherRefusalOfTheTreeIsNotRepeated) {
  FakeIwd iwd(with_station("get_fails org.freedesktop.DBus.Error.AccessDenied 1\n"));
  ASSERT_TRUE(iwd.ready());
  auto found = discover_wifi(iwd_discovery_ops(iwd.holder));
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), Error::BusFailure);
  EXPECT_EQ(iwd.count("org.freedesktop.DBus.ObjectManager.GetManagedObjects"), 1u);
}

// A name with no service behind it gives the IwdUnavailable error, not an outcome.
TEST(WifiDiscovery, MissingIwdIsUnavailable) {
  FakeIwd iwd("get_fails org.freedesktop.DBus.Error.ServiceUnknown\n");
  ASSERT_TRUE(iwd.ready());
  auto found = discover_wifi(iwd_discovery_ops(iwd.holder));
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), Error::IwdUnavailable);
}

}  // namespace
}  // namespace zox
