#pragma once
// Discovery: the one step that turns the media run's context into a working
// engine. It runs once, on the backend worker, before any request: keyboard
// layouts, time zones, Wi-Fi networks, disks and install targets. A failure
// of anything but Wi-Fi ends it, and nothing it built is kept; Wi-Fi only
// ever leaves its lists empty with the reason in the status. A cancel ends
// it at the running command or at the Wi-Fi scan's next call.

#include <atomic>
#include <cstdint>

#include "base/result.h"
#include "installer/engine/app_context.h"
#include "installer/model/backend_interface.h"
#include "installer/wifi/wifi_discovery.h"

namespace zox {

// Fills app.inventory and app.engine and answers the engine's interface.
// `cancel` is the worker's cancel flag: it ends discovery's commands, and
// the engine and the pipeline hand it to theirs.
[[nodiscard]] Result<BackendInterface> discover_system(AppContext& app,
                                                       const std::atomic<uint8_t>* cancel = nullptr);

// The Wi-Fi part alone. A failure to reach iwd or to list its networks is
// logged as one WARN line and leaves the lists empty; an outcome the
// station reported (no hardware, no powered station, a scan that ran out of
// time) is only its status. The part fails only when `cancel` is set, with
// Canceled, before iwd's next call or within one pause of the scan's wait.
// `timeout_us` bounds each call and the scan (tests shorten it).
[[nodiscard]] Result<void> discover_wifi_networks(BusOpener open_bus, SystemInventory& inventory,
                                                  const std::atomic<uint8_t>* cancel = nullptr,
                                                  uint64_t timeout_us = kWifiCallTimeoutUs);

// The status the screens show for how Wi-Fi discovery ended.
WifiStatus wifi_status_for(const WifiDiscovery& discovery) noexcept;

}  // namespace zox
