/*
 * Runs connect_wifi and wait_wifi_connected against a fake iwd session on the system bus and a
 * systemd-networkd started once in a namespace of its own, whose peer link the tests raise and
 * drop. The scenario table runs every row the same way: reset the peer, start a fresh fake iwd
 * from the station lines plus the row's scenario, open a new holder, connect with kFast timing,
 * then check the error, the wiped passphrase, the ordered transcript, where the passphrase
 * appeared, which calls reached iwd and that the agent is gone. Separate tests cover cancelling
 * from another thread, unregister retries that reopen or poison the holder, an agent path already
 * taken, and a foreign client asking for the passphrase.
 */
#include "installer/wifi/wifi_connect.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakes/fake_iwd_session.h"
#include "tests/fakes/log_capture.h"
#include "tests/fakes/networkd_world.h"
#include "tests/fakes/private_bus.h"
#include "tests/fakes/test_process.h"

namespace zox {
namespace {

constexpr const char* kStationPath = "/net/connman/iwd/0/4";
constexpr const char* kHome = "/net/connman/iwd/0/4/home_psk";
constexpr const char* kCafe = "/net/connman/iwd/0/4/cafe_open";
constexpr const char* kOld = "/net/connman/iwd/0/4/old_wep";
// Sixteen bytes, between the 7 and 64 byte lengths the table expects refused. The tests search
// transcripts, stderr and the log for it to show it appears only in the agent's answer.
constexpr const char* kPassphrase = "correct horse 42";

// The fake iwd's world: one powered adapter, one device with a disconnected station, and one
// network of each security type. interface_name lets a row name a link networkd has no record of
// ("nolink0"), which must end in RouteUnavailable.
std::string station_lines(const char* interface_name) {
  return std::string("adapter /net/connman/iwd/0 powered=true\n") +
         "device /net/connman/iwd/0/4 adapter=/net/connman/iwd/0 powered=true address=02:00:00:00:00:01 name=" +
         interface_name + " station state=disconnected\n" +
         "network " + kHome + " device=" + kStationPath + " name=Home type=psk\n" +
         "network " + kCafe + " device=" + kStationPath + " name=Cafe type=open\n" +
         "network " + kOld + " device=" + kStationPath + " name=Old type=wep\n";
}

// Counts the OperationalState polls on the bus and brings the peer up after
// the third, so the link turns routable while the route wait polls.
class RouteAfterPolls {
 public:
  // Opens a second connection to the networkd world's bus and turns it into a monitor of
  // Properties.Get calls to org.freedesktop.network1. If sd_bus_start fails it returns with no
  // worker thread, seen() stays 0, and the row's check of at least four polls fails.
  RouteAfterPolls(const std::string& address, int polls) : polls_(polls) {
    sd_bus* raw = nullptr;
    sd_bus_new(&raw);
    bus_.reset(raw);
    sd_bus_set_address(raw, address.c_str());
    sd_bus_set_bus_client(raw, 1);
    sd_bus_set_monitor(raw, 1);
    if (sd_bus_start(raw) < 0) return;
    // The filter goes in before BecomeMonitor is sent, so every monitored Get that processing
    // delivers reaches on_message.
    sd_bus_add_filter(raw, nullptr, &RouteAfterPolls::on_message, this);
    sd_bus_message* request = nullptr;
    sd_bus_message_new_method_call(raw, &request, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus.Monitoring", "BecomeMonitor");
    // sd_bus_message_append_strv needs the match list to end with nullptr. The "u" 0 that follows
    // is BecomeMonitor's flags argument.
    const char* rules[] = {
        "type='method_call',destination='org.freedesktop.network1',interface='org.freedesktop.DBus.Properties',"
        "member='Get'",
        nullptr};
    sd_bus_message_append_strv(request, const_cast<char**>(rules));
    sd_bus_message_append(request, "u", 0u);
    // A monitor gets no reply it could wait for; the request is only sent.
    sd_bus_send(raw, request, nullptr);
    sd_bus_message_unref(request);
    // The worker processes until stop_ is set. The 20 ms bound on sd_bus_wait lets the
    // destructor's stop be seen within one wait.
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        if (sd_bus_process(bus_.get(), nullptr) > 0) continue;
        sd_bus_wait(bus_.get(), 20'000);
      }
    });
  }
  ~RouteAfterPolls() {
    stop_.store(true);
    // Joining first is required: destroying a joinable std::thread terminates the program, and the
    // thread still uses bus_.
    if (thread_.joinable()) thread_.join();
  }
  int seen() const { return seen_.load(); }

