#pragma once
// The diagnostics' real work, handed by the entry point to the sessions of
// --media and --debug: the candidate discovery, the question to the medium's
// log program, and the export.

#include "installer/diagnostics/debug_session.h"

namespace zox {

const DebugTaskOps& real_debug_task_ops() noexcept;

// Asks "/usr/lib/zox/installer-log debug-info" whether an export can be
// stored on the medium's log partition; its answer is not read here.
[[nodiscard]] Result<void> query_log_partition(DebugSession& session);

}  // namespace zox
