/*
 * Tests for run_connect_validation in which a scripted command runner and a fake iwd connector and
 * profile snapshotter decide each outcome, so no real network is touched. Fixture builds a system
 * inventory with three networks, answers the four commands as a working network would, and records
 * every event pushed to the reporting sink. A test changes one command's reply or one FakeWifi
 * field, runs a request, and compares the event words, the captured log and the
 * WifiConnectionRecord. Later tests drive the same check through InstallerEngine's poll and cover
 * the two pure helpers, parse_repository_address and curl_outcome_stage.
 */
#include "installer/engine/connect_validation.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "installer/engine/installer_engine.h"
#include "tests/fakes/log_capture.h"
#include "tests/fakes/scripted_runner.h"

namespace zox {
namespace {

using fakes::ScriptedReply;
using fakes::ScriptedRunner;

// Each vector is the exact argv the validation must pass; the Fixture registers its replies under
// these whole vectors, and the success test compares the recorded calls against them.
const std::vector<std::string> kWaitOnline = {"/usr/lib/systemd/systemd-networkd-wait-online", "--any",
                                              "--timeout=15"};
const std::vector<std::string> kPacmanConf = {"/usr/bin/pacman-conf", "--repo", "core", "Server"};
// The "--" keeps a host that begins with a dash from being read as an option, which is why such a
// host passes parse_repository_address.
const std::vector<std::string> kGetent = {"/usr/bin/getent", "ahosts", "--", "mirror.example"};
// The last argument is the repository address plus "/core.db"; --write-out %{http_code} puts the
// HTTP status on stdout, where curl_outcome_stage reads it, and --proto =https refuses any other
// protocol.
const std::vector<std::string> kCurl = {"/usr/bin/curl",     "--disable",    "--silent",
                                        "--show-error",      "--proto",      "=https",
                                        "--connect-timeout", "8",            "--max-time",
                                        "20",                "--output",     "/dev/null",
                                        "--write-out",       "%{http_code}", "https://mirror.example/core/os/core.db"};

// Builds a root-owned 0600 regular file on device 7; the rows tell files apart by name, inode and
// mtime_ns, so giving the same name and inode a different mtime_ns (as "profile rewritten" does
// with 2) makes the file count as changed.
ProfileEntry profile_file(std::string name, uint64_t inode, __int128 mtime_ns = 1) {
  return ProfileEntry{.mtime_ns = mtime_ns,
                      .name = std::move(name),
                      .device = 7,
                      .inode = inode,
                      .size = 90,
                      .uid = 0,
                      .mode = 0600,
                      .kind = ProfileEntryKind::regular};
}

// iwd as the validation sees it through its two tables: the connector's
// answer (which wipes the passphrase, as the real one does) and the profile
// directory before and after it.
struct FakeWifi {
  // Error::None lets the association succeed; any other value is returned after the passphrase has
  // been taken and cleared.
  Error connect_error = Error::None;
  // The first snapshot call returns `before`, every later one `after`; `before` starts empty, so a
  // default run sees a newly written file.
  std::vector<ProfileEntry> before;
  std::vector<ProfileEntry> after;
  // The failed-association test expects snapshots to stay at 1, so only the snapshot before
  // connecting is taken when connect fails.
  int connects = 0;
  int snapshots = 0;
  bool passphrase_given = false;
  std::string passphrase_seen;

  // connect receives no pointer to this fake, only the bus holder, so it reaches its state through
  // this static; each Fixture constructor points it at its own FakeWifi, so only the most recently
  // built Fixture's fake sees calls.
  static FakeWifi* current;