 private:
  // fetch_add returns the old count, so the +1 equals polls_ for exactly one Get. With polls_ = 3
  // the third Get raises the link and later Gets are only counted.
  static int on_message(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* self = static_cast<RouteAfterPolls*>(data);
    if (sd_bus_message_is_method_call(m, "org.freedesktop.DBus.Properties", "Get") > 0 &&
        self->seen_.fetch_add(1) + 1 == self->polls_)
      set_peer_link(true);
    return 1;
  }

  SdBusPtr bus_;
  int polls_;
  std::atomic<int> seen_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// up and down are set before the attempt. up_after_three_polls starts the link down and leaves
// raising it to RouteAfterPolls.
enum class Peer { up, down, up_after_three_polls };

class WifiConnectTest : public ::testing::Test {
 protected:
  // The world is started once for the whole suite and only as root. failure_ keeps the reason it
  // did not start, which SetUp reports.
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    world_ = NetworkdWorld::start(failure_);
  }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    ASSERT_NE(world_, nullptr) << "networkd in a namespace of its own did not start: " << failure_;
    // The link starts up for each test; the table and cancel loops then set it per row.
    set_peer_link(true);
  }

  // ssid is "Home" for every record whatever the path, so records differ only in object path and
  // security.
  static IwdNetworkRecord record(const char* path, WifiSecurity security) {
    IwdNetworkRecord network;
    network.object_path = path;
    network.security = security;
    network.ssid = "Home";
    return network;
  }

  static void open_holder(IwdBusHolder& holder) {
    sd_bus* raw = nullptr;
    ASSERT_GE(sd_bus_open_system(&raw), 0);
    holder.bus.reset(raw);
  }

