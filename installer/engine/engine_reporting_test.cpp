/*
 * Tests EngineReporting against a hand-advanced fake clock and a sink that records every event.
 * The cases cover stage logging with durations, the pipeline hooks and their execution-context
 * gate, suppression of repeated, uncounted and unchanged progress, the mapping of repart datagrams
 * to storage items, and how a full queue or a failing sink surfaces. Log output is compared
 * through LogCapture, so the exact line text and syslog priority prefixes are part of what is
 * checked.
 */
#include "installer/engine/engine_reporting.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fakes/log_capture.h"

namespace zox {
namespace {

// Global so that a plain function-pointer clock can read it; each test sets and advances it by
// hand.
uint64_t g_now_ns = 0;
uint64_t fake_clock() noexcept { return g_now_ns; }

// Every event the sink received, and an error it answers when asked to.
struct SinkRecord {
  std::vector<BackendEvent> events;
  // None makes the sink accept; any other error is returned as a failure.
  Error answer = Error::None;
  static Result<void> push(void* context, const BackendEvent& event) {
    auto& self = *static_cast<SinkRecord*>(context);
    // The event is recorded even when the sink then fails, so tests can see what was attempted.
    self.events.push_back(event);
    if (self.answer != Error::None) return fail(self.answer);
    return {};
  }
};

struct Reporting : ::testing::Test {
  SinkRecord sink;
  // Uses the fake clock so stage durations come out exact.
  EngineReporting reporting{fake_clock};
  void SetUp() override {
    g_now_ns = 1'000'000'000;
    // The sink is set as present, so every successful queue push also reaches the record.
    reporting.set_sink({&sink, SinkRecord::push, 1});
  }
  // "item" or "item done" for each progress event; the overall percents
  // they carry must never go down and stay below 100.
  std::vector<std::string> progress_words() const {
    std::vector<std::string> words;
    // Starts at 0, so the first percent may be any value and each later one must be at least the
    // one before.
    uint8_t last = 0;
    for (const BackendEvent& event : sink.events) {
      if (event.kind != BackendEventKind::progress) continue;
      const ProgressPayload& p = event.payload.progress;
      EXPECT_GE(p.percent, last);
      EXPECT_LT(p.percent, 100);
      last = p.percent;
      words.push_back(std::string(work_item_name(p.item)) + (p.completed ? " done" : ""));
    }
    return words;
  }
};

TEST_F(Reporting, StagesAreLoggedOnceWithTheirDurations) {
  LogCapture log;
  reporting.stage_begin(InstallStage::account_connectivity_preflight);
  // 2'999'999 ns truncates to duration_ms=2; the later 41'000'000 ns gives exactly 41.
  g_now_ns += 2'999'999;
  reporting.stage_begin(InstallStage::final_target_source_revalidation);
  g_now_ns += 41'000'000;
  reporting.log_stage_failed(Error::TargetChanged);
  reporting.log_stage_failed(Error::TargetChanged);  // none running: nothing
  // With nothing running, completing a stage logs nothing either.
  reporting.stage_complete();
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "<6>zox-installer INFO stage=start id=account_connectivity_preflight\n",
                             "<6>zox-installer INFO stage=completed id=account_connectivity_preflight duration_ms=2\n",
                             "<6>zox-installer INFO stage=start id=final_target_source_revalidation\n",
                             "<3>zox-installer ERROR stage=failed id=final_target_source_revalidation duration_ms=41 "
                             "cause=TargetChanged\n",
                         }));
  EXPECT_FALSE(reporting.running_stage());
}

TEST_F(Reporting, PipelinePhasesBeginStagesAndStepsButTheLastHasNoStep) {
  reporting.lend_execution();
  InstallerHooks hooks = reporting.hooks();
  // Phases 0 to 5 begin stages 5 to 10; only phases 0 to 4 emit a step.
  for (uint8_t phase = 0; phase <= 5; ++phase)
    ASSERT_TRUE(hooks.stage(hooks.context, static_cast<InstallPhase>(phase)).has_value());
  EXPECT_EQ(reporting.running_stage(), InstallStage::target_sync_cleanup);
  std::vector<uint64_t> steps;
  for (const BackendEvent& event : sink.events) {
    ASSERT_EQ(event.kind, BackendEventKind::stage_step);
    steps.push_back(event.payload.step);
  }
  EXPECT_EQ(steps, (std::vector<uint64_t>{1, 2, 3, 4, 5}));
  // Each step number must index an existing step title.
  for (uint64_t step : steps) EXPECT_LT(step, install_step_titles().size());
}