  static Result<void> connect(IwdBusHolder&, std::string_view, const IwdNetworkRecord&, Secret* passphrase,
                              uint64_t timeout_us, const std::atomic<uint8_t>*) {
    FakeWifi& self = *current;
    // 45'000'000 microseconds is the 45 s the validation must give the association.
    EXPECT_EQ(timeout_us, 45'000'000u);
    ++self.connects;
    // An open network must be joined with a null passphrase; OpenNetworkJoinsWithoutPassphrase
    // checks this flag.
    self.passphrase_given = passphrase != nullptr;
    if (passphrase != nullptr) {
      self.passphrase_seen = std::string(passphrase->view());
      // Clearing here matches the connector's behaviour, yet run() also expects a wiped passphrase
      // on rows that never reach connect, so the wipe cannot rely on this line alone.
      passphrase->clear();
    }
    if (self.connect_error != Error::None) return fail(self.connect_error);
    return {};
  }
  // The snapshotter's context is the FakeWifi itself; the directory entry returned is a 0700
  // directory, with the entries chosen by call count.
  static Result<ProfileSnapshot> snapshot(void* context, std::string_view directory) {
    FakeWifi& self = *static_cast<FakeWifi*>(context);
    EXPECT_EQ(directory, "/var/lib/iwd");
    ProfileSnapshot snapshot;
    snapshot.directory = ProfileEntry{.name = "/var/lib/iwd", .mode = 0700, .kind = ProfileEntryKind::directory};
    // Post-increment: the call that sees 0 gets `before`, each following call `after`.
    snapshot.entries = self.snapshots++ == 0 ? self.before : self.after;
    return snapshot;
  }
};
FakeWifi* FakeWifi::current = nullptr;

struct Fixture {
  ScriptedRunner commands;
  FakeWifi wifi;
  IwdBusHolder holder;
  SystemInventory system;
  EngineReporting reporting;
  std::vector<BackendEvent> sink_events;
  // Each push pops one answer; an empty queue or None accepts the event, any other error refuses
  // it. The event is stored before the answer is chosen, so refused events still appear in
  // words().
  std::deque<Error> sink_answers;  // answered to the sink's calls in turn
  WifiConnectionRecord record;

  // Each command answers as a working network would, except the one given.
  explicit Fixture(const std::vector<std::string>& changed = {}, const ScriptedReply& reply = {}) {
    FakeWifi::current = &wifi;
    system.station_path = "/net/connman/iwd/0/4";
    // Records and choice rows list the networks in different orders (home, bar, cafe versus home,
    // cafe, bar), so the validation must match them by id; the outcome table uses "Bar & Grill" as
    // the network whose profile file has a hex name.
    system.network_records = {IwdNetworkRecord{.id = "wifi:home", .object_path = "/h", .ssid = "Home",
                                               .security = WifiSecurity::psk},
                              IwdNetworkRecord{.id = "wifi:bar", .object_path = "/b", .ssid = "Bar & Grill",
                                               .security = WifiSecurity::psk},
                              IwdNetworkRecord{.id = "wifi:cafe", .object_path = "/c", .ssid = "Cafe",
                                               .security = WifiSecurity::open}};
    // SuccessRunsTheFourCommands checks that the record's connected_network points into these ids,
    // so they must outlive the record.
    system.networks = {ChoiceEntry{"wifi:home", "Home", std::nullopt, 1},
                       ChoiceEntry{"wifi:cafe", "Cafe", std::nullopt, 0},
                       ChoiceEntry{"wifi:bar", "Bar & Grill", std::nullopt, 1}};
    // RecordWithoutRowIsAnInvalidNetwork and WithoutWifiTheAssociationFails replace parts of this
    // setup after construction.
    system.wifi_connector = WifiConnector{&holder, FakeWifi::connect, nullptr, true};
    system.profile_snapshotter = ProfileSnapshotter{&wifi, FakeWifi::snapshot};
    // With `before` empty, this single Home.psk (inode 11) is the one new file, the profile a
    // successful run records.
    wifi.after = {profile_file("Home.psk", 11)};
    const std::pair<std::vector<std::string>, ScriptedReply> working[] = {
        {kWaitOnline, {}},
        {kPacmanConf, {.stdout_text = "https://mirror.example/core/os\n"}},
        {kGetent, {.stdout_text = "10.77.0.1       STREAM mirror.example\n"}},
        {kCurl, {.stdout_text = "200"}},
    };
    // The structured binding gives each argv its working reply unless it is the one the test
    // changed.
    for (const auto& [argv, answer] : working) commands.on(argv, argv == changed ? reply : answer);
    reporting.set_sink({this, &Fixture::push, 1});
  }

  static Result<void> push(void* context, const BackendEvent& event) {
    auto& self = *static_cast<Fixture*>(context);
    self.sink_events.push_back(event);
    if (self.sink_answers.empty()) return {};
    Error answer = self.sink_answers.front();
    self.sink_answers.pop_front();
    if (answer != Error::None) return fail(answer);
    return {};
  }

