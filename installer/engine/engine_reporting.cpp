/*
 * Implements the engine's reporting record. Events are queued and passed on to an optional sink.
 * Coarse stages are timed with the injected clock and logged when they start, complete or fail.
 * Work-item progress is folded into a ProgressState and becomes a progress event only when the
 * report changes. The pipeline reaches the record through static hooks whose void* context is the
 * record itself, and systemd-repart's phase datagrams are mapped onto the storage work items.
 */
#include "installer/engine/engine_reporting.h"

#include <array>

#include "base/clock.h"
#include "installer/log/diagnostic_log.h"

namespace zox {
namespace {

// Indexed by the underlying value of InstallStage, so the order here must match the enum from 0 to
// 11.
constexpr std::array<std::string_view, 12> kStageNames = {
    "plan_target_source_validation",
    "account_connectivity_preflight",
    "shared_esp_preflight",
    "final_target_source_revalidation",
    "partition_format_copy_encrypt",
    "target_open_check_resize_mount",
    "identity_profile_system_files",
    "accounts_policies_units",
    "boot_configuration",
    "verification",
    "target_sync_cleanup",
    "completion_intent",
};

// Recovers the record from the context pointer that hooks() and repart_progress() hand out; any
// other context would be misread.
EngineReporting& of(void* context) { return *static_cast<EngineReporting*>(context); }

}  // namespace

std::string_view stage_name(InstallStage stage) noexcept {
  auto index = static_cast<size_t>(stage);
  // A value outside 0..11, such as a byte cast to InstallStage, logs as "unknown" instead of
  // reading past the table.
  return index < kStageNames.size() ? kStageNames[index] : "unknown";
}

// A null clock falls back to monotonic_ns, so clock_ is never null when stages are timed.
EngineReporting::EngineReporting(Clock clock) noexcept : clock_(clock ? clock : monotonic_ns) {}

Result<void> EngineReporting::emit(const BackendEvent& event) {
  // The event is queued first, so a full queue fails before the sink is called. A sink error is
  // returned, but the event stays queued.
  TRY(events_.push(event));
  if (sink_.present) return sink_.push(sink_.context, event);
  return {};
}

void EngineReporting::stage_begin(InstallStage stage) {
  // Closing the running stage first keeps each begun stage logged once, as completed, before the
  // next one starts.
  stage_complete();
  stage_ = stage;
  stage_active_ = true;
  stage_start_ns_ = clock_();
  diagnostic_log(DiagnosticLevel::info, {"stage=start id=", stage_name(stage)});
}

void EngineReporting::stage_complete() {
  if (!stage_active_) return;
  // Nanoseconds are truncated to whole milliseconds: 2'999'999 ns logs as duration_ms=2.
  uint64_t elapsed_ms = (clock_() - stage_start_ns_) / 1'000'000;
  diagnostic_log(DiagnosticLevel::info,
                 {"stage=completed id=", stage_name(stage_), " duration_ms=", LogNumber(elapsed_ms)});
  stage_active_ = false;
}

void EngineReporting::log_stage_failed(Error error) {
  // With no stage running, nothing is logged, so a second failure report for the same stage is
  // silent.
  if (!stage_active_) return;
  uint64_t elapsed_ms = (clock_() - stage_start_ns_) / 1'000'000;
  diagnostic_log(DiagnosticLevel::error, {"stage=failed id=", stage_name(stage_), " duration_ms=",
                                          LogNumber(elapsed_ms), " cause=", log_error(error)});
  stage_active_ = false;
}

void EngineReporting::reset_progress(bool encryption, bool wifi) noexcept {
  // Clears the done mask and the last report. The two flags are stored as 0 or 1 for
  // progress_update.
  progress_ = ProgressState{};
  progress_.encryption = encryption ? 1 : 0;
  progress_.wifi = wifi ? 1 : 0;
}

Result<void> EngineReporting::report_progress(WorkItem item, bool completed, uint32_t item_percent) {
  // The bit index is the WorkItem value. A completion whose bit is already set is dropped before
  // progress_update runs.
  if (completed && (progress_.done_mask & (1u << static_cast<unsigned>(item))) != 0) return {};
  ProgressReport before{progress_.last_item, progress_.last_completed, progress_.last_percent};
  ProgressReport now = progress_update(progress_, item, completed, item_percent);
  // If the item, completion and percent all equal the last report, nothing changed, and neither a
  // log line nor an event is produced.
  if (now.item == before.item && now.completed == before.completed && now.percent == before.percent) return {};
  diagnostic_log(DiagnosticLevel::info, {"progress=work work=", work_item_name(now.item), " completed=",
                                         log_bool(now.completed != 0), " percent=", LogNumber(uint32_t{now.percent})});
  return emit(BackendEvent::progress(now.item, now.completed != 0, now.percent));
}

// The hooks carry this pointer, so the record must outlive every use of them.
InstallerHooks EngineReporting::hooks() noexcept { return {this, stage_hook, progress_hook}; }

ProgressCallback EngineReporting::repart_progress() noexcept { return {this, repart_progress_callback}; }

Result<void> EngineReporting::stage_hook(void* context, InstallPhase phase) {
  EngineReporting& self = of(context);
  // The report is refused before any stage begins, so nothing is logged or emitted.
  if (!self.execution_lent_) return fail(Error::MissingExecutionIo);
  auto p = static_cast<uint8_t>(phase);
  // Phase p begins stage 5+p. Phase 0 begins target_open_check_resize_mount (5), and
  // target_sync_cleanup (phase 5) begins stage 10.
  self.stage_begin(static_cast<InstallStage>(5 + p));
  // The last phase has no step of its own on the screens.
  if (phase == InstallPhase::target_sync_cleanup) return {};
  // Steps are numbered p+1, so phases 0 to 4 give steps 1 to 5.
  return self.emit(BackendEvent::stage_step(p + 1u));
}

Result<void> EngineReporting::progress_hook(void* context, WorkItem item, bool completed) {
  // Reports from the pipeline always carry a percent of 0.
  return of(context).report_progress(item, completed, 0);
}

// A failed report is logged and the rest of the datagram dropped; the
// command itself goes on.
void EngineReporting::repart_progress_callback(void* context, NotifyProgress progress) {
  EngineReporting& self = of(context);
  // Returns whether the report succeeded, so the && chains below stop at the first failure.
  auto report = [&](WorkItem item, bool completed, uint32_t percent) {
    auto reported = self.report_progress(item, completed, percent);
    if (!reported) log_progress_unavailable(error_name(reported.error()));
    return reported.has_value();
  };
  switch (progress.phase) {
    case NotifyPhaseGroup::preparing:
      // Preparing reports nothing.
      return;
    // Finishing marks storage_prepare and copy_image done, then starts storage_finish. On a
    // repeated finishing datagram the completions are dropped and storage_finish is unchanged, so
    // nothing new is emitted.
    case NotifyPhaseGroup::finishing:
      (void)(report(WorkItem::storage_prepare, true, 0) && report(WorkItem::copy_image, true, 0) &&
             report(WorkItem::storage_finish, false, 0));
      return;
    // Copying marks storage_prepare done (only the first time) and then reports copy_image at the
    // datagram's percent.
    case NotifyPhaseGroup::copying:
      (void)(report(WorkItem::storage_prepare, true, 0) && report(WorkItem::copy_image, false, progress.percent));
      return;
  }
}

}  // namespace zox