TEST_F(Reporting, StageHookWithoutExecutionContextIsRefusedSilently) {
  LogCapture log;
  InstallerHooks hooks = reporting.hooks();
  // Without lend_execution the hook fails, and it logs, emits and begins nothing.
  EXPECT_EQ(hooks.stage(hooks.context, InstallPhase::boot_configuration).error(), Error::MissingExecutionIo);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(sink.events.empty());
  EXPECT_FALSE(reporting.running_stage());
}

TEST_F(Reporting, RepeatedAndUncountedItemsReportNothing) {
  LogCapture log;
  reporting.reset_progress(/* encryption= */ false, /* wifi= */ false);
  InstallerHooks hooks = reporting.hooks();
  ASSERT_TRUE(hooks.progress(hooks.context, WorkItem::validation, true).has_value());
  // The second completion of validation is dropped by the done mask.
  ASSERT_TRUE(hooks.progress(hooks.context, WorkItem::validation, true).has_value());
  // With wifi and encryption off, these items are expected to produce nothing.
  ASSERT_TRUE(hooks.progress(hooks.context, WorkItem::wifi_profile, true).has_value());
  ASSERT_TRUE(hooks.progress(hooks.context, WorkItem::open_encryption, false).has_value());
  ASSERT_TRUE(reporting.report_progress(WorkItem::copy_image, false, 0).has_value());
  // Same item, state and percent as before, so no second event.
  ASSERT_TRUE(reporting.report_progress(WorkItem::copy_image, false, 0).has_value());  // unchanged
  EXPECT_EQ(progress_words(), (std::vector<std::string>{"validation done", "copy_image"}));
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(0, 70), "<6>zox-installer INFO progress=work work=validation completed=true per");
  EXPECT_NE(lines[1].find("progress=work work=copy_image completed=false percent="), std::string::npos);
  // A full queue passes up.
  reporting.set_sink({});
  for (int i = 0; i < 15; ++i) (void)reporting.emit(BackendEvent::stage_step(1));
  // A boot completion changes progress, so it reaches emit and fails there.
  EXPECT_EQ(reporting.report_progress(WorkItem::boot, true, 0).error(), Error::EventQueueFull);
}

struct RepartCase {
  const char* name;
  std::vector<NotifyProgress> datagrams;
  std::vector<std::string> reports;
};

TEST_F(Reporting, RepartPhasesBecomeStorageItems) {
  const RepartCase cases[] = {
      {"preparing only", {{NotifyPhaseGroup::preparing, 40}}, {}},
      {"copying then finishing",
       {{NotifyPhaseGroup::preparing, 0},
        {NotifyPhaseGroup::copying, 10},
        {NotifyPhaseGroup::copying, 70},
        {NotifyPhaseGroup::finishing, 0}},
       {"storage_prepare done", "copy_image", "copy_image", "copy_image done", "storage_finish"}},
      {"finishing without copying",
       {{NotifyPhaseGroup::finishing, 0}, {NotifyPhaseGroup::finishing, 0}},
       {"storage_prepare done", "copy_image done", "storage_finish"}},
  };
  for (const RepartCase& c : cases) {
    // Each case starts with an empty record, an empty queue and fresh progress.
    sink.events.clear();
    reporting.clear_events();
    reporting.reset_progress(false, false);
    ProgressCallback callback = reporting.repart_progress();
    for (const NotifyProgress& datagram : c.datagrams) {
      callback.function(callback.context, datagram);
      (void)reporting.take_event();
    }
    EXPECT_EQ(progress_words(), c.reports) << c.name;
  }
}

TEST_F(Reporting, FailedRepartReportIsLoggedAndEndsTheDatagram) {
  LogCapture log;
  reporting.reset_progress(false, false);
  sink.answer = Error::BackendFailure;
  ProgressCallback callback = reporting.repart_progress();
  // The first report reaches the sink, which records it and fails. The chain stops, so copy_image
  // and storage_finish are never reported, and a warning is logged.
  callback.function(callback.context, {NotifyPhaseGroup::finishing, 0});
  EXPECT_EQ(progress_words(), (std::vector<std::string>{"storage_prepare done"}));
  EXPECT_NE(log.text().find("<4>zox-installer WARN progress=unavailable cause=BackendFailure\n"), std::string::npos);
}

}  // namespace
}  // namespace zox