  // cancel stays nullptr, so nothing can end the association's wait early.
  ConnectValidationContext context() {
    return {.runner = commands.runner(), .reporting = &reporting, .networks = system.networks, .system = &system};
  }

  // Builds a Wi-Fi request from plain strings and runs it; the wiped() check holds for every
  // outcome, and `kept` hands the moved-out request back for tests that inspect it after a failed
  // run.
  Result<void> run(std::string network, std::string passphrase, OwnedNetworkChoice* kept = nullptr) {
    OwnedNetworkChoice request;
    request.mode = NetworkMode::wifi;
    request.network_id = std::move(network);
    request.wifi_passphrase = std::move(*Secret::from(passphrase));
    auto result = run_connect_validation(context(), request, record);
    EXPECT_TRUE(request.wifi_passphrase.wiped());
    if (kept != nullptr) *kept = std::move(request);
    return result;
  }

  // "status:PHASE", "ready" or "result:STAGE" for each event the sink got.
  std::vector<std::string> words() const {
    std::vector<std::string> out;
    for (const BackendEvent& event : sink_events) {
      if (event.kind == BackendEventKind::connect_status)
        out.push_back("status:" + std::string(connect_phase_name(event.payload.connect_phase)));
      else if (event.kind == BackendEventKind::network_ready)
        out.push_back("ready");
      else if (event.kind == BackendEventKind::connect_result)
        out.push_back("result:" + std::string(connect_validation_stage_name(event.payload.connect_stage)));
    }
    return out;
  }
};

// Success emits one status per phase in this order, then a single network_ready.
const std::vector<std::string> kAllPhasesReady = {"status:association_auth", "status:address_route", "status:dns",
                                                  "status:https", "ready"};

TEST(ConnectValidation, SuccessRunsTheFourCommandsAndRecordsTheProfile) {
  Fixture f;
  LogCapture log;
  ASSERT_TRUE(f.run("wifi:home", "correct horse"));
  std::vector<std::string> lines = log.lines();

  EXPECT_EQ(f.words(), kAllPhasesReady);
  EXPECT_EQ(f.wifi.passphrase_seen, "correct horse");
  ASSERT_TRUE(f.record.connected_network);
  EXPECT_EQ(*f.record.connected_network, "wifi:home");
  // The record points at the inventory's row, not at the request.
  EXPECT_EQ(f.record.connected_network->data(), f.system.networks[0].id.data());
  ASSERT_TRUE(f.record.profile);
  EXPECT_EQ(f.record.profile->file_name, "Home.psk");
  EXPECT_EQ(f.record.profile->entry.inode, 11u);

  std::vector<fakes::RecordedCommand> calls = f.commands.calls();
  // Four commands because the association goes through the connector, not the runner.
  ASSERT_EQ(calls.size(), 4u);
  struct Expected {
    std::vector<std::string> argv;
    OperationId operation;
    int64_t timeout_s;
    uint64_t stdout_max;
  };
  // Each runner time-out is 2 s above the command's own limit: wait-online's --timeout=15 gets 17
  // s and curl's --max-time 20 gets 22 s; getent alone may print up to 32768 bytes.
  const Expected expected[] = {{kWaitOnline, OperationId::network_address_route, 17, 4096},
                               {kPacmanConf, OperationId::network_repository_config, 5, 4096},
                               {kGetent, OperationId::network_dns, 10, 32768},
                               {kCurl, OperationId::network_https, 22, 4096}};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(expected[i].argv[0]);
    EXPECT_EQ(calls[i].argv, expected[i].argv);
    EXPECT_EQ(calls[i].operation, expected[i].operation);
    // Seconds become nanoseconds, e.g. 17 becomes 17'000'000'000.
    EXPECT_EQ(calls[i].timeout_ns, expected[i].timeout_s * 1'000'000'000);
    EXPECT_EQ(calls[i].stdout_max, expected[i].stdout_max);
    EXPECT_EQ(calls[i].stderr_max, 16384u);
    EXPECT_EQ(calls[i].stdin_max, 65536u);
    EXPECT_FALSE(calls[i].stdin_length.has_value());
    EXPECT_FALSE(calls[i].minimal_environment);
  }

  // Keeps only the validation's and the Wi-Fi lines and cuts each one after the first space
  // following "zox-installer", leaving level and fields.
  std::vector<std::string> ours;
  for (const std::string& line : lines)
    if (line.find("connect_validation=") != std::string::npos || line.find(" wifi=") != std::string::npos)
      ours.push_back(line.substr(line.find(' ', line.find("zox-installer")) + 1));
  EXPECT_EQ(ours, (std::vector<std::string>{"INFO connect_validation=start mode=wifi\n",
                                            "INFO connect_validation=stage name=association_auth\n",
                                            "INFO wifi=connection_started security=psk\n",
                                            "INFO wifi=connection_completed security=psk\n",
                                            "INFO connect_validation=stage name=address_route\n",
                                            "INFO connect_validation=stage name=dns\n",
                                            "INFO connect_validation=stage name=https\n",
                                            "INFO connect_validation=result success mode=wifi\n"}));
  // The passphrase must appear in no log line, including the connector's.
  for (const std::string& line : lines) EXPECT_EQ(line.find("correct horse"), std::string::npos) << line;
}

// The second request names the network already in the record, so it starts at address_route;
// connects stays 1 and the profile recorded by the first run is kept.
TEST(ConnectValidation, RepeatedRequestForTheJoinedNetworkSkipsTheAssociation) {
  Fixture f;
  ASSERT_TRUE(f.run("wifi:home", "correct horse"));
  f.sink_events.clear();
  ASSERT_TRUE(f.run("wifi:home", "correct horse"));
  EXPECT_EQ(f.words(), (std::vector<std::string>{"status:address_route", "status:dns", "status:https", "ready"}));
  EXPECT_EQ(f.wifi.connects, 1);
  EXPECT_EQ(f.record.profile->file_name, "Home.psk");
}

// How each command's answer, or the association's, ends the validation.
struct OutcomeRow {
  const char* name;
  std::string network = "wifi:home";
  std::string passphrase = "correct horse";
  std::vector<std::string> argv = {};
  ScriptedReply reply = {};
  Error connect_error = Error::None;
  std::vector<ProfileEntry> before = {};
  std::vector<ProfileEntry> after = {profile_file("Home.psk", 11)};
  // "ready" rows check the recorded profile's name and inode; the other rows check the
  // connect_result stage and the logged cause.
  std::string result;  // the connect_result's stage, or "ready"
  // Empty means the logged cause is the stage name itself, e.g. "no route" expects
  // cause=address_route.
  std::string cause = {};
  // Whether record.connected_network is set after the failure: true for rows that fail after a
  // good association, false for rows that never complete one.
  bool associated = true;
  // For "ready": the recorded profile's name and inode.
  std::string profile = "Home.psk";
  uint64_t inode = 11;
};

std::vector<OutcomeRow> outcome_rows() {
  const ScriptedReply exit1{.code = 1};
  // Route errors raised during the association end at stage address_route; a profile counts only
  // if it is the one changed file, or, when nothing changed, the unchanged file under the
  // network's own name and kind (a psk network's "Home.open" or another network's file does not
  // count); a mode other than 0600 gives UnsafeProfile.
  return {
      {.name = "vanished network", .network = "wifi:gone", .result = "association_auth", .cause = "network_changed",
       .associated = false},
      {.name = "open network with a passphrase", .network = "wifi:cafe", .result = "association_auth",
       .cause = "UnexpectedPassphrase", .associated = false},
      {.name = "psk with a 7-byte passphrase", .passphrase = "1234567", .result = "association_auth",
       .cause = "InvalidPassphrase", .associated = false},
      {.name = "association refused", .connect_error = Error::ConnectFailed, .result = "association_auth",
       .cause = "ConnectFailed", .associated = false},
      {.name = "route time-out while associating", .connect_error = Error::RouteTimeout, .result = "address_route",
       .cause = "RouteTimeout", .associated = false},
      {.name = "route unavailable while associating", .connect_error = Error::RouteUnavailable,
       .result = "address_route", .cause = "RouteUnavailable", .associated = false},
      {.name = "no profile written", .after = {}, .result = "association_auth", .cause = "ProfileDeltaNotFound",
       .associated = false},
      // iwd was already connected to the network, or knew it: it rewrote
      // nothing, and the file it keeps under the network's name is the
      // profile.
      {.name = "own profile unchanged", .before = {profile_file("Home.psk", 11)}, .result = "ready"},
      {.name = "own profile unchanged among others", .before = {profile_file("Other.psk", 12), profile_file("Home.psk", 11)},
       .after = {profile_file("Other.psk", 12), profile_file("Home.psk", 11)}, .result = "ready"},
      {.name = "open network's profile unchanged", .network = "wifi:cafe", .passphrase = "",
       .before = {profile_file("Cafe.open", 12)}, .after = {profile_file("Cafe.open", 12)}, .result = "ready",
       .profile = "Cafe.open", .inode = 12},
      {.name = "hex-named profile unchanged", .network = "wifi:bar",
       .before = {profile_file("=4261722026204772696c6c.psk", 13)},
       .after = {profile_file("=4261722026204772696c6c.psk", 13)}, .result = "ready",
       .profile = "=4261722026204772696c6c.psk", .inode = 13},
      {.name = "unchanged file under the plain name of a hex-named network", .network = "wifi:bar",
       .before = {profile_file("Bar & Grill.psk", 13)}, .after = {profile_file("Bar & Grill.psk", 13)},
       .result = "association_auth", .cause = "ProfileDeltaNotFound", .associated = false},
      {.name = "only another network's profile unchanged", .before = {profile_file("Other.psk", 12)},
       .after = {profile_file("Other.psk", 12)}, .result = "association_auth", .cause = "ProfileDeltaNotFound",
       .associated = false},
      {.name = "own name of the other kind unchanged", .before = {profile_file("Home.open", 12)},
       .after = {profile_file("Home.open", 12)}, .result = "association_auth", .cause = "ProfileDeltaNotFound",
       .associated = false},
      {.name = "refused although a profile is kept", .connect_error = Error::ConnectFailed,
       .before = {profile_file("Home.psk", 11)}, .result = "association_auth", .cause = "ConnectFailed",
       .associated = false},
      {.name = "profile rewritten", .before = {profile_file("Home.psk", 11)},
       .after = {profile_file("Home.psk", 11, 2)}, .result = "ready"},
      {.name = "only another kind changed", .after = {profile_file("Cafe.open", 12)}, .result = "association_auth",
       .cause = "ProfileDeltaNotFound", .associated = false},
      {.name = "two profiles changed", .after = {profile_file("Home.psk", 11), profile_file("Other.psk", 12)},
       .result = "association_auth", .cause = "AmbiguousProfileDelta", .associated = false},
      {.name = "unsafe profile", .after = {[] { auto e = profile_file("Home.psk", 11); e.mode = 0644; return e; }()},
       .result = "association_auth", .cause = "UnsafeProfile", .associated = false},
      {.name = "no route", .argv = kWaitOnline, .reply = exit1, .result = "address_route"},
      {.name = "wait-online killed", .argv = kWaitOnline, .reply = {.status = SubprocessStatus::signal, .code = 9},
       .result = "address_route"},
      {.name = "wait-online not run", .argv = kWaitOnline, .reply = {.error = Error::Timeout},
       .result = "address_route"},
      {.name = "pacman-conf fails", .argv = kPacmanConf, .reply = exit1, .result = "https"},
      {.name = "address with a port", .argv = kPacmanConf,
       .reply = {.stdout_text = "https://mirror.example:8443/core/os\n"}, .result = "https"},
      {.name = "name lookup fails", .argv = kGetent, .reply = {.code = 2}, .result = "dns"},
      {.name = "name lookup prints nothing", .argv = kGetent, .reply = {.stdout_text = " \n"}, .result = "dns"},
      {.name = "curl: host not resolved", .argv = kCurl, .reply = {.code = 6}, .result = "dns"},
      {.name = "curl: certificate", .argv = kCurl, .reply = {.code = 60}, .result = "tls"},
      {.name = "curl: time-out", .argv = kCurl, .reply = {.code = 28}, .result = "https"},
      {.name = "curl: not run", .argv = kCurl, .reply = {.error = Error::Timeout}, .result = "https"},
      {.name = "HTTP 404", .argv = kCurl, .reply = {.stdout_text = "404"}, .result = "http_status"},
      {.name = "HTTP 204", .argv = kCurl, .reply = {.stdout_text = "204"}, .result = "ready"},
  };
}

TEST(ConnectValidation, OutcomeTable) {
  for (const OutcomeRow& row : outcome_rows()) {
    SCOPED_TRACE(row.name);
    // A fresh Fixture per row resets the scripted replies, the sink and FakeWifi::current.
    Fixture f(row.argv, row.reply);
    f.wifi.connect_error = row.connect_error;
    f.wifi.before = row.before;
    f.wifi.after = row.after;
    LogCapture log;
    // run() succeeds on every row because an error is reserved for an undeliverable closing event,
    // not for a failed check.
    ASSERT_TRUE(f.run(row.network, row.passphrase));
    std::string text = log.text();
    ASSERT_FALSE(f.words().empty());
    if (row.result == "ready") {
      EXPECT_EQ(f.words().back(), "ready");
      ASSERT_TRUE(f.record.profile);
      EXPECT_EQ(f.record.profile->file_name, row.profile);
      EXPECT_EQ(f.record.profile->entry.inode, row.inode);
      continue;
    }
    EXPECT_EQ(f.words().back(), "result:" + row.result);
    std::string cause = row.cause.empty() ? row.result : row.cause;
    EXPECT_NE(text.find("ERROR connect_validation=result failure=" + row.result + " cause=" + cause + "\n"),
              std::string::npos)
        << text;
    // A failure after a good association leaves the joined network in the record, so a repeat
    // request could skip the association.
    EXPECT_EQ(f.record.connected_network.has_value(), row.associated);
    EXPECT_EQ(text.find("correct horse"), std::string::npos);
  }
}

TEST(ConnectValidation, FailedAssociationIsLoggedWithItsSecurity) {
  Fixture f;
  // The failure cause and the network's security appear together in the Wi-Fi log line.
  f.wifi.connect_error = Error::AssociationTimeout;
  LogCapture log;
  ASSERT_TRUE(f.run("wifi:home", "correct horse"));
  EXPECT_NE(log.text().find("ERROR wifi=connection_failed security=psk cause=AssociationTimeout\n"), std::string::npos);
  // One snapshot means the after-snapshot is skipped once the association fails.
  EXPECT_EQ(f.wifi.snapshots, 1);
}

TEST(ConnectValidation, OpenNetworkJoinsWithoutPassphrase) {
  Fixture f;
  f.wifi.after = {profile_file("Cafe.open", 12)};
  // An empty passphrase for an open network is accepted, and the connector receives none at all.
  ASSERT_TRUE(f.run("wifi:cafe", ""));
  EXPECT_FALSE(f.wifi.passphrase_given);
  EXPECT_EQ(f.record.profile->file_name, "Cafe.open");
}

TEST(ConnectValidation, WithoutWifiTheAssociationFails) {
  Fixture f;
  // An empty connector fails at the association with WifiUnavailable, before any command runs.
  f.system.wifi_connector = WifiConnector{};
  LogCapture log;
  ASSERT_TRUE(f.run("wifi:home", "correct horse"));
  EXPECT_EQ(f.words(), (std::vector<std::string>{"status:association_auth", "result:association_auth"}));
  EXPECT_NE(log.text().find("failure=association_auth cause=WifiUnavailable"), std::string::npos);
  EXPECT_TRUE(f.commands.calls().empty());
}

TEST(ConnectValidation, RecordWithoutRowIsAnInvalidNetwork) {
  Fixture f;
  // Removing the last record drops Cafe while its choice row remains, so the row's id finds no
  // record and the check fails with InvalidNetwork.
  f.system.network_records.pop_back();
  LogCapture log;
  ASSERT_TRUE(f.run("wifi:cafe", ""));
  EXPECT_NE(log.text().find("failure=association_auth cause=InvalidNetwork"), std::string::npos);
}

// A phase that cannot be reported ends the check at stage https; when even
// that cannot be queued, the caller learns it.
TEST(ConnectValidation, UnqueuedEventsFallBackToHttps) {
  {
    Fixture f;
    // The first status is accepted and the second refused; the check stops there, reports a
    // fallback result at stage https carrying the refusal as its cause, and runs none of the
    // commands.
    f.sink_answers = {Error::None, Error::EventQueueFull};  // the address_route phase is refused
    LogCapture log;
    ASSERT_TRUE(f.run("wifi:home", "correct horse"));
    EXPECT_EQ(f.words(), (std::vector<std::string>{"status:association_auth", "status:address_route",
                                                   "result:https"}));
    EXPECT_NE(log.text().find("ERROR connect_validation=result failure=https cause=EventQueueFull\n"),
              std::string::npos);
    EXPECT_EQ(f.commands.calls().size(), 0u);
  }
  {
    Fixture f(kCurl, {.stdout_text = "404"});
    // Curl's 404 makes the closing event an http_status result; the fifth push refuses it, so the
    // fallback result at stage https, cause BusFailure, becomes the last word.
    f.sink_answers = {Error::None, Error::None, Error::None, Error::None, Error::BusFailure};
    LogCapture log;
    ASSERT_TRUE(f.run("wifi:home", "correct horse"));
    EXPECT_EQ(f.words().back(), "result:https");
    EXPECT_NE(log.text().find("failure=https cause=BusFailure\n"), std::string::npos);
  }
  {
    Fixture f;
    // Sixteen prior events leave no room for the check's events, so not even the fallback can be
    // queued: run returns BackendFailure and the association is never tried.
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(f.reporting.emit(BackendEvent::stage_step(1)));
    f.sink_events.clear();
    OwnedNetworkChoice kept;
    auto ran = f.run("wifi:home", "correct horse", &kept);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error(), Error::BackendFailure);
    EXPECT_EQ(f.wifi.connects, 0);
  }
}

// Through the engine's table: the request is copied and accepted, the next
// poll runs the check to its end, the events come out in order, the joined
// network and its profile stay with the engine until it is reset.
TEST(ConnectValidation, EngineRunsTheCheckOnTheNextPoll) {
  Fixture f;
  // connect_network only stores a copy of the request; nothing runs until poll_event.
  InstallerEngine engine(EngineConfig{.runner = f.commands.runner()}, f.system, DiskInventory{}, InstallTargetList{});
  BackendInterface backend = engine.interface();
  std::string passphrase = "correct horse";
  ASSERT_TRUE(backend.ops->connect_network(backend.context, {NetworkMode::wifi, "wifi:home", passphrase}));
  // Overwriting the caller's string and still finding "correct horse" at the fake proves the
  // engine kept its own copy.
  passphrase.assign(passphrase.size(), 'x');
  EXPECT_TRUE(f.commands.calls().empty());

  std::vector<std::string> polled;
  // Eight polls leave room for the five expected events; the loop ends at the first poll with no
  // event.
  for (int i = 0; i < 8; ++i) {
    PolledEvent event = backend.ops->poll_event(backend.context);
    ASSERT_EQ(event.error, Error::None);
    if (!event.present) break;
    if (event.event.kind == BackendEventKind::connect_status)
      polled.push_back("status:" + std::string(connect_phase_name(event.event.payload.connect_phase)));
    else if (event.event.kind == BackendEventKind::network_ready)
      polled.push_back("ready");
  }
  EXPECT_EQ(polled, kAllPhasesReady);
  EXPECT_EQ(f.wifi.passphrase_seen, "correct horse");
  EXPECT_FALSE(engine.connecting());
  ASSERT_TRUE(engine.wifi_connection().profile);
  EXPECT_EQ(engine.wifi_connection().profile->file_name, "Home.psk");
  EXPECT_EQ(engine.wifi_connection().connected_network, "wifi:home");

  // reset clears both halves of the engine's WifiConnectionRecord.
  backend.ops->reset(backend.context);
  EXPECT_FALSE(engine.wifi_connection().profile);
  EXPECT_FALSE(engine.wifi_connection().connected_network);
}

// With a full queue not even the fallback can be queued: the poll says so,
// and the request is gone all the same.
TEST(ConnectValidation, EnginePollFailsWhenNothingCanBeQueued) {
  Fixture f;
  InstallerEngine engine(EngineConfig{.runner = f.commands.runner()}, f.system, DiskInventory{}, InstallTargetList{});
  BackendInterface backend = engine.interface();
  ASSERT_TRUE(backend.ops->connect_network(backend.context, {NetworkMode::wifi, "wifi:cafe", ""}));
  // The request is accepted first, then the queue is filled, so the check can only fail during the
  // poll.
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(engine.reporting().emit(BackendEvent::stage_step(1)));
  PolledEvent event = backend.ops->poll_event(backend.context);
  // The poll reports BackendFailure with no event, the engine is no longer connecting and connect
  // was never called: the request is dropped, not retried.
  EXPECT_FALSE(event.present);
  EXPECT_EQ(event.error, Error::BackendFailure);
  EXPECT_FALSE(engine.connecting());
  EXPECT_EQ(f.wifi.connects, 0);
}

TEST(ConnectValidation, RepositoryAddressRules) {
  struct Case {
    std::string printed;
    std::optional<std::string> host;
  };
  // Surrounding whitespace and CR/LF are trimmed and the host's spelling is not judged ("-oops"
  // passes); any second address, whether after a newline, space or tab, as well as a query,
  // fragment, port, user information, empty host, missing path or trailing "/", rejects the text.
  const Case cases[] = {
      {"https://mirror.example/core/os/x86_64\n", "mirror.example"},
      {"  https://m/x \r\n", "m"},
      {"https://-oops/x", "-oops"},
      {"http://mirror.example/core", std::nullopt},
      {"https://", std::nullopt},
      {"https://mirror.example", std::nullopt},
      {"https://mirror.example/core/", std::nullopt},
      {"https:///core", std::nullopt},
      {"https://mirror.example:443/core", std::nullopt},
      {"https://user@mirror.example/core", std::nullopt},
      {"https://a.example/core\nhttps://b.example/core", std::nullopt},
      {"https://a.example/core https://b.example/core", std::nullopt},
      {"https://a.example/core\thttps://b.example/core", std::nullopt},
      {"https://a.example/core?x=1", std::nullopt},
      {"https://a.example/core#x", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.printed);
    auto parsed = parse_repository_address(c.printed);
    ASSERT_EQ(parsed.has_value(), c.host.has_value());
    if (!parsed) continue;
    EXPECT_EQ(parsed->host, *c.host);
    std::string trimmed = c.printed.substr(c.printed.find('h'));
    trimmed = trimmed.substr(0, trimmed.find_last_not_of(" \r\n") + 1);
    EXPECT_EQ(parsed->test_address, trimmed + "/core.db");
  }
}

TEST(ConnectValidation, CurlStatusesToStages) {
  using S = ConnectValidationStage;
  struct Case {
    SubprocessStatus status;
    uint32_t code;
    std::string output;
    std::optional<S> stage;
  };
  // Exit 0 with a 2xx code (200 to 299) passes; any other code up to 65535, even "000", is
  // http_status; empty, non-numeric, negative or larger text is https; exit 6 is dns, other exits
  // and any signal are https.
  std::vector<Case> cases = {
      {SubprocessStatus::exited, 0, "200", std::nullopt},
      {SubprocessStatus::exited, 0, "299", std::nullopt},
      {SubprocessStatus::exited, 0, "300", S::http_status},
      {SubprocessStatus::exited, 0, "199", S::http_status},
      {SubprocessStatus::exited, 0, "000", S::http_status},
      {SubprocessStatus::exited, 0, "65536", S::https},
      {SubprocessStatus::exited, 0, "", S::https},
      {SubprocessStatus::exited, 0, "20x", S::https},
      {SubprocessStatus::exited, 0, "-200", S::https},
      {SubprocessStatus::exited, 6, "000", S::dns},
      {SubprocessStatus::exited, 7, "000", S::https},
      {SubprocessStatus::exited, 28, "000", S::https},
      {SubprocessStatus::signal, 9, "", S::https},
      {SubprocessStatus::signal, 6, "", S::https},
  };
  // Each of these exit codes, such as 60 for a certificate curl cannot verify, maps to stage tls.
  for (uint32_t tls : {35, 51, 53, 58, 59, 60, 64, 66, 77, 80, 82, 83, 90, 91})
    cases.push_back({SubprocessStatus::exited, tls, "000", S::tls});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + " " + c.output);
    EXPECT_EQ(curl_outcome_stage(c.status, c.code, c.output), c.stage);
  }
}

}  // namespace
}  // namespace zox
