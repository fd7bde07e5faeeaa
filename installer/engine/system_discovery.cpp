/*
 * Turns the application context into a working engine. discover_system collects keymaps and time
 * zones through a runner that stops on the cancel flag, then Wi-Fi, then disks and install
 * targets. Only after every step succeeds does it move the inventory and the engine into the
 * context. An early TRY return destroys both local unique_ptrs, so the context gets neither.
 * discover_wifi_networks fails only with Canceled; every other Wi-Fi error is written into the
 * inventory by set_wifi_failed and answered as success.
 */
#include "installer/engine/system_discovery.h"

#include <new>

#include "installer/engine/installer_engine.h"
#include "installer/log/diagnostic_log.h"

namespace zox {
namespace {

// Resets every Wi-Fi field, including the bus holder and the connector. A failure after the fields
// were partly filled, such as the reserve after the records moved in, then leaves no rows over
// dropped records and no connector without a bus.
void set_wifi_failed(SystemInventory& inventory, WifiDiscoveryOutcome outcome, WifiStatus status, Error cause) {
  inventory.wifi_outcome = outcome;
  inventory.wifi_status = status;
  inventory.networks.clear();
  inventory.network_records.clear();
  inventory.station_path.clear();
  inventory.bus_holder.reset();
  inventory.wifi_connector = WifiConnector{};
  diagnostic_log(DiagnosticLevel::warn,
                 {"wifi=discovery_failed status=", wifi_status_name(status), " cause=", log_error(cause)});
}

}  // namespace

WifiStatus wifi_status_for(const WifiDiscovery& discovery) noexcept {
  switch (discovery.outcome) {
    case WifiDiscoveryOutcome::listed:
      // Example: listed with zero networks and 2 unsupported ones gives unsupported_only; zero of
      // both gives no_networks.
      if (!discovery.networks.empty()) return WifiStatus::available;
      return discovery.unsupported_count == 0 ? WifiStatus::no_networks : WifiStatus::unsupported_only;
    case WifiDiscoveryOutcome::iwd_unavailable:
      return WifiStatus::iwd_unavailable;
    case WifiDiscoveryOutcome::no_hardware:
      return WifiStatus::hardware_unavailable;
    case WifiDiscoveryOutcome::no_powered_station:
      return WifiStatus::no_powered_station;
    case WifiDiscoveryOutcome::scan_timeout:
      return WifiStatus::scan_timeout;
    case WifiDiscoveryOutcome::failed:
      break;
  }
  return WifiStatus::failed;
}

Result<void> discover_wifi_networks(BusOpener open_bus, SystemInventory& inventory,
                                    const std::atomic<uint8_t>* cancel, uint64_t timeout_us) {
  std::unique_ptr<IwdBusHolder> holder;
  try {
    // Allocated before the bus is opened, so running out of memory here leaves no opened bus to
    // release.
    holder = std::make_unique<IwdBusHolder>();
  } catch (const std::bad_alloc&) {
    set_wifi_failed(inventory, WifiDiscoveryOutcome::failed, WifiStatus::failed, Error::OutOfMemory);
    return {};
  }
  sd_bus* bus = nullptr;
  // Whatever the reason, no system bus means no iwd to ask.
  if (open_bus(&bus) < 0 || bus == nullptr) {
    set_wifi_failed(inventory, WifiDiscoveryOutcome::iwd_unavailable, WifiStatus::iwd_unavailable,
                    Error::IwdUnavailable);
    return {};
  }
  holder->bus.reset(bus);
  holder->open = open_bus;

  auto found = discover_wifi(iwd_discovery_ops(*holder), timeout_us, cancel);
  if (!found) {
    Error error = found.error();
    // Not a Wi-Fi failure: discovery as a whole ends, keeping nothing.
    if (error == Error::Canceled) return fail(error);
    // Timeout and IwdUnavailable keep their own statuses. Any other error becomes failed, and the
    // actual error appears only in the log line.
    if (error == Error::Timeout)
      set_wifi_failed(inventory, WifiDiscoveryOutcome::scan_timeout, WifiStatus::scan_timeout, error);
    else if (error == Error::IwdUnavailable)
      set_wifi_failed(inventory, WifiDiscoveryOutcome::iwd_unavailable, WifiStatus::iwd_unavailable, error);
    else
      set_wifi_failed(inventory, WifiDiscoveryOutcome::failed, WifiStatus::failed, error);
    return {};
  }
  // Every outcome here, a scan that ran out of time included, is what the
  // station reported rather than a failed step: the status tells the
  // screens, and the log keeps its WARN lines for calls that failed.
  inventory.wifi_outcome = found->outcome;
  inventory.wifi_status = wifi_status_for(*found);
  inventory.station_path = std::move(found->station_path);
  // The records move into the inventory before the rows are built, because each row's id and label
  // refer to its record's texts. The records vector must not change after the rows exist.
  inventory.network_records = std::move(found->networks);
  try {
    inventory.networks.reserve(inventory.network_records.size());
  } catch (const std::bad_alloc&) {
    set_wifi_failed(inventory, WifiDiscoveryOutcome::failed, WifiStatus::failed, Error::OutOfMemory);
    return {};
  }
  for (const IwdNetworkRecord& record : inventory.network_records) {
    inventory.networks.push_back(ChoiceEntry{.id = record.id,
                                             .label = record.label,
                                             .detail = std::nullopt,
                                             .needs_passphrase = record.security == WifiSecurity::psk ? uint8_t{1}
                                                                                                       : uint8_t{0}});
  }
  // Only a station that listed its networks is worth keeping the bus for.
  if (found->outcome == WifiDiscoveryOutcome::listed) {
    inventory.bus_holder = std::move(holder);
    inventory.wifi_connector = wifi_connector(*inventory.bus_holder);
  }
  return {};
}

Result<BackendInterface> discover_system(AppContext& app, const std::atomic<uint8_t>* cancel) {
  std::unique_ptr<SystemInventory> inventory;
  try {
    inventory = std::make_unique<SystemInventory>();
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  // A canceled worker ends discovery at its next command.
  CancellableRunner commands{app.runner, cancel};
  // Only discovery's own commands go through this cancellable runner. The engine's config below
  // gets app.runner itself, with cancel passed separately.
  CommandRunner runner = commands.as_runner();
  inventory->keymaps = TRY(collect_keymaps(runner, app.limits));
  inventory->timezones = TRY(build_timezone_catalogue(runner, app.limits));
  // Returns an error only for Canceled, and discovery continues past any other Wi-Fi result.
  TRY(discover_wifi_networks(app.open_system_bus, *inventory, cancel));

  EngineConfig config{.runner = app.runner,
                      .walker = app.walker,
                      .artifacts = app.artifacts,
                      .installer = app.installer,
                      .minimum_target_bytes = app.minimum_target_bytes,
                      .cancel = cancel};
  DiskInventory disks = TRY(collect_disk_inventory(runner, app.walker, config.minimum_target_bytes));
  InstallTargetList targets = TRY(collect_install_targets(disks, config.minimum_target_bytes));
  std::unique_ptr<InstallerEngine> engine;
  try {
    // The engine is given *inventory while the pointer is still local. The object stays where it
    // is when the unique_ptr moves into app.inventory.
    engine = std::make_unique<InstallerEngine>(config, *inventory, std::move(disks), std::move(targets));
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  // The pipeline's commands are cancelled by the same flag, except while
  // it blocks cancellation to release the target.
  app.installer_context.cancel = cancel;
  app.inventory = std::move(inventory);
  app.engine = std::move(engine);
  return app.engine->interface();
}

}  // namespace zox
