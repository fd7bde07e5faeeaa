#include "installer/engine/system_discovery.h"

#include <gtest/gtest.h>

#include "tests/fakes/log_capture.h"
#include "tests/fakes/scripted_runner.h"

namespace zox {
namespace {

using Argv = std::vector<std::string>;
using fakes::ScriptedRunner;

// Keymaps and one time zone as the live system answers them.
void script_choices(ScriptedRunner& scripted) {
  scripted.on({"/usr/bin/localectl", "list-keymaps", "--no-pager"}, {.stdout_text = "de\nus\n"});
  scripted.on({"/usr/bin/timedatectl", "list-timezones", "--no-pager"}, {.stdout_text = "Etc/UTC\n"});
  scripted.on({"/usr/bin/head", "--lines=1", "/usr/share/zoneinfo/tzdata.zi"}, {.stdout_text = "# version 2025b\n"});
  scripted.on({"/usr/bin/date", "--utc", "+%s\t%Y-%m-%dT%H:%M:%SZ"},
              {.stdout_text = "1700000000\t2023-11-14T22:13:20Z\n"});
  scripted.on({"/usr/bin/env", "--ignore-environment", "LC_ALL=C", "TZ=Etc/UTC", "/usr/bin/date",
               "--date=@1700000000", "+%Y-%m-%d\t%H:%M:%S\t%:z\t%Z\t%H:%M"},
              {.stdout_text = "2023-11-14\t22:13:20\t+00:00\tUTC\t22:13\n"});
}

int no_system_bus(sd_bus**) { return -ENOENT; }

TEST(SystemDiscovery, NoSystemBusLeavesWifiEmptyWithOneWarning) {
  LogCapture log;
  SystemInventory inventory;
  discover_wifi_networks(no_system_bus, inventory);
  EXPECT_EQ(inventory.wifi_status, WifiStatus::iwd_unavailable);
  EXPECT_TRUE(inventory.networks.empty());
  EXPECT_EQ(inventory.bus_holder, nullptr);
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"<4>zox-installer WARN wifi=discovery_failed status=iwd_unavailable "
                                      "cause=IwdUnavailable\n"}));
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
