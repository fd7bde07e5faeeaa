// deps: zox_engine zox_install zox_fakes_base
// The installation of a whole disk, the run and the real pipeline behind it,
// first made for real and every command recorded with what it printed and
// how it exited. Then the same installation again with every command
// replayed by an instant stand-in (a shell that prints what the real command
// printed and exits as it did), each checked against the command recorded in
// its place, any difference failing the row; beside it the same stand-ins
// run back to back through the command runner. The figure is what the run
// and the pipeline add of their own to the commands they start (building
// them, reading their JSON, the checks, the progress). Goal: within 1.2x.
// Both sides use one fixed source of random bytes, so that the run's names
// (mount points, volume labels) come out as recorded. Runs inside the
// testbed (it starts itself there when run as root outside it); elsewhere
// both rows report an error.

#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/runtime.h"
#include "installer/engine/installation_run.h"
#include "installer/install/artifact_store.h"
#include "installer/install/installation.h"
#include "installer/storage/disk_checks.h"
#include "installer/storage/target_review.h"
#include "tests/fakes/testbed_disk.h"

namespace {

using namespace zox;

constexpr uint64_t kMinimum = 1ull << 30;

struct Recorded {
  CommandSpec spec;  // its standard input is `input`
  std::optional<std::string> input;
  std::string out;
  std::string err;
  uint32_t code = 0;
};

// The real runner, keeping every command and its answer.
struct Recorder {
  std::vector<Recorded> commands;
  static Result<CommandResult> run(void* context, const CommandSpec& spec) {
    CommandResult result = TRY(system_command_runner()(spec));
    Recorded recorded{spec, std::nullopt, std::string(result.stdout.view()), std::string(result.stderr.view()),
                      result.code};
    recorded.spec.progress_callback = {};
    recorded.spec.stdin.reset();
    if (spec.stdin) recorded.input = std::string(*spec.stdin);
    static_cast<Recorder*>(context)->commands.push_back(std::move(recorded));
    return result;
  }
};

// The recorded command as an instant stand-in with the same limits and the
// same input, which it reads to the end as the real command did.
CommandSpec stand_in(const Recorded& recorded, const CommandSpec& asked) {
  CommandSpec spec = asked;
  spec.argv = {"/bin/sh", "-c",
               "while IFS= read -r _; do :; done; printf %s \"$1\"; printf %s \"$3\" >&2; exit \"$2\"", "sh",
               recorded.out, std::to_string(recorded.code), recorded.err};
  return spec;
}

std::string joined(const std::vector<std::string>& argv) {
  std::string text;
  for (const std::string& arg : argv) text += (text.empty() ? "" : " ") + arg;
  return text;
}

// Answers each command with the stand-in of the one recorded in its place;
// a command that differs from it ends the run.
struct Replay {
  const std::vector<Recorded>* commands = nullptr;
  size_t next = 0;
  std::string mismatch;
  static Result<CommandResult> run(void* context, const CommandSpec& spec) {
    auto* self = static_cast<Replay*>(context);
    const size_t index = self->next++;
    if (index >= self->commands->size()) {
      self->mismatch = "command " + std::to_string(index + 1) + " was never recorded: " + joined(spec.argv);
      return fail(Error::Unexpected);
    }
    const Recorded& recorded = (*self->commands)[index];
    if (spec.argv != recorded.spec.argv) {
      self->mismatch = "command " + std::to_string(index + 1) + " is " + joined(spec.argv) + ", recorded " +
                       joined(recorded.spec.argv);
      return fail(Error::Unexpected);
    }
    return system_command_runner()(stand_in(recorded, spec));
  }
};

// The same bytes every time they are asked for.
Result<void> fixed_random(void*, std::span<uint8_t> out) {
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(0x5a ^ (i * 37));
  return {};
}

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
  InstallerContext pipeline;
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
  {
    std::ofstream("/etc/passwd", std::ios::app) << "zox:x:1000:1000:Zox:/home/zox:/bin/sh\n";
    std::ofstream("/etc/group", std::ios::app) << "zox:x:1000:\n";
  }
  auto disk = make_testbed_disk({"--size", "8G", "--serial", "BENCHRUN", "empty"});
  if (!disk) return (g_failure = "mkdisk", false);
  CommandRunner runner = system_command_runner();
  auto inventory = collect_disk_inventory(runner, make_sysfs_walker(b.sysfs), kMinimum);
  if (!inventory) return (g_failure = "inventory", false);
  b.inventory = std::move(*inventory);
  ReviewContext context{runner, make_sysfs_walker(b.sysfs), b.store, kMinimum, &b.inventory, nullptr};
  ReviewRequest review;
  review.disk_id = "serial:BENCHRUN";
  if (!review_target_plan(context, review, b.plan)) return (g_failure = "review", false);
  // A wired installation over the whole disk, as a user would ask for it.
  b.request.network.mode = NetworkMode::wired;
  b.request.keymap = "us";
  b.request.timezone = "Europe/Berlin";
  b.request.username = "ada";
  b.request.hostname = "zox-box";
  b.request.user_password = *Secret::from("user secret");
  b.request.root_password = *Secret::from("root secret");
  b.request.disk_id = "serial:BENCHRUN";
  b.request.plan_id = 1;
  b.request.voice_enabled = 1;
  b.run.runner = {&b.recorder, Recorder::run};
  b.run.walker = make_sysfs_walker(b.sysfs);
  b.run.artifacts = b.store;
  b.run.random = {nullptr, fixed_random};
  b.pipeline.runner = b.run.runner;
  b.pipeline.io.random_bytes = fixed_random;
  b.pipeline.console_options = "console=tty0";
  b.run.installer = installer_backend(b.pipeline);
  b.run.minimum_target_bytes = kMinimum;
  b.run.reporting = &b.reporting;
  b.run.disk_inventory = &b.inventory;
  b.run.plan = &b.plan;
  b.reporting.set_sink({nullptr, ignore_event, 1});
  if (auto ran = run_installation(b.run, b.request); !ran)
    return (g_failure = "the real run failed: " + std::string(error_name(ran.error())), false);
  return true;
}

