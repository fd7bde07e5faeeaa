/*
 * Simulates an installation backend with no real disks or network, for the installer's demo mode.
 * A request only sets state in the engine: connecting, installing, or a pending plan. demo_step,
 * called once per poll, hands out at most one event per call, in this order: a waiting plan, then
 * the connection phases, then installation progress. demo_backend_interface puts the engine behind
 * a static table of plain functions that take the engine as a void pointer, so the engine must
 * outlive the interface it returns and stay where it is.
 */
#include "installer/demo/demo_engine.h"

#include "installer/demo/demo_fixtures.h"
#include "installer/model/validators.h"

namespace zox {
namespace {

// The fixed geometry of a demo plan: a 1 GiB ESP first, the root after it.
constexpr uint64_t kWholeDiskEspStart = 1048576;
// 1073741824 is 1 GiB; the whole-disk plan uses it as a size, and kEspSectors divides it by 512 to
// get 2097152 sectors.
constexpr uint64_t kWholeDiskPartitionSize = 1073741824;
constexpr uint64_t kWholeDiskRootStart = kWholeDiskEspStart + kWholeDiskPartitionSize;
constexpr uint64_t kSectorSize = 512;
constexpr uint64_t kEspSectors = kWholeDiskPartitionSize / kSectorSize;

// Where the fixture disks put the new partitions: the number of the ESP and
// the root and how many existing partitions stay.
struct FreeSpaceNumbers {
  uint64_t esp;
  uint64_t root;
  uint64_t preserved;
};

// Two fixture disks are told apart by id. Replacing a partition puts the ESP one number past that
// entry's number; free space on fixture-disk-1 gives ESP 2, root 3 and one partition kept, and on
// any other disk ESP 5, root 6 and four kept.
FreeSpaceNumbers free_space_numbers(std::string_view disk_id, const GptRegion& region) {
  bool second_disk = disk_id == "fixture-disk-1";
  if (region.is_partition != 0) return {region.entry + 1, second_disk ? 2u : 5u, second_disk ? 0u : 3u};
  return second_disk ? FreeSpaceNumbers{2, 3, 1} : FreeSpaceNumbers{5, 6, 4};
}

PlanRow plan_row(uint64_t number, uint64_t start, uint64_t size, std::string_view partuuid) {
  return PlanRow{number, start, size, partuuid_from(partuuid)};
}

bool network_choice_valid(const DemoEngine& engine, const NetworkChoice& network,
                          ValidationReason* reason) {
  // Wired and offline need no network row or passphrase.
  if (network.mode == NetworkMode::wired || network.mode == NetworkMode::offline) return true;
  // A mode other than wifi, wired or offline finds no row and so counts as an invalid network.
  const ChoiceEntry* row = network.mode == NetworkMode::wifi
                               ? find_by_id(engine.snapshot.networks, network.network_id)
                               : nullptr;
  if (row == nullptr) {
    *reason = ValidationReason::invalid_network;
    return false;
  }
  // An open network (needs_passphrase 0) takes any passphrase, even an empty one.
  if (row->needs_passphrase != 0 && !is_valid_wifi_passphrase(network.wifi_passphrase)) {
    *reason = ValidationReason::missing_wifi_password;
    return false;
  }
  return true;
}

// The 1 marks an event as delivered; an empty PolledEvent means there is nothing to report.
PolledEvent delivered(const BackendEvent& event) { return PolledEvent{event, 1, Error::None}; }

PolledEvent progress_event(DemoEngine& engine, WorkItem item, bool completed, uint32_t item_percent) {
  ProgressReport report = progress_update(engine.progress, item, completed, item_percent);
  return delivered(BackendEvent::progress(report.item, report.completed != 0, report.percent));
}

PolledEvent installation_step(DemoEngine& engine) {
  // Only every step_interval-th poll advances the installation; with an interval of 3, two polls
  // in three return nothing.
  engine.poll_count = static_cast<uint8_t>(engine.poll_count + 1);
  if (engine.poll_count < engine.step_interval) return {};
  engine.poll_count = 0;

  // Items that do not apply to this run, as judged from the progress state set when the
  // installation began, are skipped without an event.
  while (engine.item_index < kWorkItemCount &&
         !work_item_applies(engine.progress, static_cast<WorkItem>(engine.item_index))) {
    ++engine.item_index;
  }
  // Past the last item, completed is reported once; installing is cleared, so every later poll
  // returns nothing.
  if (engine.item_index >= kWorkItemCount) {
    engine.installing = 0;
    engine.connecting = 0;
    engine.connect_step = 0;
    return delivered(BackendEvent::completed());
  }

  auto item = static_cast<WorkItem>(engine.item_index);
  // Each item first reports a start at 0 %.
  if (engine.item_started == 0) {
    engine.item_started = 1;
    return progress_event(engine, item, /* completed= */ false, 0);
  }
  // The image copy climbs 10 % per step: it reports 10, 20 and so on up to 100 as not completed,
  // and only on the step after 100 does it report completion.
  if (item == WorkItem::copy_image && engine.copy_percent <= 99) {
    engine.copy_percent = static_cast<uint8_t>(engine.copy_percent + 10);
    return progress_event(engine, item, /* completed= */ false, engine.copy_percent);
  }
  // Every other item goes straight from its start event to its completion.
  ++engine.item_index;
  engine.item_started = 0;
  return progress_event(engine, item, /* completed= */ true, 100);
}

// ---- the interface table ----

DemoEngine& engine_of(void* context) { return *static_cast<DemoEngine*>(context); }

BackendDescription op_describe(void* context) { return demo_describe(engine_of(context)); }
InventorySnapshot op_snapshot(void* context) { return demo_snapshot(engine_of(context)); }
ValidationResult op_validate_request(void* context, const InstallRequest& request) {
  return demo_validate_request(engine_of(context), request);
}
Result<void> op_connect_network(void* context, const NetworkRequest& request) {
  return demo_connect_network(engine_of(context), request);
}
Result<void> op_begin_installation(void* context, const InstallRequest& request) {
  return demo_begin_installation(engine_of(context), request);
}
PolledEvent op_poll_event(void* context) { return demo_step(engine_of(context)); }
void op_reset(void* context) { demo_reset(engine_of(context)); }
Result<void> op_review_target(void* context, const ReviewRequest& request) {
  return demo_review_target(engine_of(context), request);
}

}  // namespace

DemoEngine make_demo_engine() noexcept {
  DemoEngine engine;
  engine.snapshot = zox::demo_snapshot();
  return engine;
}

BackendDescription demo_describe(const DemoEngine&) noexcept { return BackendDescription{"DEMO", 0}; }

InventorySnapshot demo_snapshot(const DemoEngine& engine) noexcept { return engine.snapshot; }

ValidationResult demo_validate_request(const DemoEngine& engine, const InstallRequest& request) noexcept {
  ValidationReason reason{};
  // Checks run in a fixed order and the first failure is the reason returned.
  if (!network_choice_valid(engine, request.network, &reason)) return reason;
  if (find_by_id(engine.snapshot.keymaps, request.keymap) == nullptr) return ValidationReason::invalid_keymap;
  if (find_timezone(engine.snapshot.timezones, request.timezone) == nullptr)
    return ValidationReason::invalid_timezone;
  if (request.hostname.empty()) return ValidationReason::missing_hostname;
  // Any non-empty user name will do here: the demo writes no account.
  if (request.username.empty()) return ValidationReason::missing_username;
  if (request.user_password.empty()) return ValidationReason::missing_user_password;
  if (request.root_password.empty()) return ValidationReason::missing_root_password;
  if (find_by_id(engine.snapshot.disks, request.disk_id) == nullptr) return ValidationReason::invalid_disk;
  // No passphrase means no encryption; a passphrase that is present but empty is an error.
  if (request.encryption_passphrase && request.encryption_passphrase->empty())
    return ValidationReason::missing_encryption_password;
  return std::nullopt;
}

Result<void> demo_connect_network(DemoEngine& engine, const NetworkRequest& request) noexcept {
  // Only one operation at a time: a connection or installation already under way refuses the new
  // one.
  if (engine.installing != 0 || engine.connecting != 0) return fail(Error::Busy);
  ValidationReason reason{};
  // Only a Wi-Fi request with a valid network choice can start a connection.
  if (request.mode != NetworkMode::wifi || !network_choice_valid(engine, request, &reason))
    return fail(Error::InvalidPlan);
  engine.connecting = 1;
  engine.connect_step = 0;
  return {};
}

Result<void> demo_begin_installation(DemoEngine& engine, const InstallRequest& request) noexcept {
  if (engine.installing != 0 || engine.connecting != 0) return fail(Error::Busy);
  // A validation result that holds a reason means the request is invalid.
  if (demo_validate_request(engine, request)) return fail(Error::InvalidPlan);
  engine.installing = 1;
  engine.poll_count = 0;
  engine.item_index = 0;
  engine.item_started = 0;
  // A second installation in the same run copies from 0 % again.
  engine.copy_percent = 0;
  // Progress starts fresh, then records whether encryption and Wi-Fi apply, which decides the
  // items installation_step skips.
  engine.progress = ProgressState{};
  engine.progress.encryption = request.encryption_passphrase.has_value() ? 1 : 0;
  engine.progress.wifi = request.network.mode == NetworkMode::wifi ? 1 : 0;
  return {};
}

PolledEvent demo_step(DemoEngine& engine) noexcept {
  // A waiting plan is handed out before anything else and only once.
  if (engine.plan_waiting != 0) {
    engine.plan_waiting = 0;
    return delivered(BackendEvent::plan_ready(engine.pending_plan));
  }
  if (engine.connecting != 0) {
    // Four connection phases, numbered 0 to 3, then network_ready: each connection takes five
    // polls.
    if (engine.connect_step < 4) {
      auto phase = static_cast<ConnectPhase>(engine.connect_step++);
      return delivered(BackendEvent::connect_status(phase));
    }
    engine.connecting = 0;
    return delivered(BackendEvent::network_ready());
  }
  if (engine.installing == 0) return {};
  return installation_step(engine);
}

// Only the installation stops; a connection under way or a waiting plan still comes out on later
// polls.
void demo_reset(DemoEngine& engine) noexcept {
  engine.installing = 0;
  engine.poll_count = 0;
}

Result<void> demo_review_target(DemoEngine& engine, const ReviewRequest& request) noexcept {
  // A plan not yet handed out counts as busy too, so one review cannot overwrite another's result.
  if (engine.installing != 0 || engine.connecting != 0 || engine.plan_waiting != 0) return fail(Error::Busy);
  if (find_by_id(engine.snapshot.disks, request.disk_id) == nullptr) return fail(Error::InvalidPlan);

  PlanSummary plan{};
  // A whole-disk review always yields the same two fixed rows, whatever the disk.
  if (request.free_space == 0) {
    plan.esp = plan_row(1, kWholeDiskEspStart, kWholeDiskPartitionSize, kDemoEspPartuuid);
    plan.root = plan_row(2, kWholeDiskRootStart, kWholeDiskPartitionSize, kDemoRootPartuuid);
  } else {
    if (!request.region) return fail(Error::InvalidPlan);
    const GptRegion& region = *request.region;
    bool approved = false;
    // The region must match an approved target, one with no reason, on the same disk.
    for (const InstallTarget& target : engine.snapshot.targets) {
      if (target.disk_id == request.disk_id && !target.reason &&
          partition_identity_equal(target.region, region)) {
        approved = true;
        break;
      }
    }
    // Every approved fixture area is far larger than the ESP; the check keeps
    // the root's size from wrapping should the fixtures ever change.
    if (!approved || region.size <= kEspSectors) return fail(Error::InvalidPlan);
    FreeSpaceNumbers numbers = free_space_numbers(request.disk_id, region);
    plan.sector_size = kSectorSize;
    plan.area_start = region.start;
    plan.area_sectors = region.size;
    // The ESP starts the area and the root takes the rest: an area starting at sector 2048 with
    // 10000000 sectors gives an ESP at 2048 and a root at 2099200 of 7902848 sectors.
    plan.esp = plan_row(numbers.esp, region.start, kEspSectors, kDemoEspPartuuid);
    plan.root = plan_row(numbers.root, region.start + kEspSectors, region.size - kEspSectors, kDemoRootPartuuid);
    plan.preserved_partitions = numbers.preserved;
    plan.replaces_partition = region.is_partition != 0 ? 1 : 0;
    plan.windows_route = kWindowsRouteUsed;
    plan.grub_windows = 1;
  }
  // Each plan takes the next counter value, so consecutive reviews get different ids.
  plan.plan_id = ++engine.plan_counter;
  plan.ready = 1;
  plan.status = kPlanStatusReady;
  plan.free_space = request.free_space != 0 ? 1 : 0;
  plan.encrypt = request.encrypt != 0 ? 1 : 0;
  plan.keep_existing = request.boot_order == BootOrder::keep_existing ? 1 : 0;
  plan.removes_stale_routes = 0;
  engine.pending_plan = plan;
  // The plan is not returned here; the next demo_step delivers it as a plan_ready event.
  engine.plan_waiting = 1;
  return {};
}

BackendInterface demo_backend_interface(DemoEngine& engine) noexcept {
  // Null entries mark operations the demo does not offer.
  static constexpr BackendOps kDemoOps = {
      .describe = op_describe,
      .snapshot = op_snapshot,
      .validate_request = op_validate_request,
      .connect_network = op_connect_network,
      .begin_installation = op_begin_installation,
      .poll_event = op_poll_event,
      .reset = op_reset,
      .set_event_sink = nullptr,
      .wake_fd = nullptr,
      .start_worker = nullptr,
      .review_target = op_review_target,
      .retry_boot_setup = nullptr,
  };
  // The interface holds the engine's address, not a copy of it.
  return BackendInterface{&engine, &kDemoOps};
}

}  // namespace zox
