#pragma once
// What discovery found that is not bound to the disks: the keyboard layouts,
// the time zones and the Wi-Fi networks with the bus connection that found
// them. It lives in the media run's application context until the run ends;
// the engine's and the screens' lists are views into it.

#include <memory>
#include <string>
#include <vector>

#include "installer/model/choice_entry.h"
#include "installer/model/wifi_status.h"
#include "installer/storage/choice_lists.h"
#include "installer/wifi/profile_copy.h"
#include "installer/wifi/wifi_connect.h"
#include "installer/wifi/wifi_discovery.h"

namespace zox {

struct SystemInventory {
  KeymapList keymaps;
  OwnedTimezoneCatalogue timezones;
  // Rows over network_records' texts.
  std::vector<IwdNetworkRecord> network_records;
  std::vector<ChoiceEntry> networks;
  std::string station_path;
  // Kept open only when the networks were listed, for the connection later.
  std::unique_ptr<IwdBusHolder> bus_holder;
  // Joins a network over bus_holder; absent (present false) without it.
  WifiConnector wifi_connector;
  WifiDiscoveryOutcome wifi_outcome = WifiDiscoveryOutcome::failed;
  WifiStatus wifi_status = WifiStatus::failed;
  ProfileSnapshotter profile_snapshotter = kProfileSnapshotter;
};

}  // namespace zox
