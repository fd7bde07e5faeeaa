#pragma once
// How the installer engine reports: its queue of events (each also handed to
// the event sink at once), the coarse stages of an installation that are
// logged with their durations, and the weighted work items behind the
// progress bar. The installation run and the review report here directly,
// the pipeline through the InstallerHooks, systemd-repart through its
// progress callback. Only the worker thread uses it.

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "installer/model/backend_event_queue.h"
#include "installer/model/backend_interface.h"
#include "installer/model/install_plan.h"
#include "installer/model/progress.h"
#include "installer/process/command_runner.h"

namespace zox {

enum class InstallStage : uint8_t {
  plan_target_source_validation = 0,
  account_connectivity_preflight = 1,
  shared_esp_preflight = 2,
  final_target_source_revalidation = 3,
  partition_format_copy_encrypt = 4,
  target_open_check_resize_mount = 5,
  identity_profile_system_files = 6,
  accounts_policies_units = 7,
  boot_configuration = 8,
  verification = 9,
  target_sync_cleanup = 10,
  completion_intent = 11,
};

std::string_view stage_name(InstallStage stage) noexcept;

class EngineReporting {
 public:
  using Clock = uint64_t (*)() noexcept;
  explicit EngineReporting(Clock clock = nullptr) noexcept;

  // Events. emit queues the event and hands it to the sink when one is set,
  // answering the sink's result; EventQueueFull when the queue is full.
  [[nodiscard]] Result<void> emit(const BackendEvent& event);
  std::optional<BackendEvent> take_event() noexcept { return events_.pop(); }
  bool has_unread_event() const noexcept { return !events_.empty(); }
  void clear_events() noexcept { events_.clear(); }
  void set_sink(EventSink sink) noexcept { sink_ = sink; }

  // The execution context lent while an installation or a boot retry runs;
  // the pipeline's stage reports are refused without it.
  void lend_execution() noexcept { execution_lent_ = true; }
  void end_execution() noexcept { execution_lent_ = false; }
  bool execution_lent() const noexcept { return execution_lent_; }

  // Stages: at most one runs; beginning one completes the running one, so
  // every begun stage is logged once as completed or failed.
  void stage_begin(InstallStage stage);
  void stage_complete();
  void log_stage_failed(Error error);
  std::optional<InstallStage> running_stage() const noexcept {
    return stage_active_ ? std::optional(stage_) : std::nullopt;
  }

  // Progress of one installation.
  void reset_progress(bool encryption, bool wifi) noexcept;
  const ProgressState& progress() const noexcept { return progress_; }
  // Reports a work item (completed, or at `item_percent` 0 to 100). A
  // repeated completion, an item that does not count and a report that
  // changes nothing produce neither a log line nor an event.
  [[nodiscard]] Result<void> report_progress(WorkItem item, bool completed, uint32_t item_percent);

  // The pipeline's hooks and repart's progress callback over this record.
  InstallerHooks hooks() noexcept;
  ProgressCallback repart_progress() noexcept;

 private:
  static Result<void> stage_hook(void* context, InstallPhase phase);
  static Result<void> progress_hook(void* context, WorkItem item, bool completed);
  static void repart_progress_callback(void* context, NotifyProgress progress);

  BackendEventQueue events_;
  EventSink sink_;
  Clock clock_;
  bool execution_lent_ = false;
  InstallStage stage_ = InstallStage::plan_target_source_validation;
  bool stage_active_ = false;
  uint64_t stage_start_ns_ = 0;
  ProgressState progress_;
};

}  // namespace zox
