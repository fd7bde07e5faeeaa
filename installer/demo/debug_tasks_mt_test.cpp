/*
 * Tests the diagnostics task runner through its public calls, starting discovery and exports and
 * reaping them, with either the demonstration's task table or scripted fakes behind the session.
 * The fixture resets the fake script before each test, picks the table in init and polls the
 * session in follow as the front ends do. Most tests run a discovery first, because an export
 * picks one of the candidates that discovery stored. Timing checks rely on the demonstration's
 * one-second stages and half-second clean-up, and on the script's stage_ms for the fakes.
 */
#include "installer/diagnostics/debug_tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "installer/demo/debug_demo_tasks.h"
#include "tests/fakes/scripted_debug_tasks.h"

namespace zox {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class DebugTasks : public testing::Test {
 protected:
  // Each test starts from a fresh script whose fake stages last 50 ms, so one test's changes to
  // the script never reach the next.
  void SetUp() override { fakes::debug_script() = fakes::DebugScript{.stage_ms = 50}; }
  void init(SessionKind kind) {
    // A fixture that never calls init leaves task_ops as the session's default, which the last
    // test relies on.
    session_.task_ops =
        kind == SessionKind::real ? &fakes::kScriptedDebugTasks : &demo_debug_task_ops();
  }

  // Polls as the front ends do, recording every stage seen, until the task
  // is reaped. Fails the test after `limit`.
  std::vector<DebugStage> follow(milliseconds limit = milliseconds(15000)) {
    std::vector<DebugStage> seen;
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      // The reap succeeds only once the task has finished, which ends the loop; until then the
      // stage is sampled every 5 ms.
      if (debug_task_reap(session_)) return seen;
      DebugStage stage = debug_stage(session_);
      // Only changes are recorded, so a stage seen on many polls appears once.
      if (seen.empty() || seen.back() != stage) seen.push_back(stage);
      std::this_thread::sleep_for(milliseconds(5));
    }
    ADD_FAILURE() << "task did not end";
    return seen;
  }

  bool passphrase_wiped() const {
    return session_.passphrase.wiped();
  }

  void discover() {
    ASSERT_TRUE(start_debug_discovery(session_));
    follow();
  }

  DebugSession session_;
};

TEST_F(DebugTasks, DemoDiscoveryListsTheFourFixedCandidates) {
  init(SessionKind::demo);
  ASSERT_TRUE(start_debug_discovery(session_));
  // The start sets the stage and the task leaves it; a task quick enough to
  // be done before the first look shows no stage at all while it runs.
  std::vector<DebugStage> seen = follow();
  // Discovery either passes unseen or shows discovering alone, and it leaves that stage behind
  // after it ends.
  EXPECT_TRUE(seen.empty() || seen == std::vector<DebugStage>{DebugStage::discovering});
  EXPECT_EQ(debug_stage(session_), DebugStage::discovering);
  ASSERT_EQ(session_.candidates.size(), 4u);
  EXPECT_EQ(session_.candidates[1].label, "Demo SSD / p2 - locked LUKS2 / unverified");
  EXPECT_EQ(session_.candidates[1].locked, 1);
  EXPECT_EQ(session_.candidates[3].label, "Demo output error - ZOXLOGS unavailable");
  EXPECT_EQ(session_.candidates[0].partition.parttype, "4f68bce3-e8cd-4db1-96e7-fbcaf984b709");
  EXPECT_EQ(session_.zoxlogs_available.load(), 1);
  EXPECT_EQ(session_.result.error, 0);
  // The demonstration comes through the same table as a real discovery: its
  // inventory holds the four candidates and nothing from a disk.
  EXPECT_EQ(session_.inventory_present, 1);
  EXPECT_EQ(session_.inventory.candidates.size(), 4u);
  EXPECT_TRUE(session_.inventory.disks.empty());
}

TEST_F(DebugTasks, DemoExportMovesThroughTheStagesInOrder) {
  init(SessionKind::demo);
  discover();
  auto begin = Clock::now();
  // Candidate 1 is the locked one; the four-byte "abcd" passes the demonstration's length check.
  ASSERT_TRUE(start_debug_export(session_, 1, "abcd"));
  std::vector<DebugStage> seen = follow();
  auto took = Clock::now() - begin;

  std::vector<DebugStage> expected = {DebugStage::protecting, DebugStage::unlocking,
                                      DebugStage::collecting, DebugStage::exporting,
                                      DebugStage::cleaning,   DebugStage::finished};
  // The last stage may be reaped before the poll sees it.
  if (seen.size() == expected.size() - 1) expected.pop_back();
  EXPECT_EQ(seen, expected);
  // Five stages of ten 100 ms ticks take about five seconds; 4500 ms leaves room for timer jitter.
  EXPECT_GE(took, milliseconds(4500));
  EXPECT_LT(took, milliseconds(15000));

  const DebugExportResult& result = session_.result;
  EXPECT_EQ(result.error, 0);
  EXPECT_EQ(result.outcome, DebugExportOutcome::collected);
  EXPECT_EQ(result.saved, 1);
  EXPECT_EQ(std::string(result.zip_name.data(), result.zip_name_len), "zox-debug-DEMO-preview.zip");
  EXPECT_EQ(result.zip_size, 18432u);
  // The demonstration export never sets receipt_ok, so it stays 0.
  EXPECT_EQ(result.receipt_ok, 0);
  EXPECT_EQ(result.cleanup_clean, 1);
  EXPECT_EQ(debug_stage(session_), DebugStage::finished);
  EXPECT_TRUE(passphrase_wiped());
}

