#include "installer/diagnostics/debug_front_end.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "installer/diagnostics/debug_tasks.h"
#include "tests/fakes/pty_child.h"

namespace zox {
namespace {

Result<CandidateInventory> one_candidate(DebugSession&) {
  CandidateInventory inventory;
  inventory.candidates.resize(1);
  inventory.candidates[0].label = "/dev/vdb2 - 1 GiB - plain / unverified";
  return inventory;
}
Result<void> logs_answer(DebugSession&) { return {}; }
// A clean-up that stays in one stage until the front end asks it to stop and
// then ignores the cancel for another second, as a real one does while it
// waits for disk I/O. Holding the stage until the cancel means the stage
// cannot pass before the child and the front end have seen it.
Result<void> slow_cleanup(DebugSession& session) {
  session.stage.store(static_cast<uint8_t>(DebugStage::cleaning));
  // Bounded, so a front end that never cancels fails the test rather than hangs it.
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!(session.cancel.load() & 1) && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  return {};
}
constexpr DebugTaskOps kSlowCleanup = {one_candidate, logs_answer, slow_cleanup};

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

TEST(ShowDebugProgress, AfterAHangUpItWaitsQuietlyForTheCleanUp) {
  fakes::PtyRun run = fakes::run_on_pty(
      []() -> int {
        auto pipe = install_signal_pipe();
        TerminalHandle terminal;
        if (!pipe || !open_raw_terminal(terminal)) return 1;
        DebugSession session(SessionKind::real);
        session.task_ops = &kSlowCleanup;
        if (!start_debug_discovery(session)) return 2;
        while (!debug_task_reap(session)) ::usleep(1000);
        if (!start_debug_export(session, 0, "")) return 3;
        // The parent hangs up once the first stage line is out.
        while (debug_stage(session) != DebugStage::cleaning) ::usleep(1000);
        double before = cpu_seconds();
        auto shown = show_debug_progress(session, terminal, *pipe);
        double spent = cpu_seconds() - before;
        if (!(session.cancel.load() & 1)) return 5;
        // The "finished" line after the hang-up cannot be written, which is
        // the disconnect; that is the only error allowed here, otherwise the
        // task was reaped.
        if (!shown && shown.error() != Error::TerminalDisconnected) return 6;
        if (shown && session.running) return 4;
        return spent < 0.3 ? 0 : 7;
      },
      {24, 80, 0, 0},
      [](int& master) {
        std::string seen;
        fakes::wait_for_output(master, seen, "cleaning... (Esc cancels; cleanup may wait for disk I/O)\r\n");
        ::close(master);
        master = -1;
      });
  ASSERT_TRUE(WIFEXITED(run.status));
  EXPECT_EQ(WEXITSTATUS(run.status), 0);
}

}  // namespace
}  // namespace zox