  // Whether the holder's connection publishes the agent object, asked with
  // busctl while the connection is processed.
  static bool agent_published(IwdBusHolder& holder) {
    const char* unique = nullptr;
    if (holder.bus == nullptr || sd_bus_get_unique_name(holder.bus.get(), &unique) < 0) return false;
    auto tree = TestProcess::start({"/usr/bin/busctl", "--system", "tree", "--list", unique});
    if (!tree) return false;
    // Waits up to 200 rounds of about 10 ms for busctl to exit. The loop treats -1 from
    // wait_exit(0) as still running. The holder's bus is processed meanwhile so its own objects
    // can answer busctl's questions while it lists them.
    for (int i = 0; i < 200 && tree->wait_exit(0) == -1; ++i) {
      while (sd_bus_process(holder.bus.get(), nullptr) > 0) {
      }
      sd_bus_wait(holder.bus.get(), 10'000);
    }
    return tree->stdout_text().find(kIwdAgentPath) != std::string::npos;
  }

  static NetworkdWorld* world_;
  static std::string failure_;
};
NetworkdWorld* WifiConnectTest::world_ = nullptr;
std::string WifiConnectTest::failure_;

// No clock and no cancel flag. Polls every 100 ms, waits 2 s for a disconnect, and waits 200 ms
// per unregister try instead of the default 666,666 µs.
const WifiTiming kFast{nullptr, 100'000, 2'000'000, 200'000};

// An empty error means success is expected. transcript holds substrings that must appear in the
// fake's lines in this order. By default a row has a 5 s timeout, the peer up and interface wlan0.
struct Row {
  const char* name;
  std::string scenario;
  const char* network;
  WifiSecurity security;
  std::optional<std::string> passphrase;
  std::optional<Error> error;
  std::vector<std::string> transcript = {};
  uint64_t timeout_us = 5'000'000;
  Peer peer = Peer::up;
  const char* interface_name = "wlan0";
};

// For example, connect_line(kHome, "steps=ask") gives "connect /net/connman/iwd/0/4/home_psk
// steps=ask\n".
std::string connect_line(const char* network, const std::string& rest) {
  return std::string("connect ") + network + " " + rest + "\n";
}

// kAnswered is how the transcript shows an agent reply carrying the passphrase. kWrongNetwork is
// the refusal, carrying the kAgentCanceledError name, that the agent gives a request it will not
// answer.
const std::string kAnswered = std::string("answer=passphrase:") + kPassphrase;
const std::string kWrongNetwork = "answer=error:net.connman.iwd.Agent.Error.Canceled:wrong network";

// Rows fall into four groups. Argument checks (passphrase on an open network, 7 or 64 bytes, a
// 0x7f byte, a missing passphrase, wep, a zero timeout) must fail before any call. Agent dialogues
// cover a refused other network, a second request, and Cancel or Release. Connect failures include
// no reply within 700 ms, which must be followed by Station.Disconnect. Route outcomes cover
// routable, never routable and an unknown link.
std::vector<Row> rows() {
  return {
      {"open_network_joins", "", kCafe, WifiSecurity::open, std::nullopt, std::nullopt},
      {"psk_passphrase_once", connect_line(kHome, "steps=ask"), kHome, WifiSecurity::psk, kPassphrase,
       std::nullopt, {std::string("agent=RequestPassphrase path=") + kHome + " " + kAnswered}},
      {"open_with_passphrase", "", kCafe, WifiSecurity::open, kPassphrase, Error::UnexpectedPassphrase},
      {"psk_7_bytes", "", kHome, WifiSecurity::psk, "1234567", Error::InvalidPassphrase},
      {"psk_64_bytes", "", kHome, WifiSecurity::psk, std::string(64, 'p'), Error::InvalidPassphrase},
      {"psk_byte_7f", "", kHome, WifiSecurity::psk, "password\x7f", Error::InvalidPassphrase},
      {"psk_without_passphrase", "", kHome, WifiSecurity::psk, std::nullopt, Error::InvalidPassphrase},
      {"wep_unsupported", "", kOld, WifiSecurity::wep, std::nullopt, Error::UnsupportedSecurity},
      {"zero_timeout", "", kCafe, WifiSecurity::open, std::nullopt, Error::InvalidTimeout, {}, 0},
      {"other_network_refused_then_answered", connect_line(kHome, std::string("steps=ask:") + kCafe + ",ask"),
       kHome, WifiSecurity::psk, kPassphrase, std::nullopt,
       {std::string("agent=RequestPassphrase path=") + kCafe + " " + kWrongNetwork,
        std::string("agent=RequestPassphrase path=") + kHome + " " + kAnswered}},
      {"second_request_refused", connect_line(kHome, "steps=ask,ask"), kHome, WifiSecurity::psk, kPassphrase,
       std::nullopt,
       {std::string("agent=RequestPassphrase path=") + kHome + " " + kAnswered,
        std::string("agent=RequestPassphrase path=") + kHome + " " + kWrongNetwork}},
      {"cancel_while_pending", connect_line(kHome, "steps=cancel reply=none"), kHome, WifiSecurity::psk,
       kPassphrase, Error::Canceled, {"agent=Cancel path=- answer=ok"}},
      {"release_while_pending", connect_line(kHome, "steps=release reply=none"), kHome, WifiSecurity::psk,
       kPassphrase, Error::Canceled, {"agent=Release path=- answer=ok"}},
      {"no_connect_reply", connect_line(kHome, "steps=ask reply=none"), kHome, WifiSecurity::psk, kPassphrase,
       Error::AssociationTimeout,
       {std::string("agent=RequestPassphrase path=") + kHome + " " + kAnswered,
        "call=net.connman.iwd.Station.Disconnect path=/net/connman/iwd/0/4"},
       700'000},
      {"connect_refused", connect_line(kCafe, "reply=fail"), kCafe, WifiSecurity::open, std::nullopt,
       Error::ConnectFailed},
      {"connected_to_another_network", connect_line(kCafe, std::string("connected_to=") + kHome), kCafe,
       WifiSecurity::open, std::nullopt, Error::ConnectionNotVerified},
      {"register_refused", "register_fails net.connman.iwd.Failed\n", kHome, WifiSecurity::psk, kPassphrase,
       Error::BusFailure},
      {"routable_after_three_polls", "", kCafe, WifiSecurity::open, std::nullopt, std::nullopt, {}, 5'000'000,
       Peer::up_after_three_polls},
      {"never_routable", "", kCafe, WifiSecurity::open, std::nullopt, Error::RouteTimeout, {}, 1'000'000, Peer::down},
      {"unknown_link", "", kCafe, WifiSecurity::open, std::nullopt, Error::RouteUnavailable, {}, 5'000'000,
       Peer::up, "nolink0"},
  };
}

TEST_F(WifiConnectTest, ScenarioTable) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    // Up for Peer::up only, so up_after_three_polls starts down. wait_for blocks until networkd
    // has seen the change, so no row inherits the previous row's link state.
    set_peer_link(row.peer == Peer::up);
    ASSERT_TRUE(world_->wait_for(row.peer == Peer::up));
    FakeIwdSession iwd(station_lines(row.interface_name) + row.scenario);
    ASSERT_TRUE(iwd.ready());
    IwdBusHolder holder;
    open_holder(holder);
    std::optional<RouteAfterPolls> route;
    if (row.peer == Peer::up_after_three_polls) route.emplace(world_->address(), 3);

    std::optional<Secret> passphrase;
    if (row.passphrase) passphrase = std::move(*Secret::from(*row.passphrase));
    LogCapture log;
    ::testing::internal::CaptureStderr();
    auto connected = connect_wifi(holder, kStationPath, record(row.network, row.security),
                                  passphrase ? &*passphrase : nullptr, row.timeout_us, kFast);
    std::string stderr_text = ::testing::internal::GetCapturedStderr();
    std::string log_text = log.text();

    if (row.error) {
      ASSERT_FALSE(connected);
      EXPECT_EQ(connected.error(), *row.error) << error_name(connected.error());
    } else {
      EXPECT_TRUE(connected) << error_name(connected.error());
    }
    if (passphrase) {
      EXPECT_TRUE(passphrase->wiped());
    }
    std::vector<std::string> lines = iwd.lines();
    // Each wanted line is searched for from where the previous one matched, so the transcript
    // entries must appear in the given order.
    size_t next = 0;
    for (const std::string& wanted : row.transcript) {
      while (next < lines.size() && lines[next].find(wanted) == std::string::npos) ++next;
      EXPECT_LT(next, lines.size()) << "missing in order: " << wanted;
    }
    // The passphrase travels in the agent's reply and nowhere else.
    size_t carrying = 0;
    for (const std::string& line : lines) carrying += line.find(kPassphrase) != std::string::npos;
    bool answered = std::any_of(row.transcript.begin(), row.transcript.end(),
                                [](const std::string& t) { return t.find(kAnswered) != std::string::npos; });
    // Exactly one fake line may carry the passphrase when the row expects an answer, and none
    // otherwise. This covers the refusal rows, where the only answer goes to the right request.
    EXPECT_EQ(carrying, answered ? 1u : 0u);
    EXPECT_EQ(stderr_text.find(kPassphrase), std::string::npos);
    EXPECT_EQ(log_text.find(kPassphrase), std::string::npos);
    // Network.Connect reaches iwd unless the attempt stopped at an argument check or at the
    // refused RegisterAgent (BusFailure).
    EXPECT_EQ(iwd.count("net.connman.iwd.Network.Connect") > 0, row.error != Error::UnexpectedPassphrase &&
                                                                    row.error != Error::InvalidPassphrase &&
                                                                    row.error != Error::UnsupportedSecurity &&
                                                                    row.error != Error::InvalidTimeout &&
                                                                    row.error != Error::BusFailure);
    bool checked_arguments = row.error == Error::UnexpectedPassphrase || row.error == Error::InvalidPassphrase ||
                             row.error == Error::UnsupportedSecurity || row.error == Error::InvalidTimeout;
    // An argument error must be found before anything at all goes to iwd.
    if (checked_arguments) {
      EXPECT_TRUE(iwd.calls().empty());
    }
    // Only a psk row past the argument checks registers, and exactly once. Unregister is counted
    // with at least one, since failed tries are retried.
    bool with_agent = row.security == WifiSecurity::psk && !checked_arguments;
    EXPECT_EQ(iwd.count("net.connman.iwd.AgentManager.RegisterAgent"), with_agent ? 1u : 0u);
    EXPECT_GE(iwd.count("net.connman.iwd.AgentManager.UnregisterAgent"), with_agent ? 1u : 0u);
    for (const std::string& line : lines)
      // Connect carries no arguments: the passphrase never rides on it.
      if (line.find("call=net.connman.iwd.Network.Connect ") != std::string::npos) {
        EXPECT_NE(line.find(" sig="), std::string::npos);
        // The text after " sig=" must be empty: Connect has no arguments.
        EXPECT_EQ(line.substr(line.find(" sig=") + 5), "");
      }
    // Whatever the outcome, the agent object must be gone once connect_wifi returns.
    EXPECT_FALSE(agent_published(holder));
    if (route) {
      // Four or more Gets means at least one poll came after the third, the one that raised the
      // link.
      EXPECT_GE(route->seen(), 4);
    }
  }
}