TEST_F(DebugTasks, DemoIncompleteSystemEndsPartial) {
  init(SessionKind::demo);
  discover();
  ASSERT_TRUE(start_debug_export(session_, 2, ""));
  follow();
  EXPECT_EQ(session_.result.outcome, DebugExportOutcome::partial);
  EXPECT_EQ(session_.result.saved, 1);
}

TEST_F(DebugTasks, DemoRefusalsComeAtOnceAndWipeThePassphrase) {
  struct {
    uint64_t index;
    const char* passphrase;
    Error error;
  } cases[] = {{1, "abc", Error::UnlockFailed}, {3, "anything", Error::ZOXLOGSUnavailable}};
  init(SessionKind::demo);
  discover();
  for (const auto& c : cases) {
    auto begin = Clock::now();
    ASSERT_TRUE(start_debug_export(session_, c.index, c.passphrase));
    follow(milliseconds(2000));
    // Both refusals come before the first stage's first 100 ms tick, so the task ends well under a
    // second.
    EXPECT_LT(Clock::now() - begin, milliseconds(1000));
    EXPECT_EQ(error_from_code(session_.result.error), c.error) << c.index;
    // A refused export never reaches the code that sets the outcome, so it keeps the default.
    EXPECT_EQ(session_.result.outcome, DebugExportOutcome::not_started);
    EXPECT_EQ(session_.result.saved, 0);
    EXPECT_EQ(debug_stage(session_), DebugStage::finished);
    EXPECT_TRUE(passphrase_wiped());
  }
}

// The demonstration's export as the task runs it, plus the stage it leaves
// behind when it returns: read on the task's own thread, so it is exactly the
// stage the front ends show until the task marks itself finished.
std::atomic<uint8_t> g_stage_at_return{static_cast<uint8_t>(DebugStage::idle)};
// Wraps the demonstration export so the stage it leaves can be checked after the runner has
// replaced it with finished.
Result<void> demo_export_noting_last_stage(DebugSession& session) {
  Result<void> ran = demo_debug_export(session);
  g_stage_at_return.store(static_cast<uint8_t>(debug_stage(session)));
  return ran;
}

TEST_F(DebugTasks, CancellingTheDemoExportShowsCleaningThenCanceled) {
  init(SessionKind::demo);
  discover();
  // A copy of the static table with one entry replaced; it lives on the stack for the whole test,
  // which outlives the task.
  DebugTaskOps noting = demo_debug_task_ops();
  noting.run_debug_export = demo_export_noting_last_stage;
  session_.task_ops = &noting;
  g_stage_at_return.store(static_cast<uint8_t>(DebugStage::idle));
  ASSERT_TRUE(start_debug_export(session_, 0, ""));
  // Cancel half-way through: once the export is collecting, however long a
  // loaded machine takes to get there. Each stage lasts a second.
  auto limit = Clock::now() + milliseconds(15000);
  // Waits on the stage rather than on a fixed sleep, so a slow machine still cancels in the middle
  // of the export.
  while (debug_stage(session_) < DebugStage::collecting && Clock::now() < limit)
    std::this_thread::sleep_for(milliseconds(5));
  ASSERT_GE(debug_stage(session_), DebugStage::collecting);
  // Sets bit 0, the only bit the demonstration export checks.
  session_.cancel.fetch_or(1);
  auto asked = Clock::now();
  follow();
  auto took = Clock::now() - asked;
  EXPECT_EQ(static_cast<DebugStage>(g_stage_at_return.load()), DebugStage::cleaning)
      << "a cancelled export ends in the cleaning stage";
  EXPECT_EQ(debug_stage(session_), DebugStage::finished);
  // After the cancel the export shows cleaning for 500 ms, so the task cannot end sooner than
  // about 450 ms.
  EXPECT_GE(took, milliseconds(450)) << "the fake clean-up lasts half a second";
  EXPECT_EQ(session_.result.outcome, DebugExportOutcome::canceled);
  EXPECT_EQ(session_.result.error, 0) << "a cancelled fake export is no error";
  EXPECT_EQ(session_.result.saved, 0);
  EXPECT_TRUE(passphrase_wiped());
}

TEST_F(DebugTasks, OneTaskAtATimeAndReapWaitsForDone) {
  init(SessionKind::demo);
  discover();
  ASSERT_TRUE(start_debug_export(session_, 0, ""));
  // While one task runs, both kinds of start are refused with Busy.
  EXPECT_EQ(start_debug_discovery(session_).error(), Error::Busy);
  EXPECT_EQ(start_debug_export(session_, 0, "").error(), Error::Busy);
  // A reap before the task is done fails and changes nothing; running stays 1.
  EXPECT_FALSE(debug_task_reap(session_));
  EXPECT_EQ(session_.running, 1) << "an early reap leaves the task running";
  session_.cancel.fetch_or(1);
  follow();
  EXPECT_EQ(session_.running, 0);
  EXPECT_TRUE(start_debug_discovery(session_)) << "accepted once the task was reaped";
  follow();
}

