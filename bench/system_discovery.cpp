// deps: zox_engine zox_fakes_base
// Discovery as the media run's worker runs it (keyboard layouts, the time
// zone catalogue, Wi-Fi without a system bus, the disk inventory and the
// install targets), against exactly the commands it ran, recorded from one
// discovery and replayed back to back through the same command runner, in
// the same run over the same disks, the two taking turns. Goal: within
// 1.2x, so that what discovery adds to its commands (parsing, the sysfs
// walk, the lists) stays small beside them. Runs inside the simulated live medium (its localectl,
// timedatectl and lsblk): started outside as root it runs itself there;
// otherwise the row reports an error.

#include <benchmark/benchmark.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/runtime.h"
#include "bench/taking_turns.h"
#include "installer/engine/app_context.h"
#include "installer/engine/installer_engine.h"
#include "installer/engine/system_discovery.h"
#include "installer/install/artifact_store.h"
#include "tests/fakes/testbed_disk.h"

namespace {

bool g_ready = false;

// The real runner, remembering every command it is given.
struct RecordingRunner {
  zox::CommandRunner inner = zox::system_command_runner();
  std::vector<zox::CommandSpec> specs;

  static zox::Result<zox::CommandResult> run(void* context, const zox::CommandSpec& spec) {
    auto& self = *static_cast<RecordingRunner*>(context);
    self.specs.push_back(spec);
    return self.inner(spec);
  }
  zox::CommandRunner runner() { return {this, run}; }
};

// No system bus in the bench, and the same answer every time.
int no_system_bus(sd_bus**) { return -ENOENT; }

void wire(zox::AppContext& app, zox::CommandRunner runner) {
  app.runner = runner;
  app.walker = zox::make_sysfs_walker(app.sysfs);
  app.artifacts = zox::real_artifact_store();
  app.installer = zox::InstallerBackend{.context = &app.installer_context};
  app.minimum_target_bytes = zox::kMinimumTargetBytes;
  app.open_system_bus = no_system_bus;
}

// The two take turns in one loop (bench/taking_turns.h), so that a stretch
// of load lands on both sides of a pair: the commands are recorded from one
// discovery first, then each pair runs a whole discovery and the recorded
// commands.
void BM_DiscoveryTakingTurns(benchmark::State& state) {
  if (!g_ready) return state.SkipWithError("needs the testbed");
  RecordingRunner recorder;
  {
    zox::AppContext app;
    wire(app, recorder.runner());
    if (!zox::discover_system(app)) return state.SkipWithError("discovery failed");
  }
  zox::CommandRunner runner = zox::system_command_runner();
  zox::bench::TakingTurns turns;
  for (auto _ : state) {
    bool ok = turns.pair(
        [&] {
          zox::AppContext app;
          wire(app, zox::system_command_runner());
          auto engine = zox::discover_system(app);
          benchmark::DoNotOptimize(engine);
          return engine.has_value() && !app.engine->snapshot().disks.empty();
        },
        [&] {
          for (const zox::CommandSpec& spec : recorder.specs) {
            auto result = runner(spec);
            benchmark::DoNotOptimize(result);
            if (!result) return false;
          }
          return true;
        });
    if (!ok) return state.SkipWithError("discovery or a recorded command failed");
  }
  turns.report(state, "discovery", "commands");
  state.counters["commands"] = static_cast<double>(recorder.specs.size());
}
BENCHMARK(BM_DiscoveryTakingTurns)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!zox::in_testbed()) zox::run_benchmark_in_testbed(argv);
  (void)zox::runtime_init();
  if (zox::in_testbed()) {
    // Three disks beside the live medium: one blank, one with Windows, one
    // with free space behind a Linux installation.
    g_ready = zox::make_testbed_disk({"--size", "40G", "empty"}).has_value() &&
              zox::make_testbed_disk({"--size", "40G", "windows"}).has_value() &&
              zox::make_testbed_disk({"--size", "40G", "linux"}).has_value();
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