// A stop of the backend worker while the attempt waits, set from another
// thread: for iwd's answer to Connect (the pending attempt disconnected, the
// agent unregistered, the passphrase wiped) and for a route that never
// comes. Either wait ends with Canceled long before its deadline would.
TEST_F(WifiConnectTest, ACancelFromAnotherThreadEndsTheWaits) {
  struct Case {
    const char* name;
    std::string scenario;
    const char* network;
    WifiSecurity security;
    Peer peer;
    // The stopper waits for this substring in the fake's lines before it sets the flag.
    std::string reached;  // the transcript line after which the stop comes
  };
  const Case cases[] = {
      {"pending connect", connect_line(kHome, "steps=ask reply=none"), kHome, WifiSecurity::psk, Peer::up,
       kAnswered},
      {"waiting for the route", "", kCafe, WifiSecurity::open, Peer::down, "call=net.connman.iwd.Network.Connect"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_peer_link(c.peer == Peer::up);
    ASSERT_TRUE(world_->wait_for(c.peer == Peer::up));
    FakeIwdSession iwd(station_lines("wlan0") + c.scenario);
    ASSERT_TRUE(iwd.ready());
    IwdBusHolder holder;
    open_holder(holder);
    std::optional<Secret> passphrase;
    if (c.security == WifiSecurity::psk) passphrase = std::move(*Secret::from(kPassphrase));
    std::atomic<uint8_t> cancel{0};
    WifiTiming timing = kFast;
    timing.cancel = &cancel;

    // Polls the transcript every 10 ms for up to 12,000 rounds, about 120 s, then sets bit 0
    // whether or not the line appeared.
    std::thread stopper([&] {
      auto reached = [&] {
        for (const std::string& line : iwd.lines())
          if (line.find(c.reached) != std::string::npos) return true;
        return false;
      };
      for (int i = 0; i < 12'000 && !reached(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      cancel.fetch_or(1);
    });
    auto connected = connect_wifi(holder, kStationPath, record(c.network, c.security),
                                  passphrase ? &*passphrase : nullptr, /* timeout_us= */ 600'000'000, timing);
    stopper.join();

    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error(), Error::Canceled) << error_name(connected.error());
    if (passphrase) {
      EXPECT_TRUE(passphrase->wiped());
      EXPECT_GE(iwd.count("net.connman.iwd.AgentManager.UnregisterAgent"), 1u);
      // In the psk case Connect was still pending when the cancel came, so exactly one Disconnect
      // is expected along with the unregister.
      EXPECT_EQ(iwd.count("net.connman.iwd.Station.Disconnect"), 1u);
    }
    EXPECT_FALSE(agent_published(holder));
  }
}

// RegisterAgent is refused, so Connect is never sent. The fake has no agent to drop, so all three
// unregister tries fail and the holder reopens its connection with its default opener. The new
// unique name shows the replacement, and poisoned stays false because the reopen succeeded.
TEST_F(WifiConnectTest, RegisterRefusedStillUnregistersThreeTimesAndReopens) {
  FakeIwdSession iwd(station_lines("wlan0") + "register_fails net.connman.iwd.Failed\n");
  ASSERT_TRUE(iwd.ready());
  IwdBusHolder holder;
  open_holder(holder);
  const char* before = nullptr;
  sd_bus_get_unique_name(holder.bus.get(), &before);
  std::string first = before;
  Secret passphrase = std::move(*Secret::from(kPassphrase));
  auto connected = connect_wifi(holder, kStationPath, record(kHome, WifiSecurity::psk), &passphrase, 5'000'000, kFast);
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error(), Error::BusFailure);
  EXPECT_TRUE(passphrase.wiped());
  EXPECT_EQ(iwd.count("net.connman.iwd.Network.Connect"), 0u);
  EXPECT_EQ(iwd.count("net.connman.iwd.AgentManager.UnregisterAgent"), 3u);
  // The fake had no agent to drop, so every try failed and the connection
  // was replaced.
  ASSERT_FALSE(holder.poisoned);
  const char* after = nullptr;
  sd_bus_get_unique_name(holder.bus.get(), &after);
  EXPECT_NE(first, after);
}

