/*
 * Creates and tears down a DebugSession and turns its stage and outcome into the words the front
 * ends print. The destructor cancels and awaits any running task before the members go, because
 * the task writes into the session until it ends.
 */
#include "installer/diagnostics/debug_session.h"

namespace zox {

DebugSession::DebugSession(SessionKind kind) noexcept : is_demo(kind == SessionKind::demo ? 1 : 0) {}

// The passphrase wipes itself when it goes, after the task is over.
DebugSession::~DebugSession() { cancel_and_await_task(); }

void DebugSession::cancel_and_await_task() {
  // Cancel first, so the task's next cancel test or cancellable command ends it.
  cancel.fetch_or(1, std::memory_order_release);
  // Without a running task, only the cancel bit is set.
  if (!running) return;
  (void)task.await();
  // The task is replaced by an empty one and running is cleared, so a second call, or the
  // destructor after this one, returns at once.
  task = Task<Result<void>>{};
  running = 0;
}

DebugStage debug_stage(const DebugSession& session) noexcept {
  // Three bits hold 0 through 7, which covers every DebugStage value.
  return static_cast<DebugStage>(session.stage.load(std::memory_order_acquire) & 7);
}

const char* debug_stage_name(DebugStage stage) noexcept {
  switch (stage) {
    case DebugStage::idle: return "idle";
    case DebugStage::discovering: return "discovering";
    case DebugStage::protecting: return "protecting";
    case DebugStage::unlocking: return "unlocking";
    case DebugStage::collecting: return "collecting";
    case DebugStage::exporting: return "exporting";
    case DebugStage::cleaning: return "cleaning";
    case DebugStage::finished: return "finished";
  }
  return "idle";
}

const char* debug_export_outcome_name(DebugExportOutcome outcome) noexcept {
  switch (outcome) {
    case DebugExportOutcome::not_started: return "not_started";
    case DebugExportOutcome::partial: return "partial";
    case DebugExportOutcome::collected: return "collected";
    case DebugExportOutcome::canceled: return "canceled";
  }
  return "not_started";
}

}  // namespace zox