TEST_F(DebugTasks, ExportArgumentsAreCheckedBeforeAnythingStarts) {
  init(SessionKind::demo);
  discover();
  // With four candidates, index 4 is out of range, and the test expects that start to report Busy.
  EXPECT_EQ(start_debug_export(session_, 4, "").error(), Error::Busy);
  // 129 bytes is one more than the 128-byte passphrase capacity, so the export never starts and
  // the passphrase stays wiped.
  EXPECT_EQ(start_debug_export(session_, 0, std::string(129, 'p')).error(), Error::InputTooLong);
  EXPECT_EQ(session_.running, 0);
  EXPECT_TRUE(passphrase_wiped());
  // Exactly 128 bytes fits; the export is canceled at once so the test does not wait five seconds.
  ASSERT_TRUE(start_debug_export(session_, 1, std::string(128, 'p')));
  session_.cancel.fetch_or(1);
  follow();
}

TEST_F(DebugTasks, CancelAndAwaitEndsARunningExport) {
  init(SessionKind::demo);
  discover();
  ASSERT_TRUE(start_debug_export(session_, 1, "long enough"));
  // Lets the export get into its first stage before the cancel.
  std::this_thread::sleep_for(milliseconds(300));
  auto begin = Clock::now();
  // Sets the cancel and blocks until the task ends, so running is already 0 when it returns.
  session_.cancel_and_await_task();
  EXPECT_LT(Clock::now() - begin, milliseconds(2000));
  EXPECT_EQ(session_.running, 0);
  EXPECT_EQ(debug_stage(session_), DebugStage::finished) << "the task ran to its end";
  EXPECT_EQ(session_.result.outcome, DebugExportOutcome::canceled);
  EXPECT_TRUE(passphrase_wiped());
}

TEST(DebugSessionLifetime, ASessionLeftWithARunningTaskAwaitsItFirst) {
  auto begin = Clock::now();
  {
    // Destroying this session at the end of the block, while its export runs, is the case under
    // test.
    DebugSession session(SessionKind::demo);
    session.task_ops = &demo_debug_task_ops();
    ASSERT_TRUE(start_debug_discovery(session));
    while (!debug_task_reap(session)) std::this_thread::sleep_for(milliseconds(5));
    // The export is started and left running as the session goes out of scope.
    ASSERT_TRUE(start_debug_export(session, 0, ""));
  }
  // The task saw the cancel and ran its half-second clean-up to the end.
  EXPECT_GE(Clock::now() - begin, milliseconds(450));
  EXPECT_LT(Clock::now() - begin, milliseconds(3000));
}

TEST_F(DebugTasks, RealDiscoveryKeepsItsInventoryAndAsksForTheLogPartition) {
  init(SessionKind::real);
  discover();
  ASSERT_EQ(session_.candidates.size(), 2u);
  EXPECT_EQ(session_.candidates[0].label, fakes::kScriptedLockedLabel);
  EXPECT_EQ(session_.inventory_present, 1);
  EXPECT_EQ(session_.zoxlogs_available.load(), 1);

  // Without a log partition the candidates are still listed, but zoxlogs_available drops to 0.
  fakes::debug_script().logs_available = false;
  discover();
  EXPECT_EQ(session_.candidates.size(), 2u) << "still listed without a log partition";
  EXPECT_EQ(session_.zoxlogs_available.load(), 0);

  // A failing discovery clears the candidates and the inventory and records its error in the
  // result.
  fakes::debug_script().discover_error = Error::LsblkFailed;
  discover();
  EXPECT_TRUE(session_.candidates.empty());
  EXPECT_EQ(session_.inventory_present, 0);
  EXPECT_EQ(session_.zoxlogs_available.load(), 0);
  EXPECT_EQ(error_from_code(session_.result.error), Error::LsblkFailed);
}

TEST_F(DebugTasks, RealExportCancelIsTheErrorCanceled) {
  // Two-second fake stages leave plenty of time to cancel during the first one.
  fakes::debug_script().stage_ms = 2000;
  init(SessionKind::real);
  discover();
  ASSERT_TRUE(start_debug_export(session_, 1, ""));
  std::this_thread::sleep_for(milliseconds(100));
  session_.cancel.fetch_or(1);
  follow();
  EXPECT_EQ(error_from_code(session_.result.error), Error::Canceled);
  EXPECT_EQ(session_.result.outcome, DebugExportOutcome::canceled);
  EXPECT_TRUE(passphrase_wiped());
}

// No init: with the session's default task table, discovery reports NotSupported and finds
// nothing.
TEST_F(DebugTasks, WithoutTheDiagnosticsARealRunFindsNothing) {
  discover();
  EXPECT_TRUE(session_.candidates.empty());
  EXPECT_EQ(error_from_code(session_.result.error), Error::NotSupported);
}

}  // namespace
}  // namespace zox
