/*
 * Starts the discovery and export tasks on a DebugSession and reaps them. Each start function
 * resets the fields its task fills, clears cancel and done, sets the first stage and spawns the
 * task. Each task body records any error in result.error and stores done with release as its last
 * shared write. debug_task_reap awaits and clears a task only after it sees done with acquire, and
 * both starts answer Busy while running is set, so only one task runs at a time.
 */
#include "installer/diagnostics/debug_tasks.h"

namespace zox {
namespace {

void set_stage(DebugSession& session, DebugStage stage) {
  session.stage.store(static_cast<uint8_t>(stage), std::memory_order_release);
}

void record_error(DebugSession& session, Error error) { session.result.error = error_code(error); }

// Starts `body` as the session's task; the caller has already written every
// field the task reads, so the thread start orders those writes before it.
Result<void> start_task(DebugSession& session, Result<void> (*body)(DebugSession&)) {
  // The session is captured by reference and must outlive the task. The CancelToken is unused;
  // cancellation goes through session.cancel.
  auto task = Task<Result<void>>::spawn([&session, body](CancelToken) { return body(session); });
  if (!task) return fail(task.error());
  session.task = std::move(*task);
  session.running = 1;
  return {};
}

}  // namespace

Result<void> start_debug_discovery(DebugSession& session) {
  if (session.running) return fail(Error::Busy);
  session.candidates = {};
  session.inventory = CandidateInventory{};
  session.inventory_present = 0;
  session.result = DebugExportResult{};
  session.cancel.store(0, std::memory_order_relaxed);
  session.done.store(0, std::memory_order_relaxed);
  session.zoxlogs_available.store(0, std::memory_order_relaxed);
  set_stage(session, DebugStage::discovering);
  return start_task(session, debug_discover_task);
}

Result<void> start_debug_export(DebugSession& session, uint64_t index, std::string_view passphrase) {
  // An out-of-range index is also reported as Busy.
  if (session.running || index >= session.candidates.size()) return fail(Error::Busy);
  if (passphrase.size() > kDebugPassphraseCapacity) return fail(Error::InputTooLong);
  session.passphrase.clear();
  TRY(session.passphrase.append(passphrase));
  session.selected_index = index;
  session.result = DebugExportResult{};
  session.cancel.store(0, std::memory_order_relaxed);
  session.done.store(0, std::memory_order_relaxed);
  set_stage(session, DebugStage::protecting);
  if (auto started = start_task(session, debug_export_task); !started) {
    session.passphrase.clear();
    return started;
  }
  return {};
}

Result<void> debug_discover_task(DebugSession& session) {
  if (session.task_ops == nullptr) {
    record_error(session, Error::NotSupported);
  } else if (auto found = session.task_ops->discover_candidates(session); !found) {
    record_error(session, found.error());
  } else {
    session.inventory = std::move(*found);
    session.inventory_present = 1;
    session.candidates = session.inventory.candidates;
    // The query's error is reduced to yes or no and not recorded.
    bool answered = session.task_ops->query_log_partition(session).has_value();
    session.zoxlogs_available.store(answered ? 1 : 0, std::memory_order_release);
  }
  // done is set on every path, so the front end can always reap; the body itself always returns
  // success.
  session.done.store(1, std::memory_order_release);
  return {};
}

Result<void> debug_export_task(DebugSession& session) {
  Result<void> ran;
  if (session.task_ops == nullptr) {
    ran = fail(Error::NotSupported);
  } else {
    ran = session.task_ops->run_debug_export(session);
  }
  if (!ran) {
    record_error(session, ran.error());
    // Only a Canceled error changes the outcome; any other error keeps the outcome the export
    // left.
    if (ran.error() == Error::Canceled) session.result.outcome = DebugExportOutcome::canceled;
  }
  // Every path, successful or not, leaves no passphrase behind.
  session.passphrase.clear();
  // finished is stored before done, so a reaper that sees done also sees the final stage.
  set_stage(session, DebugStage::finished);
  session.done.store(1, std::memory_order_release);
  return ran;
}

bool debug_task_reap(DebugSession& session) {
  // Never blocks on a task that has not yet set done; after done, the await only waits for the
  // thread to return.
  if (!session.running || session.done.load(std::memory_order_acquire) == 0) return false;
  (void)session.task.await();
  session.task = Task<Result<void>>{};
  session.running = 0;
  return true;
}

}  // namespace zox
