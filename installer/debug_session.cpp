/*
 * Resets a diagnostics session to its starting values and, when a mode ends, raises its cancel
 * flag and zero-fills the whole passphrase buffer.
 */
#include "installer/debug_session.h"

#include "base/secret.h"

namespace zox {

void debug_session_init(DebugSession& session, SessionKind kind) {
  session.result = DebugExportResult{};
  session.selected_index = 0;
  secure_zero(session.passphrase.data(), session.passphrase.size());
  session.passphrase_len = 0;
  session.is_demo = kind == SessionKind::demo ? 1 : 0;
  session.stage.store(static_cast<uint8_t>(DebugStage::idle));
  session.cancel.store(0);
  session.done.store(0);
  session.zoxlogs_available.store(0);
}

void debug_session_shutdown(DebugSession& session) {
  // The release store pairs with a task's acquire load of cancel, so the task sees every write
  // made before the request.
  session.cancel.store(1, std::memory_order_release);
  secure_zero(session.passphrase.data(), session.passphrase.size());
  session.passphrase_len = 0;
}

}  // namespace zox
