/*
 * Builds the one DebugTaskOps table of real functions, a constant set up at compile time, that
 * real_debug_task_ops hands to every caller.
 */
#include "installer/diagnostics/collect/debug_task_ops.h"

#include "installer/diagnostics/collect/candidates.h"
#include "installer/diagnostics/collect/debug_commands.h"
#include "installer/diagnostics/collect/export_pipeline.h"

namespace zox {
namespace {

constexpr DebugTaskOps kRealDebugTaskOps = {
    .discover_candidates = discover_candidates,
    .query_log_partition = query_log_partition,
    .run_debug_export = run_debug_export,
};

}  // namespace

// Runs under debug_export and can be cancelled. Success means only that the program exited with 0.
Result<void> query_log_partition(DebugSession& session) {
  return run_debug_command_discard(session, OperationId::debug_export,
                                   {"/usr/lib/zox/installer-log", "debug-info"}, Cancellable::yes);
}

const DebugTaskOps& real_debug_task_ops() noexcept { return kRealDebugTaskOps; }

}  // namespace zox
