#pragma once
// The offline diagnostics' session, owned by the entry point in every mode
// and shared by the plain-terminal front end, the screens and the
// diagnostics tasks. A task and the main thread share the stage, cancel and
// done bytes and the log-partition flag without a lock, so those are atomics:
// the main thread only sets cancel while a task runs; the task writes the
// stage, its results and, last, done (with release). Everything else the task
// writes is read only after debug_task_reap has awaited it.

#include <array>
#include <atomic>
#include <cstdint>
#include <span>

#include "base/result.h"
#include "base/runtime.h"
#include "base/secret.h"
#include "installer/blockdev/block_device_ops.h"
#include "installer/blockdev/sysfs_walker.h"
#include "installer/diagnostics/debug_candidate.h"
#include "installer/process/command_runner.h"

namespace zox {

enum class DebugStage : uint8_t {
  idle = 0,
  discovering = 1,
  protecting = 2,
  unlocking = 3,
  collecting = 4,
  exporting = 5,
  cleaning = 6,
  finished = 7,
};

enum class DebugExportOutcome : uint8_t { not_started = 0, partial = 1, collected = 2, canceled = 3 };

struct DebugExportResult {
  uint64_t zip_name_len = 0;
  uint64_t zip_size = 0;
  uint16_t error = 0;
  DebugExportOutcome outcome = DebugExportOutcome::not_started;
  uint8_t saved = 0;
  uint8_t cleanup_clean = 1;
  std::array<char, 96> zip_name{};
  std::array<char, 64> sha256{};
  uint8_t receipt_ok = 0;
};

inline constexpr size_t kDebugPassphraseCapacity = 128;

struct DebugSession;

// The diagnostics' own work, which lives in a library above this one: the
// real collection in --debug, the demonstration in --demo. The entry point
// hands it over as this table; without one (nullptr) a task ends NotSupported.
struct DebugTaskOps {
  // Lists the installed systems on the internal disks.
  Result<CandidateInventory> (*discover_candidates)(DebugSession& session);
  // Asks the medium's log program whether an export can be stored there.
  Result<void> (*query_log_partition)(DebugSession& session);
  // The export pipeline for the selected candidate: moves the stage and fills
  // the result; an error it returns is recorded by the task.
  Result<void> (*run_debug_export)(DebugSession& session);
};

enum class SessionKind : bool { real, demo };

struct DebugSession {
  // The initial state: no task, no candidates, the result's defaults, an
  // empty passphrase; the demo flag exactly for a --demo session.
  explicit DebugSession(SessionKind kind = SessionKind::real) noexcept;
  // A session that goes away while a task runs still cancels and awaits it
  // first, since the task writes into the session until it ends; then the
  // passphrase is zero-filled and the inventory released.
  ~DebugSession();
  DebugSession(const DebugSession&) = delete;
  DebugSession& operator=(const DebugSession&) = delete;

  // Sets cancel and waits for a running task, as long as its clean-up takes.
  void cancel_and_await_task();

  const DebugTaskOps* task_ops = nullptr;
  // How the diagnostics reach the system: the entry point hands in the real
  // ones in every mode, tests their own. Empty ones answer NotSupported.
  CommandRunner runner;
  SysfsWalker sysfs_walker;
  BlockDeviceOps block_ops;
  // The running task; `running` stays 1 from the start until it is reaped.
  Task<Result<void>> task;
  uint8_t running = 0;
  CandidateInventory inventory;
  uint8_t inventory_present = 0;
  // The list the front ends show: the inventory's, or the demonstration table.
  std::span<const DebugCandidate> candidates;
  DebugExportResult result;
  uint64_t selected_index = 0;
  uint8_t is_demo = 0;
  std::atomic<uint8_t> stage{static_cast<uint8_t>(DebugStage::idle)};
  std::atomic<uint8_t> cancel{0};  // bit 0 asks the task to stop
  std::atomic<uint8_t> done{0};
  std::atomic<uint8_t> zoxlogs_available{0};
  // The unlock passphrase of the selected candidate, at most
  // kDebugPassphraseCapacity bytes, for the length of one export.
  Secret passphrase;
};

DebugStage debug_stage(const DebugSession& session) noexcept;
// The words the progress lines and result screens show.
const char* debug_stage_name(DebugStage stage) noexcept;
const char* debug_export_outcome_name(DebugExportOutcome outcome) noexcept;

}  // namespace zox