void BM_InstallationRunReplayed(benchmark::State& state) {
  if (g_bench == nullptr) return state.SkipWithError(g_failure.c_str());
  Replay replay{&g_bench->recorder.commands};
  const CommandRunner replaying{&replay, Replay::run};
  InstallationRun run = g_bench->run;
  run.runner = replaying;
  g_bench->pipeline.runner = replaying;
  for (auto _ : state) {
    replay.next = 0;
    g_bench->reporting.clear_events();
    g_bench->reporting.reset_progress(false, false);
    clear_retry_state(g_bench->pipeline);
    auto ran = run_installation(run, g_bench->request);
    if (!ran || !replay.mismatch.empty()) {
      const std::string failure = "the replayed run failed" +
                                  (ran ? std::string() : ": " + std::string(error_name(ran.error()))) +
                                  (replay.mismatch.empty() ? std::string() : "; " + replay.mismatch);
      return state.SkipWithError(failure.c_str());
    }
    if (replay.next != g_bench->recorder.commands.size())
      return state.SkipWithError("the replayed run made fewer commands than the real one");
  }
  state.counters["commands"] = static_cast<double>(g_bench->recorder.commands.size());
}
BENCHMARK(BM_InstallationRunReplayed)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same stand-ins, one after the other, straight through the runner.
void BM_ReplayedCommandsThroughRunner(benchmark::State& state) {
  if (g_bench == nullptr) return state.SkipWithError(g_failure.c_str());
  CommandRunner runner = system_command_runner();
  for (auto _ : state) {
    for (const Recorded& recorded : g_bench->recorder.commands) {
      CommandSpec spec = stand_in(recorded, recorded.spec);
      if (recorded.input) spec.stdin = *recorded.input;
      if (spec.notify) spec.progress_callback = {nullptr, ignore_progress};
      if (!runner(spec)) return state.SkipWithError("a stand-in failed");
    }
  }
}
BENCHMARK(BM_ReplayedCommandsThroughRunner)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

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
