#pragma once
// The suites that run beside the connection check's real peers
// (tests/fakes/connect_peers.h): the peers start once per suite, while the
// test process is still single-threaded, and only inside the testbed; a
// suite anywhere else skips, naming the script that runs it there.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "installer/engine/system_inventory.h"
#include "tests/fakes/connect_peers.h"
#include "tests/fakes/testbed_disk.h"

namespace zox {

// The fake iwd's station beside the peers: it sees Home (psk) and Cafe
// (open).
inline constexpr const char* kPeerStation = "/net/connman/iwd/0/4";
inline constexpr const char* kPeerHomePath = "/net/connman/iwd/0/4/home_psk";
inline constexpr const char* kPeerCafePath = "/net/connman/iwd/0/4/cafe_open";

// The fake iwd's scenario for that station; joining Home writes `writes` as
// iwd would, and with `writes` empty no join is scripted.
inline std::string peer_station_lines(const std::string& writes) {
  std::string connect =
      writes.empty() ? "" : std::string("connect ") + kPeerHomePath + " steps=ask writes=" + writes + "\n";
  return std::string("adapter /net/connman/iwd/0 powered=true\n") +
         "device /net/connman/iwd/0/4 adapter=/net/connman/iwd/0 powered=true address=02:00:00:00:00:01 "
         "name=wlan0 station state=disconnected\n" +
         "network " + kPeerHomePath + " device=" + kPeerStation + " name=Home type=psk\n" + "network " +
         kPeerCafePath + " device=" + kPeerStation + " name=Cafe type=open\n" + connect;
}

// Discovery's view of that station: its path, its two networks and their
// rows on the network screen.
inline void add_peer_networks(SystemInventory& system) {
  system.station_path = kPeerStation;
  system.network_records = {
      IwdNetworkRecord{.id = "wifi:home", .object_path = kPeerHomePath, .ssid = "Home", .security = WifiSecurity::psk},
      IwdNetworkRecord{.id = "wifi:cafe", .object_path = kPeerCafePath, .ssid = "Cafe", .security = WifiSecurity::open}};
  system.networks = {ChoiceEntry{"wifi:home", "Home", std::nullopt, 1},
                     ChoiceEntry{"wifi:cafe", "Cafe", std::nullopt, 0}};
}

class ConnectPeersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!in_testbed() || ::geteuid() != 0) return;
    peers_ = ConnectPeers::start(failure_);
  }
  static void TearDownTestSuite() {
    delete peers_;
    peers_ = nullptr;
  }
  void SetUp() override {
    if (!in_testbed()) GTEST_SKIP() << "runs inside the testbed (" << script() << ")";
    ASSERT_NE(peers_, nullptr) << failure_;
  }
  // The ctest script that runs the suite in the testbed.
  virtual const char* script() const = 0;

  static inline ConnectPeers* peers_ = nullptr;
  static inline std::string failure_;
};

}  // namespace zox
