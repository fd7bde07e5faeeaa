// deps: zox_installer_app zox_fakes_base
// What the release of an earlier run's leftovers adds to a clean start: the
// start's own work under the lock (the runtime directory checked, the
// single-instance lock taken and given back) side by side with the same plus
// the release, on a machine where no earlier run left anything, so the
// release only reads the mount table, /dev/mapper, the read-only marks and
// the runtime directory and runs no command. Goal: the release adds under a
// millisecond. A private runtime directory stands in for /run/zox, so the
// bench runs anywhere and touches nothing of the machine's.

#include <benchmark/benchmark.h>

#include "base/runtime.h"
#include "installer/app/earlier_run.h"
#include "installer/blockdev/block_device_ops.h"
#include "installer/process/runtime_dir.h"
#include "tests/fakes/loop_device.h"

namespace {

void start(benchmark::State& state, bool release) {
  zox::TestDir dir;
  const std::string runtime = dir / "zox";
  const zox::CommandRunner runner = zox::system_command_runner();
  const zox::EarlierRunPaths paths{.runtime_dir = runtime};
  for (auto _ : state) {
    auto lock = zox::take_media_task_lock(runtime);
    if (!lock) return state.SkipWithError("the lock could not be taken");
    if (release) {
      auto outcome = zox::release_earlier_run(runner, zox::system_block_device_ops(), true, paths);
      if (outcome.released != 0 || !outcome.held.empty()) return state.SkipWithError("the start was not clean");
    }
    lock->release();
  }
}

void BM_CleanStartWithoutRelease(benchmark::State& state) { start(state, false); }
void BM_CleanStartWithRelease(benchmark::State& state) { start(state, true); }
BENCHMARK(BM_CleanStartWithoutRelease)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CleanStartWithRelease)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (!zox::runtime_init()) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
