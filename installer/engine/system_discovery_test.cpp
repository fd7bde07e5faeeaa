#include "installer/engine/system_discovery.h"

#include <gtest/gtest.h>

#include "installer/engine/discovery_script_test.h"
#include "tests/fakes/log_capture.h"
#include "tests/fakes/scripted_runner.h"

namespace zox {
namespace {

using Argv = std::vector<std::string>;
using fakes::ScriptedRunner;

int no_system_bus(sd_bus**) { return -ENOENT; }

TEST(SystemDiscovery, NoSystemBusLeavesWifiEmptyWithOneWarning) {
  LogCapture log;
  SystemInventory inventory;
  ASSERT_TRUE(discover_wifi_networks(no_system_bus, inventory).has_value());
  EXPECT_EQ(inventory.wifi_status, WifiStatus::iwd_unavailable);
  EXPECT_TRUE(inventory.networks.empty());
  EXPECT_EQ(inventory.bus_holder, nullptr);
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"<4>zox-installer WARN wifi=discovery_failed status=iwd_unavailable "
                                      "cause=IwdUnavailable\n"}));
}

// A scan that runs out of time is an outcome the network screen shows, not a
// failed step: the log names the station and no failure (iwd, on a system
// bus of the test's own, never finishes scanning).
TEST(SystemDiscovery, ScanTimeoutIsAStatusNotAFailure) {
  EndlessScanIwd peers;
  ASSERT_TRUE(peers.ready());
  LogCapture log;
  SystemInventory inventory;
  ASSERT_TRUE(discover_wifi_networks(sd_bus_open_system, inventory, nullptr, /* timeout_us= */ 400'000).has_value());
  EXPECT_EQ(inventory.wifi_status, WifiStatus::scan_timeout);
  EXPECT_TRUE(inventory.networks.empty());
  EXPECT_EQ(inventory.bus_holder, nullptr);
  std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("INFO wifi=station_selection managed_objects=4 path=/net/connman/iwd/0/4 "),
            std::string::npos)
      << lines[0];
}

TEST(SystemDiscovery, WifiOutcomesMapToStatuses) {
  WifiDiscovery discovery;
  EXPECT_EQ(wifi_status_for(discovery), WifiStatus::no_networks);
  discovery.unsupported_count = 2;
  EXPECT_EQ(wifi_status_for(discovery), WifiStatus::unsupported_only);
  discovery.networks.resize(1);
  EXPECT_EQ(wifi_status_for(discovery), WifiStatus::available);
  discovery.outcome = WifiDiscoveryOutcome::no_hardware;
  EXPECT_EQ(wifi_status_for(discovery), WifiStatus::hardware_unavailable);
  discovery.outcome = WifiDiscoveryOutcome::no_powered_station;
  EXPECT_EQ(wifi_status_for(discovery), WifiStatus::no_powered_station);
  discovery.outcome = WifiDiscoveryOutcome::scan_timeout;
  EXPECT_EQ(wifi_status_for(discovery), WifiStatus::scan_timeout);
}

// A failing lsblk after the choice lists were built ends discovery and
// keeps nothing of it (asan checks that nothing leaks).
TEST(SystemDiscovery, FailingLsblkKeepsNothing) {
  LogCapture log;
  ScriptedRunner scripted;
  script_choices(scripted);
  scripted.on_prefix({"/usr/bin/lsblk"}, {.stderr_text = "lsblk: failed", .code = 1});
  AppContext app;
  app.runner = scripted.runner();
  app.walker = make_sysfs_walker(app.sysfs);
  app.open_system_bus = no_system_bus;
  auto discovered = discover_system(app);
  ASSERT_FALSE(discovered);
  EXPECT_TRUE(discovered.error() == Error::LsblkFailed || discovered.error() == Error::SourceDeviceQueryFailed)
      << error_name(discovered.error());
  EXPECT_EQ(app.inventory, nullptr);
  EXPECT_EQ(app.engine, nullptr);
  // The keymaps and zones were asked for first.
  auto argvs = scripted.argvs();
  ASSERT_FALSE(argvs.empty());
  EXPECT_EQ(argvs.front()[0], "/usr/bin/localectl");
  EXPECT_EQ(argvs.back()[0], "/usr/bin/lsblk");
  EXPECT_NE(log.text().find("status=iwd_unavailable"), std::string::npos);
}

TEST(SystemDiscovery, FailingKeymapsEndDiscoveryFirst) {
  ScriptedRunner scripted;
  scripted.on({"/usr/bin/localectl", "list-keymaps", "--no-pager"}, {.code = 1});
  AppContext app;
  app.runner = scripted.runner();
  app.open_system_bus = no_system_bus;
  EXPECT_EQ(discover_system(app).error(), Error::CommandFailed);
  EXPECT_EQ(scripted.argvs().size(), 1u);
  EXPECT_EQ(app.inventory, nullptr);
}

}  // namespace
}  // namespace zox
