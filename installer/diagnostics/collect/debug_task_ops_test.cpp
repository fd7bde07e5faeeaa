/*
 * Checks that the real debug task table queries the medium's log program through the session's
 * runner and points at the real export and discovery functions. It then runs the discovery task in
 * the bench, once with the log program answering and once with it failing, and checks the
 * resulting session state.
 */
#include "installer/diagnostics/collect/debug_task_ops.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "installer/diagnostics/collect/candidates.h"
#include "installer/diagnostics/collect/export_pipeline.h"
#include "installer/diagnostics/debug_tasks.h"
#include "tests/fakes/patient_runner.h"
#include "tests/fakes/scripted_runner.h"
#include "tests/fakes/testbed_disk.h"

namespace zox {
namespace {

TEST(RealDebugTaskOps, AsksTheLogProgramAndRunsTheRealExport) {
  fakes::ScriptedRunner scripted;
  // The scripted runner answers only this exact argv, so the single recorded call below must be
  // the log program's query.
  scripted.on({"/usr/lib/zox/installer-log", "debug-info"}, {.stdout_text = "1048576\n"});
  DebugSession session;
  session.runner = scripted.runner();
  const DebugTaskOps& ops = real_debug_task_ops();
  // Success here rests on the runner answering; what the query stores in the session is not
  // checked.
  EXPECT_EQ(ops.query_log_partition(session), Result<void>{});
  auto calls = scripted.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].operation, OperationId::debug_export);
  // The query runs with a cancel pointer and without standard input.
  EXPECT_TRUE(calls[0].has_cancel);
  EXPECT_FALSE(calls[0].stdin_length.has_value());
  EXPECT_EQ(ops.run_debug_export, &run_debug_export);
  EXPECT_EQ(ops.discover_candidates, &discover_candidates);
}

// The discovery task over the real table in the bench, with the medium's
// log program answering or failing.
TEST(TestbedDiscoverTask, ListsSystemsWhetherOrNotTheLogProgramAnswers) {
  // The testbed supplies the real block devices and the knobs file that the shims read.
  if (!in_testbed()) GTEST_SKIP() << "runs in the testbed (script.blockdev_testbed)";
  auto disk = make_testbed_disk({"--size", "4G", "linux"});
  ASSERT_TRUE(disk);
  for (const char* mode : {"ok", "fail"}) {
    // The knobs file is rewritten on each pass, so its installer_log value selects whether the log
    // program answers for this run of discovery.
    std::ofstream("/run/testbed/knobs.json") << R"({"cryptsetup_standin": true, "installer_log": ")" << mode << "\"}";
    DebugSession session;
    session.runner = fakes::patient_system_runner();
    session.sysfs_walker = system_sysfs_walker();
    session.block_ops = system_block_device_ops();
    session.task_ops = &real_debug_task_ops();
    ASSERT_TRUE(start_debug_discovery(session));
    // The bound only ends a run that went wrong; the bench's shims can be
    // slow on a loaded machine.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    // debug_task_reap returns true once the task has ended, so the loop also ends when the
    // deadline passes with the task still running.
    while (!debug_task_reap(session) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(session.running, 0) << mode;
    EXPECT_EQ(session.result.error, 0) << mode;
    EXPECT_EQ(session.inventory_present, 1) << mode;
    bool listed = false;
    // The disk's second partition is expected among the candidates in both modes, so listing
    // systems does not depend on the log program.
    for (const DebugCandidate& c : session.candidates) listed = listed || c.partition.path == *disk + "p2";
    EXPECT_TRUE(listed) << mode;
    // Only an answering log program makes the logs available.
    EXPECT_EQ(session.zoxlogs_available.load(), std::string_view(mode) == "ok" ? 1 : 0) << mode;
  }
  // Resets the knobs without installer_log, so later tests are not left with this one's log
  // program mode.
  std::ofstream("/run/testbed/knobs.json") << R"({"cryptsetup_standin": true})";
}

}  // namespace
}  // namespace zox
