// deps: zox_process
// Runner overhead: discovery runs about 600 commands in a row, so the runner
// must cost little beyond the program itself. Goal: 500 runs of
// /usr/bin/true through subprocess_run within 1.3 times a bare posix_spawn
// and waitpid in the same binary, the two taking turns.

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include "base/runtime.h"
#include "bench/taking_turns.h"
#include "installer/process/command_runner.h"
#include "installer/log/diagnostic_queue.h"

extern char** environ;

namespace {

void discard(void*, const char*, size_t) noexcept {}

// The two taking turns in one loop (bench/taking_turns.h), a run through the
// runner and a bare spawn a pair, so that a stretch of load lands on both
// sides of a pair. The runner logs a start and an end line per command, as
// in the installer.
void BM_RunnerTakingTurns(benchmark::State& state) {
  (void)zox::runtime_init();
  auto queue = zox::diagnostic_queue_start({nullptr, discard});
  if (queue) zox::diagnostic_queue_publish(**queue);
  zox::CommandSpec spec;
  spec.argv = {"/usr/bin/true"};
  spec.timeout_ns = 5'000'000'000;
  spec.stdout_max = 4096;
  spec.stderr_max = 4096;
  spec.operation = zox::OperationId::storage_inventory;
  char program[] = "/usr/bin/true";
  char* argv[] = {program, nullptr};
  zox::bench::TakingTurns turns;
  for (auto _ : state) {
    bool ok = turns.pair(
        [&] {
          auto result = zox::subprocess_run(spec);
          bool ran = result.has_value();
          if (ran) zox::free_command_result(*result);
          return ran;
        },
        [&] {
          pid_t pid = -1;
          if (posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) return false;
          int status = 0;
          return waitpid(pid, &status, 0) == pid;
        });
    if (!ok) {
      state.SkipWithError("run failed");
      break;
    }
  }
  if (queue) zox::diagnostic_queue_shutdown(std::move(*queue));
  turns.report(state, "runner", "bare");
}
BENCHMARK(BM_RunnerTakingTurns)->Iterations(500)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
