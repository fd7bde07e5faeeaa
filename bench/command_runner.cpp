// deps: zox_process
// Runner overhead: discovery runs about 600 commands in a row, so the runner
// must cost little beyond the program itself. Goal: 500 runs of
// /usr/bin/true through subprocess_run within 1.3 times a bare posix_spawn
// and waitpid loop in the same binary (compare the two rows).

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include "base/runtime.h"
#include "installer/process/command_runner.h"
#include "installer/log/diagnostic_queue.h"

extern char** environ;

namespace {

void discard(void*, const char*, size_t) noexcept {}

void BM_RunnerTrue(benchmark::State& state) {
  (void)zox::runtime_init();
  // The runner logs a start and an end line per command, as in the installer.
  auto queue = zox::diagnostic_queue_start({nullptr, discard});
  if (queue) zox::diagnostic_queue_publish(**queue);
  zox::CommandSpec spec;
  spec.argv = {"/usr/bin/true"};
  spec.timeout_ns = 5'000'000'000;
  spec.stdout_max = 4096;
  spec.stderr_max = 4096;
  spec.operation = zox::OperationId::storage_inventory;
  for (auto _ : state) {
    auto result = zox::subprocess_run(spec);
    if (!result) state.SkipWithError("run failed");
    benchmark::DoNotOptimize(result);
  }
  if (queue) zox::diagnostic_queue_shutdown(std::move(*queue));
}
BENCHMARK(BM_RunnerTrue)->Iterations(500)->Unit(benchmark::kMicrosecond);

void BM_BareSpawnTrue(benchmark::State& state) {
  char program[] = "/usr/bin/true";
  char* argv[] = {program, nullptr};
  for (auto _ : state) {
    pid_t pid = -1;
    if (posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) state.SkipWithError("spawn failed");
    int status = 0;
    waitpid(pid, &status, 0);
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_BareSpawnTrue)->Iterations(500)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
