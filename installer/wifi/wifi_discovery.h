#pragma once
// Discovery of the Wi-Fi networks the user can choose from: pick the
// station, make it scan, read iwd's ordered list and turn it into one record
// per (SSID, security) with an id that stays the same across scans.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "installer/wifi/iwd_bus.h"
#include "installer/wifi/network_label.h"

namespace zox {

enum class ManagedValueKind : uint8_t { string = 0, object_path = 1, boolean = 2 };

struct ManagedProperty {
  std::string name;
  std::string text;  // string or object path
  bool flag = false;
  ManagedValueKind kind = ManagedValueKind::string;
};

struct ManagedInterface {
  std::string name;
  std::vector<ManagedProperty> properties;
};

struct ManagedObject {
  std::string path;
  std::vector<ManagedInterface> interfaces;
};

using ManagedObjects = std::vector<ManagedObject>;

struct OrderedNetwork {
  std::string path;
  int16_t signal = 0;
};

// The first match in list order, or null.
const ManagedObject* find_managed_object(const ManagedObjects& objects, std::string_view path) noexcept;
const ManagedInterface* find_managed_interface(const ManagedObject& object, std::string_view interface) noexcept;
const ManagedProperty* find_property(const ManagedObject& object, std::string_view interface,
                                     std::string_view name) noexcept;
// A property of another kind reads as absent.
std::optional<std::string_view> property_string(const ManagedObject& object, std::string_view interface,
                                                std::string_view name) noexcept;
std::optional<std::string_view> property_object_path(const ManagedObject& object, std::string_view interface,
                                                     std::string_view name) noexcept;
std::optional<bool> property_bool(const ManagedObject& object, std::string_view interface,
                                  std::string_view name) noexcept;

struct IwdNetworkRecord {
  std::string id;  // "wifi:" and 64 lowercase hexadecimal digits
  std::string object_path;
  std::string ssid;
  std::string label;
  int16_t signal = 0;
  WifiSecurity security = WifiSecurity::open;
};

enum class WifiDiscoveryOutcome : uint8_t {
  listed = 0,
  iwd_unavailable = 1,
  no_hardware = 2,
  no_powered_station = 3,
  scan_timeout = 4,
  failed = 5,
};

struct WifiDiscovery {
  std::string station_path;
  std::string station_identity;  // Device Address "/" Device Name
  std::vector<IwdNetworkRecord> networks;
  uint64_t unsupported_count = 0;
  WifiDiscoveryOutcome outcome = WifiDiscoveryOutcome::listed;
};

// How a scan waits: the pause after a busy answer and between "Scanning"
// polls, both cut short by the scan's deadline, the clock the deadline is
// read from, and the caller's cancel flag, read before every call, so that
// a cancel ends the scan within one pause with Canceled.
struct ScanPacing {
  uint64_t busy_retry_us = 200'000;
  uint64_t poll_us = 100'000;
  MonotonicClock clock = nullptr;
  const std::atomic<uint8_t>* cancel = nullptr;
};

[[nodiscard]] Result<ManagedObjects> iwd_get_managed_objects(IwdBusHolder& holder, uint64_t timeout_us);
[[nodiscard]] Result<void> iwd_scan_and_wait(IwdBusHolder& holder, std::string_view station_path,
                                             uint64_t timeout_us, ScanPacing pacing = {});
[[nodiscard]] Result<std::vector<OrderedNetwork>> iwd_get_ordered_networks(IwdBusHolder& holder,
                                                                           std::string_view station_path,
                                                                           uint64_t timeout_us);

struct IwdDiscoveryOps {
  IwdBusHolder* context = nullptr;
  Result<ManagedObjects> (*get_managed_objects)(IwdBusHolder& holder, uint64_t timeout_us) = nullptr;
  Result<void> (*scan_and_wait)(IwdBusHolder& holder, std::string_view station_path, uint64_t timeout_us,
                                const std::atomic<uint8_t>* cancel) = nullptr;
  Result<std::vector<OrderedNetwork>> (*get_ordered_networks)(IwdBusHolder& holder, std::string_view station_path,
                                                              uint64_t timeout_us) = nullptr;
};

// The table discovery hands to discover_wifi on the live system.
IwdDiscoveryOps iwd_discovery_ops(IwdBusHolder& holder) noexcept;

inline constexpr uint64_t kWifiCallTimeoutUs = 20'000'000;

// Outcomes listed, no_hardware, no_powered_station and scan_timeout; every
// other failure is the error. A set `cancel` flag ends it before its next
// call, or within one pause of the scan's wait, with Canceled. The first
// reading of iwd's tree is repeated while iwd answers NotFound (it has taken
// its bus name but not yet registered its objects), within `timeout_us`.
[[nodiscard]] Result<WifiDiscovery> discover_wifi(const IwdDiscoveryOps& ops,
                                                  uint64_t timeout_us = kWifiCallTimeoutUs,
                                                  const std::atomic<uint8_t>* cancel = nullptr);

// SSID bytewise, then security, then id.
bool network_record_less_than(const IwdNetworkRecord& a, const IwdNetworkRecord& b) noexcept;

// "wifi:" + SHA-256 over identity, 0x00, SSID, 0x00, the security's id word.
[[nodiscard]] Result<std::string> wifi_network_id(std::string_view identity, std::string_view ssid,
                                                  WifiSecurity security);

}  // namespace zox
