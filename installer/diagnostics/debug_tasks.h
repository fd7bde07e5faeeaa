#pragma once
// The diagnostics' two long operations as concurrent tasks with the
// DebugSession as their only argument: the start functions that create them,
// the task bodies, and the reap that collects a finished one. At most one
// task runs per session.

#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "installer/diagnostics/debug_session.h"

namespace zox {

// Busy while a task runs. Otherwise releases a previous inventory, empties
// the candidate list, resets the result, clears cancel, done and the
// log-partition flag, sets the stage to discovering and starts
// debug_discover_task. A failure to start is returned and nothing runs.
[[nodiscard]] Result<void> start_debug_discovery(DebugSession& session);

// Busy while a task runs or when the index is not below the candidate count;
// InputTooLong for a passphrase over 128 bytes. Otherwise copies the
// passphrase into the session, stores the index, resets the result, clears
// cancel and done, sets the stage to protecting and starts
// debug_export_task. When the start fails the passphrase is wiped again.
[[nodiscard]] Result<void> start_debug_export(DebugSession& session, uint64_t index,
                                              std::string_view passphrase);

// Task bodies. Every error ends up in the session's result; done is set last.
Result<void> debug_discover_task(DebugSession& session);
Result<void> debug_export_task(DebugSession& session);

// When done and running are both set: awaits the task, clears it and answers
// true. Otherwise answers false at once and leaves the task running.
bool debug_task_reap(DebugSession& session);

}  // namespace zox
