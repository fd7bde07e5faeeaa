// deps: zox_collect zox_fakes_base
// Candidate discovery: the live root's identity, the sysfs walk, the lsblk
// tree parsed twice and the candidate rules, against its two lsblk commands
// alone run back to back through the same command wrapper, in the same run
// over the same disks. Goal: within 1.2x. Runs inside the simulated live
// medium (its lsblk reports disk sequence numbers): started outside as root
// it runs itself there; otherwise both rows report an error.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/runtime.h"
#include "installer/diagnostics/collect/candidates.h"
#include "installer/diagnostics/collect/debug_commands.h"
#include "tests/fakes/testbed_disk.h"

namespace {

bool g_ready = false;

void wire(zox::DebugSession& session) {
  session.runner = zox::system_command_runner();
  session.sysfs_walker = zox::system_sysfs_walker();
  session.block_ops = zox::system_block_device_ops();
}

void BM_DiscoverCandidates(benchmark::State& state) {
  if (!g_ready) return state.SkipWithError("needs the testbed");
  zox::DebugSession session;
  wire(session);
  for (auto _ : state) {
    auto inventory = zox::discover_candidates(session);
    if (!inventory || inventory->candidates.empty()) state.SkipWithError("discovery failed");
    benchmark::DoNotOptimize(inventory);
  }
}
BENCHMARK(BM_DiscoverCandidates)->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_TwoLsblkCommands(benchmark::State& state) {
  if (!g_ready) return state.SkipWithError("needs the testbed");
  zox::DebugSession session;
  wire(session);
  const std::vector<std::string> live = {"/usr/bin/lsblk", "--json", "--nodeps", "--output",
                                         "MAJ:MIN,PATH,DISK-SEQ,PTUUID", "/run/systemd/volatile-root"};
  const std::vector<std::string> tree = {
      "/usr/bin/lsblk", "--json", "--bytes", "--tree", "--output",
      "NAME,KNAME,PATH,MAJ:MIN,TYPE,SIZE,MODEL,SERIAL,WWN,RO,RM,DISK-SEQ,PTTYPE,PTUUID,PARTTYPE,PARTUUID,PARTLABEL,"
      "START,LOG-SEC,FSTYPE,FSVER,UUID,LABEL,MOUNTPOINTS"};
  for (auto _ : state) {
    for (const auto& argv : {live, tree}) {
      auto out = zox::run_debug_command(session, zox::OperationId::debug_inventory, argv, std::nullopt,
                                        zox::Cancellable::yes);
      if (!out) state.SkipWithError("lsblk failed");
      benchmark::DoNotOptimize(out);
    }
  }
}
BENCHMARK(BM_TwoLsblkCommands)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!zox::in_testbed()) zox::run_benchmark_in_testbed(argv);
  (void)zox::runtime_init();
  if (zox::in_testbed()) {
    // Three disks with an installed system each, beside the live medium.
    g_ready = true;
    for (int i = 0; i < 3; ++i) g_ready = g_ready && zox::make_testbed_disk({"--size", "4G", "linux"}).has_value();
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
