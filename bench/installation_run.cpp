// deps: zox_engine zox_fakes_base
// The installation run of a whole disk whose every command is an instant
// stand-in (a shell that prints what the real command printed in a first,
// real run and exits as it did), beside the same stand-ins run back to back
// through the command runner: what the run adds of its own (JSON, checks,
// progress). Goal: within 1.2x. Runs inside the testbed (it starts itself
// there when run as root outside it); elsewhere both rows report an error.

#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/runtime.h"
#include "installer/engine/installation_run.h"
#include "installer/install/artifact_store.h"
#include "installer/storage/disk_checks.h"
#include "installer/storage/target_review.h"
#include "tests/fakes/testbed_disk.h"

namespace {

using namespace zox;

constexpr uint64_t kMinimum = 1ull << 30;

struct Recorded {
  CommandSpec spec;
  std::string out;
  uint32_t code = 0;
};

// The real runner, keeping every command and its answer.
struct Recorder {
  std::vector<Recorded> commands;
  static Result<CommandResult> run(void* context, const CommandSpec& spec) {
    CommandResult result = TRY(system_command_runner()(spec));
    Recorded recorded{spec, std::string(result.stdout.view()), result.code};
    recorded.spec.progress_callback = {};
    static_cast<Recorder*>(context)->commands.push_back(std::move(recorded));
    return result;
  }
};

// The recorded command as an instant stand-in with the same limits.
CommandSpec stand_in(const Recorded& recorded, const CommandSpec& asked) {
  CommandSpec spec = asked;
  spec.argv = {"/bin/sh", "-c", "printf %s \"$1\"; exit \"$2\"", "sh", recorded.out, std::to_string(recorded.code)};
  return spec;
}

struct Replay {
  const std::vector<Recorded>* commands = nullptr;
  size_t next = 0;
  static Result<CommandResult> run(void* context, const CommandSpec& spec) {
    auto* self = static_cast<Replay*>(context);
    const Recorded& recorded = (*self->commands)[self->next++ % self->commands->size()];
    return system_command_runner()(stand_in(recorded, spec));
  }
};

Result<void> accept_plan(void*, const InstallPlan&, const InstallerHooks&) { return {}; }
Result<void> ignore_event(void*, const BackendEvent&) { return {}; }
void ignore_progress(void*, NotifyProgress) {}

struct Bench {
  SysfsContext sysfs;
  ArtifactStore store = real_artifact_store();
  DiskInventory inventory;
  TargetPlan plan;
  OwnedInstallRequest request;
  Recorder recorder;
  EngineReporting reporting;
  InstallationRun run;
};

Bench* g_bench = nullptr;
std::string g_failure = "needs the testbed";

bool set_up(Bench& b) {
  ::mkdir("/run/zox", 0700);
  std::ifstream passwd("/etc/passwd");
  std::stringstream text;
  text << passwd.rdbuf();
  if (text.str().find("\nzox:") == std::string::npos)
    std::ofstream("/etc/passwd", std::ios::app) << "zox:x:1000:1000:Zox:/home/zox:/bin/sh\n";
  auto disk = make_testbed_disk({"--size", "4G", "--serial", "BENCHRUN", "empty"});
  if (!disk) return (g_failure = "mkdisk", false);
  CommandRunner runner = system_command_runner();
  auto inventory = collect_disk_inventory(runner, make_sysfs_walker(b.sysfs), kMinimum);
  if (!inventory) return (g_failure = "inventory", false);
  b.inventory = std::move(*inventory);
  ReviewContext context{runner, make_sysfs_walker(b.sysfs), b.store, kMinimum, &b.inventory, nullptr};
  ReviewRequest review;
  review.disk_id = "serial:BENCHRUN";
  if (!review_target_plan(context, review, b.plan)) return (g_failure = "review", false);
  b.request.username = "ada";
  b.request.hostname = "zox-box";
  b.request.disk_id = "serial:BENCHRUN";
  b.run.runner = {&b.recorder, Recorder::run};
  b.run.walker = make_sysfs_walker(b.sysfs);
  b.run.artifacts = b.store;
  b.run.installer = {.context = &b, .install = accept_plan};
  b.run.minimum_target_bytes = kMinimum;
  b.run.reporting = &b.reporting;
  b.run.disk_inventory = &b.inventory;
  b.run.plan = &b.plan;
  b.reporting.set_sink({nullptr, ignore_event, 1});
  if (!run_installation(b.run, b.request)) return (g_failure = "the real run failed", false);
  return true;
}

void BM_InstallationRunInstantCommands(benchmark::State& state) {
  if (g_bench == nullptr) return state.SkipWithError(g_failure.c_str());
  Replay replay{&g_bench->recorder.commands};
  InstallationRun run = g_bench->run;
  run.runner = {&replay, Replay::run};
  for (auto _ : state) {
    replay.next = 0;
    g_bench->reporting.clear_events();
    g_bench->reporting.reset_progress(false, false);
    if (!run_installation(run, g_bench->request)) return state.SkipWithError("the replayed run failed");
  }
}
BENCHMARK(BM_InstallationRunInstantCommands)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same stand-ins, one after the other, straight through the runner.
void BM_InstantCommandsThroughRunner(benchmark::State& state) {
  if (g_bench == nullptr) return state.SkipWithError(g_failure.c_str());
  CommandRunner runner = system_command_runner();
  for (auto _ : state) {
    for (const Recorded& recorded : g_bench->recorder.commands) {
      CommandSpec spec = stand_in(recorded, recorded.spec);
      if (spec.notify) spec.progress_callback = {nullptr, ignore_progress};
      if (!runner(spec)) return state.SkipWithError("a stand-in failed");
    }
  }
}
BENCHMARK(BM_InstantCommandsThroughRunner)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (!in_testbed()) run_benchmark_in_testbed(argv);
  (void)runtime_init();
  static Bench bench;
  if (in_testbed() && set_up(bench)) g_bench = &bench;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (bench.plan.repart_plan) bench.store.discard_attempt(bench.store.context, bench.plan.repart_plan->attempt);
  return 0;
}
