#pragma once
// The backend that does the real work in --media: it checks requests against
// what discovery found, keeps the reviewed plan, runs the connection check,
// the installation and the boot retry, and reports through its event queue.
// Only the backend worker calls it, one operation at a time; the proxy calls
// validate_request from the screens' thread under its lock while no request
// is pending or running.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "installer/engine/connect_validation.h"
#include "installer/engine/engine_reporting.h"
#include "installer/engine/installation_checks.h"
#include "installer/engine/request_copy.h"
#include "installer/engine/system_inventory.h"
#include "installer/model/artifact_store.h"
#include "installer/model/backend_interface.h"
#include "installer/model/install_plan.h"
#include "installer/storage/disk_inventory.h"
#include "installer/storage/install_targets.h"
#include "installer/storage/target_review.h"

namespace zox {

// What the engine is built from (discovery fills it).
struct EngineConfig {
  CommandRunner runner;
  SysfsWalker walker;
  ArtifactStore artifacts;
  InstallerBackend installer;
  uint64_t minimum_target_bytes = kMinimumTargetBytes;
  EngineReporting::Clock clock = nullptr;
  // The new ESP's volume id is drawn from here; empty: the system's.
  RandomSource random;
  // The worker's cancel flag (bit 0 set by another thread when the media
  // run shuts down). Every command of a review, a connection check, an
  // installation and a boot retry carries it; a set flag ends the running
  // command, and with it the work, with Canceled. Absent, nothing is
  // cancelled.
  const std::atomic<uint8_t>* cancel = nullptr;
};

class InstallerEngine {
 public:
  // `inventory` lends the keymap, time zone and network lists and outlives
  // the engine; the disk inventory and the targets become the engine's.
  InstallerEngine(EngineConfig config, const SystemInventory& inventory, DiskInventory disks,
                  InstallTargetList targets);

  BackendInterface interface() noexcept { return {this, &kOps}; }

  // The request's first failing check, or nothing.
  ValidationResult validate(const InstallRequest& request) const noexcept;

  EngineReporting& reporting() noexcept { return reporting_; }
  const InventorySnapshot& snapshot() const noexcept { return snapshot_; }
  // The reviewed plan that a begun installation executes. Tests store one
  // here as a review would leave it.
  void adopt_plan(TargetPlan plan) noexcept { plan_ = std::move(plan); }
  const TargetPlan& plan() const noexcept { return plan_; }
  // The inventory the user chose from; re-inventories replace it.
  const DiskInventory& disk_inventory() const noexcept { return disk_inventory_; }
  bool installing() const noexcept { return request_.has_value(); }
  bool connecting() const noexcept { return connect_request_.has_value(); }
  // The network the last successful connection check joined and the iwd
  // profile it wrote, which the installation copies.
  const WifiConnectionRecord& wifi_connection() const noexcept { return wifi_connection_; }

  static const BackendOps kOps;

 private:
  static BackendDescription op_describe(void* context);
  static InventorySnapshot op_snapshot(void* context);
  static ValidationResult op_validate(void* context, const InstallRequest& request);
  static Result<void> op_connect(void* context, const NetworkRequest& request);
  static Result<void> op_begin(void* context, const InstallRequest& request);
  static PolledEvent op_step(void* context);
  static void op_reset(void* context);
  static void op_set_event_sink(void* context, EventSink sink);
  static Result<void> op_review(void* context, const ReviewRequest& request);
  static Result<void> op_retry(void* context, std::optional<std::string_view> passphrase);

  // Busy while a request is prepared or an event is unread.
  [[nodiscard]] Result<void> check_idle() const;
  bool matches_plan(const InstallRequest& request) const noexcept;
  [[nodiscard]] Result<void> begin(const InstallRequest& request);
  [[nodiscard]] Result<void> review(const ReviewRequest& request);
  [[nodiscard]] Result<PlanSummary> review_plan(const ReviewRequest& request);
  [[nodiscard]] Result<void> run_installation_step();
  [[nodiscard]] Result<void> retry_boot_setup(std::optional<std::string_view> passphrase);
  // The disk's checks and the pipeline's retry, with the disk held.
  [[nodiscard]] Result<void> run_boot_retry(std::optional<std::string_view> passphrase);
  [[nodiscard]] Result<void> connect(const NetworkRequest& request);
  [[nodiscard]] Result<void> run_connect_step();
  [[nodiscard]] Result<void> finish_failed_installation(Error error);
  void refresh_disks();
  // Drops the plan (keeping its id counter), its staged attempt and the
  // retry state.
  void cleanup() noexcept;
  void wipe_request() noexcept { request_.reset(); }
  // The configured runner with the cancel flag on every command that
  // carries none of its own.
  CommandRunner runner() const noexcept { return commands_.as_runner(); }

  EngineConfig config_;
  CancellableRunner commands_;
  EngineReporting reporting_;
  TextCopier copier_;
  InventorySnapshot inventory_;  // networks, keymaps, time zones
  DiskInventory disk_inventory_;
  InstallTargetList targets_;
  InventorySnapshot snapshot_;
  TargetPlan plan_;
  std::optional<OwnedInstallRequest> request_;
  std::optional<OwnedNetworkChoice> connect_request_;
  const SystemInventory* system_;
  WifiConnectionRecord wifi_connection_;
};

}  // namespace zox