// Makes every reopen fail with -ECONNREFUSED.
int failing_open(sd_bus**) { return -ECONNREFUSED; }

// The connection itself succeeds. The fake then fails all three unregister tries and the reopen
// fails too, so the holder ends poisoned while connect_wifi still reports success. Any later call
// on that holder, here wait_wifi_connected, must fail with SessionPoisoned.
TEST_F(WifiConnectTest, UnregisterFailingThreeTimesWithAFailedReopenPoisons) {
  FakeIwdSession iwd(station_lines("wlan0") + connect_line(kHome, "steps=ask") + "unregister_fails 3\n");
  ASSERT_TRUE(iwd.ready());
  IwdBusHolder holder;
  open_holder(holder);
  holder.open = failing_open;
  Secret passphrase = std::move(*Secret::from(kPassphrase));
  auto connected = connect_wifi(holder, kStationPath, record(kHome, WifiSecurity::psk), &passphrase, 5'000'000, kFast);
  EXPECT_TRUE(connected) << error_name(connected.error());
  EXPECT_EQ(iwd.count("net.connman.iwd.AgentManager.UnregisterAgent"), 3u);
  EXPECT_TRUE(holder.poisoned);
  auto later = wait_wifi_connected(holder, kStationPath, record(kHome, WifiSecurity::psk), 1'000'000, kFast);
  EXPECT_EQ(later.error(), Error::SessionPoisoned);
}

