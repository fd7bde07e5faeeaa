#include "installer/diagnostics/debug_session.h"

#include "base/secret.h"

namespace zox {
namespace {

void wipe_passphrase(DebugSession& session) {
  secure_zero(session.passphrase.data(), session.passphrase.size());
  session.passphrase_len = 0;
}

}  // namespace

void debug_session_init(DebugSession& session, SessionKind kind) {
  session.running = 0;
  session.inventory = CandidateInventory{};
  session.inventory_present = 0;
  session.candidates = {};
  session.result = DebugExportResult{};
  session.selected_index = 0;
  wipe_passphrase(session);
  session.is_demo = kind == SessionKind::demo ? 1 : 0;
  session.stage.store(static_cast<uint8_t>(DebugStage::idle));
  session.cancel.store(0);
  session.done.store(0);
  session.zoxlogs_available.store(0);
}

DebugSession::~DebugSession() { debug_session_shutdown(*this); }

void debug_session_shutdown(DebugSession& session) {
  // Cancel first, so the task's next cancel test or cancellable command ends it.
  session.cancel.fetch_or(1, std::memory_order_release);
  if (session.running) {
    (void)session.task.await();
    session.task = Task<Result<void>>{};
    session.running = 0;
  }
  wipe_passphrase(session);
  if (session.inventory_present) {
    session.candidates = {};
    session.inventory = CandidateInventory{};
    session.inventory_present = 0;
  }
}

DebugStage debug_stage(const DebugSession& session) noexcept {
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
