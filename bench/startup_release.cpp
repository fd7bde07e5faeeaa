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

#include <string>

#include "base/error.h"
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
  uint64_t busy_retries = 0;
  for (auto _ : state) {
    auto lock = zox::take_media_task_lock(runtime);
    // A lock file just closed can stay locked for a microsecond while
    // another task holds a passing reference to it (a plain loop of open,
    // flock and close here meets that about once in fifteen million rounds),
    // so a round that finds it busy takes it again.
    for (int retry = 0; retry < 3 && !lock && lock.error() == zox::Error::MediaTaskBusy; ++retry) {
      ++busy_retries;
      lock = zox::take_media_task_lock(runtime);
    }
    if (!lock) {
      const std::string why = "the lock could not be taken: " + std::string(zox::error_name(lock.error()));
      return state.SkipWithError(why.c_str());
    }
    if (release) {
      auto outcome = zox::release_earlier_run(runner, zox::system_block_device_ops(), true, paths);
      if (outcome.released != 0 || !outcome.held.empty()) return state.SkipWithError("the start was not clean");
    }
    lock->release();
  }
  state.counters["busy_retries"] = static_cast<double>(busy_retries);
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
