#pragma once
// The backend of --demo: it answers from the fixtures, validates requests
// against them and simulates a target review, a Wi-Fi connection and a whole
// installation with the same events, in the same order, as the real engine.
// The screens call it directly on the main thread; their own polling paces the
// simulation. It has no worker, no wake descriptor and no event sink.

#include <cstdint>

#include "base/result.h"
#include "installer/model/backend_interface.h"
#include "installer/model/plan_summary.h"
#include "installer/model/progress.h"

namespace zox {

struct DemoEngine {
  InventorySnapshot snapshot;
  uint8_t step_interval = 3;  // polls per simulated installation step
  uint64_t item_index = 0;    // position in the work item order
  PlanSummary pending_plan;
  uint8_t plan_waiting = 0;
  uint64_t plan_counter = 0;  // the last plan id handed out
  ProgressState progress;
  uint8_t installing = 0;
  uint8_t connecting = 0;
  uint8_t connect_step = 0;
  uint8_t poll_count = 0;
  uint8_t item_started = 0;
  uint8_t copy_percent = 0;
};

// A demo engine over the fixture snapshot, with nothing running.
DemoEngine make_demo_engine() noexcept;

// The interface the screens use in --demo; slots 7, 8, 9 and 11 are empty.
BackendInterface demo_backend_interface(DemoEngine& engine) noexcept;

BackendDescription demo_describe(const DemoEngine& engine) noexcept;
InventorySnapshot demo_snapshot(const DemoEngine& engine) noexcept;
ValidationResult demo_validate_request(const DemoEngine& engine, const InstallRequest& request) noexcept;
[[nodiscard]] Result<void> demo_connect_network(DemoEngine& engine, const NetworkRequest& request) noexcept;
[[nodiscard]] Result<void> demo_begin_installation(DemoEngine& engine, const InstallRequest& request) noexcept;
// Delivers a waiting plan, or advances the connection or the installation by
// one step; at most one event per call.
PolledEvent demo_step(DemoEngine& engine) noexcept;
void demo_reset(DemoEngine& engine) noexcept;
[[nodiscard]] Result<void> demo_review_target(DemoEngine& engine, const ReviewRequest& request) noexcept;

}  // namespace zox
