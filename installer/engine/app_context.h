#pragma once
// The media run's application context: what discovery is handed (how
// commands run, how sysfs is walked, the installation's own context and
// the pipeline's table) and what it leaves behind (the system inventory and
// the engine). The media run owns it; the worker fills its second half.

#include <memory>
#include <string>

#include "installer/blockdev/sysfs_walker.h"
#include "installer/engine/system_inventory.h"
#include "installer/install/installer_context.h"
#include "installer/model/artifact_store.h"
#include "installer/model/install_plan.h"
#include "installer/process/command_runner.h"
#include "installer/storage/choice_lists.h"
#include "installer/wifi/iwd_bus.h"

namespace zox {

class InstallerEngine;

struct AppContext {
  AppContext();
  ~AppContext();
  AppContext(const AppContext&) = delete;
  AppContext& operator=(const AppContext&) = delete;

  CommandRunner runner;
  SysfsContext sysfs;
  SysfsWalker walker;
  ArtifactStore artifacts;
  InstallerContext installer_context;
  // The pipeline's operations; empty ones make the engine refuse the work
  // that needs them.
  InstallerBackend installer;
  InventoryLimits limits;
  uint64_t minimum_target_bytes = 0;
  // How discovery opens the system bus for Wi-Fi.
  BusOpener open_system_bus = sd_bus_open_system;

  // Written by discovery on the worker; read by nobody else until the worker
  // has marked the backend ready.
  std::unique_ptr<SystemInventory> inventory;
  std::unique_ptr<InstallerEngine> engine;
};

}  // namespace zox