// Another vtable already serves the agent path on the same connection, with its own empty
// ConnectWaitState. connect_wifi must fail and wipe the passphrase without sending any call to
// iwd, RegisterAgent included. The foreign slot is released at the end.
TEST_F(WifiConnectTest, AgentObjectThatCannotBeAddedRegistersNothing) {
  FakeIwdSession iwd(station_lines("wlan0"));
  ASSERT_TRUE(iwd.ready());
  IwdBusHolder holder;
  open_holder(holder);
  // Someone already serves the agent interface at that path.
  ConnectWaitState other;
  sd_bus_slot* taken = nullptr;
  ASSERT_TRUE(iwd_agent_add_vtable(holder.bus.get(), &taken, kIwdAgentPath, &other));
  Secret passphrase = std::move(*Secret::from(kPassphrase));
  auto connected = connect_wifi(holder, kStationPath, record(kHome, WifiSecurity::psk), &passphrase, 5'000'000, kFast);
  ASSERT_FALSE(connected);
  EXPECT_TRUE(passphrase.wiped());
  EXPECT_TRUE(iwd.calls().empty());
  sd_bus_slot_unref(taken);
}

// The scenario's steps run an intruder request, then a tree listing, then iwd's own request. The
// intruder's line must carry no status=0, must carry the wrong-network refusal and must not carry
// the passphrase. The tree line shows the agent was published during the attempt, and
// agent_published shows it is gone afterwards.
TEST_F(WifiConnectTest, AnotherClientCannotTakeThePassphrase) {
  FakeIwdSession iwd(station_lines("wlan0") + connect_line(kHome, "steps=intruder,tree,ask"));
  ASSERT_TRUE(iwd.ready());
  IwdBusHolder holder;
  open_holder(holder);
  EXPECT_FALSE(agent_published(holder));
  Secret passphrase = std::move(*Secret::from(kPassphrase));
  auto connected = connect_wifi(holder, kStationPath, record(kHome, WifiSecurity::psk), &passphrase, 5'000'000, kFast);
  EXPECT_TRUE(connected) << error_name(connected.error());
  std::string intruder, tree;
  for (const std::string& line : iwd.lines()) {
    if (line.find(" intruder ") != std::string::npos) intruder = line;
    if (line.find(" tree ") != std::string::npos) tree = line;
  }
  EXPECT_EQ(intruder.find("status=0 "), std::string::npos) << intruder;
  EXPECT_NE(intruder.find("wrong network"), std::string::npos) << intruder;
  EXPECT_EQ(intruder.find(kPassphrase), std::string::npos) << intruder;
  EXPECT_NE(tree.find("agent=yes"), std::string::npos) << tree;
  EXPECT_FALSE(agent_published(holder));
}

}  // namespace
}  // namespace zox
