#pragma once
// The demonstration diagnostics: four fixed candidates and a fake export that
// only moves through the stages. --demo hands them to its session as a
// DebugTaskOps table; they never appear in a real run.

#include <span>

#include "installer/diagnostics/debug_session.h"

namespace zox {

std::span<const DebugCandidate> demo_debug_candidates();
Result<void> demo_debug_export(DebugSession& session);

const DebugTaskOps& demo_debug_task_ops() noexcept;

}  // namespace zox
