#pragma once
// The installation run: what happens between the user's "install" and the
// completed or failed screen. Immediately before the disk is touched it
// proves once more that nothing the user reviewed has changed (accounts,
// network, target disk, live source, firmware entries, partition plan), then
// partitions the target (systemd-repart over a whole disk, or a libfdisk
// edit of a free area), builds the InstallPlan and hands it to the pipeline.
// It runs on the backend worker inside one engine step.

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/result.h"
#include "installer/blockdev/sysfs_walker.h"
#include "installer/engine/engine_reporting.h"
#include "installer/engine/installation_checks.h"
#include "installer/engine/request_copy.h"
#include "installer/model/artifact_store.h"
#include "installer/model/install_plan.h"
#include "installer/model/wifi_profile.h"
#include "installer/process/command_runner.h"
#include "installer/storage/disk_inventory.h"
#include "installer/storage/target_review.h"
#include "installer/wifi/wifi_connect.h"
#include "installer/wifi/wifi_discovery.h"

namespace zox {

// What the connection validation left for the last look at the Wi-Fi link
// before the disk is touched.
struct FinalWifiState {
  std::optional<std::string_view> connected_network;  // network id
  const WifiProfileRef* profile = nullptr;            // the recorded profile
  WifiConnector connector;
  std::string_view station_path;
  std::span<const IwdNetworkRecord> networks;
};

inline constexpr uint64_t kFinalWifiWaitUs = 45'000'000;

// Everything the run reads of the engine; it changes only the reporting.
struct InstallationRun {
  CommandRunner runner;
  SysfsWalker walker;
  ArtifactStore artifacts;
  InstallerBackend installer;
  uint64_t minimum_target_bytes = kMinimumTargetBytes;
  EngineReporting* reporting = nullptr;
  const DiskInventory* disk_inventory = nullptr;  // the one the user chose from
  const TargetPlan* plan = nullptr;               // the reviewed plan
  FinalWifiState wifi;
  RandomSource random = system_random_source();
  const std::atomic<uint8_t>* cancel = nullptr;
};

// Runs the installation of `request` to its end. On success `completed` is
// queued; on an error nothing final is queued (finish_failed_installation
// does that). The repart key never outlives the call.
[[nodiscard]] Result<void> run_installation(const InstallationRun& run, const OwnedInstallRequest& request);

// Whether only the boot part failed, which a boot retry may repair.
bool is_boot_phase_failure(Error error) noexcept;

// The lines of a failed run: the running stage as failed, then
// "installation=operation_failed" with that stage and the cause.
void log_installation_failure(EngineReporting& reporting, Error error);

// What a boot-phase failure tells the screens: whether the boot files were
// ready, and what the pipeline's retry record allows.
RetryStatus boot_failure_status(const InstallerBackend& installer, Error error);

}  // namespace zox
