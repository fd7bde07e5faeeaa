// deps: zox_collect
// Memory of one whole export: the staging tree, the live commands (real
// ones, with their bounded captures), the evidence through the filter, an
// installed-system step that keeps a 512 KiB log tail and a hash record,
// the archiver and the hand-over with its receipt checked against the ZIP.
// Goal: the process's peak resident memory grows by less than 4 MiB during
// an export (its largest buffers are 512 KiB), measured from the high-water
// mark the kernel keeps, reset before each export.
//
// A second goal: an installed system that archived 6,000 one-line pstore
// records is exported, to a log partition with 540 KiB free, in at most 1.5
// times the time of the same export without them. The budget runs out a few
// records in, and the records left over cost no filter run each.
//
// It runs in mount and PID namespaces of its own with a tmpfs on /run, so
// the staging tree never touches the machine's /run. The medium's programs do
// not exist here: the bench answers the log program's three requests
// itself (the receipt from sha256sum of the real ZIP) and cat stands in for
// the filter.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/runtime.h"
#include "installer/diagnostics/collect/export_pipeline.h"
#include "installer/diagnostics/debug_tasks.h"

namespace {

const char* g_setup_error = nullptr;
constexpr const char* kFixtureRoot = "/run/zox-bench-root";
// What the log program reports free, and whether the installed step keeps
// the fixture's pstore records.
std::string g_log_partition_free = "1073741824\n";
bool g_collect_pstore = false;
constexpr int kPstoreRecords = 6000;

zox::Result<zox::CommandResult> answer(std::string_view text) {
  zox::CommandResult result;
  result.status = zox::SubprocessStatus::exited;
  result.code = 0;
  TRY(result.stdout.append(text));
  return result;
}

zox::Result<zox::CommandResult> receipt_for(const std::string& zip) {
  zox::CommandSpec spec;
  spec.timeout_ns = 60'000'000'000;
  spec.argv = {"/usr/bin/sha256sum", "--", zip};
  spec.stdout_max = 4096;
  spec.stderr_max = 4096;
  zox::CommandResult summed = TRY(zox::subprocess_run(spec));
  std::string digest(summed.stdout.view().substr(0, 64));
  zox::free_command_result(summed);
  struct stat status {};
  if (stat(zip.c_str(), &status) != 0) return std::unexpected(zox::Error::FileNotFound);
  return answer(std::to_string(status.st_size) + " " + digest + "\n");
}

zox::Result<zox::CommandResult> medium_stand_in(void*, const zox::CommandSpec& spec) {
  const auto& argv = spec.argv;
  if (argv[0] == "/usr/lib/zox/installer-log") {
    if (argv[1] == "debug-info") return answer(g_log_partition_free);
    if (argv[1] == "debug-snapshot") return answer("");
    return receipt_for(argv[2]);
  }
  if (argv[0] == "/usr/bin/zox-support") {
    if (argv[1] != "--debug-filter") return answer("bench\n");
    zox::CommandSpec filter = spec;
    filter.argv = {"/usr/bin/cat"};
    return zox::subprocess_run(filter);
  }
  return zox::subprocess_run(spec);
}

// In place of the installed system: its two heaviest kinds of evidence.
zox::Result<void> bench_installed_step(zox::DebugSession&, const zox::DebugCandidate&, std::string_view,
                                       std::string_view, std::string_view, std::string_view, zox::ProtectionRecord&,
                                       zox::ProtectionRecord&, zox::MappingRecord&, uint8_t&, uint8_t&,
                                       zox::EvidenceWriter& writer) {
  zox::UniqueFd root(open(kFixtureRoot, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return std::unexpected(zox::Error::FileNotFound);
  TRY(zox::collect_log_tail(writer, {root.get()}, "journal.log", "installed/log-tail.txt"));
  TRY(zox::write_file_hash_record(writer, {root.get()}, "image", "installed/image.txt"));
  if (!g_collect_pstore) return {};
  return zox::collect_pstore(writer, {root.get()}, "pstore", "installed");
}

zox::Result<void> bench_export(zox::DebugSession& session) {
  return zox::run_debug_export_with(session, bench_installed_step);
}

constexpr zox::DebugTaskOps kBenchOps = {
    .discover_candidates = nullptr,
    .query_log_partition = nullptr,
    .run_debug_export = bench_export,
};

uint64_t status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::stoull(line.substr(std::string(key).size()));
  }
  return 0;
}

bool reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  return static_cast<bool>(clear.flush());
}

std::string g_failure;

// One export as the task runs it; the session's result tells whether it
// saved (and what went wrong when not).
bool one_export() {
  static const zox::DebugCandidate candidate;
  zox::DebugSession session;
  session.runner = {nullptr, medium_stand_in};
  session.task_ops = &kBenchOps;
  session.candidates = {&candidate, 1};
  if (!zox::start_debug_export(session, 0, "")) return false;
  while (!zox::debug_task_reap(session)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const bool saved = session.result.saved == 1 && session.result.cleanup_clean == 1;
  if (!saved) {
    g_failure = "the export failed: " + std::string(zox::error_name(static_cast<zox::Error>(session.result.error)));
  }
  return saved;
}

void BM_DebugExportPeakMemory(benchmark::State& state) {
  if (g_setup_error != nullptr) return state.SkipWithError(g_setup_error);
  // The first export pays for the heap's arenas and the libraries' pages.
  if (!one_export()) return state.SkipWithError(g_failure.c_str());
  uint64_t worst_kib = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!reset_peak()) return state.SkipWithError("cannot reset the peak");
    const uint64_t before = status_kib("VmRSS:");
    state.ResumeTiming();
    if (!one_export()) return state.SkipWithError(g_failure.c_str());
    state.PauseTiming();
    const uint64_t peak = status_kib("VmHWM:");
    worst_kib = std::max(worst_kib, peak > before ? peak - before : 0);
    state.ResumeTiming();
  }
  state.counters["peak_growth_bytes"] = static_cast<double>(worst_kib * 1024);
}
BENCHMARK(BM_DebugExportPeakMemory)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Argument 1: the installed system's pstore records are collected.
void BM_DebugExportPstore(benchmark::State& state) {
  if (g_setup_error != nullptr) return state.SkipWithError(g_setup_error);
  g_log_partition_free = std::to_string(540 * 1024) + "\n";
  g_collect_pstore = state.range(0) != 0;
  bool saved = one_export();
  for (auto _ : state) saved = saved && one_export();
  g_log_partition_free = "1073741824\n";
  g_collect_pstore = false;
  if (!saved) state.SkipWithError(g_failure.c_str());
}
BENCHMARK(BM_DebugExportPstore)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Inside the namespaces: every mount private, a /proc of the new PID
// namespace (the export compares its mount namespace with that of process
// 1, which a sandbox may not let it read outside), /run on a tmpfs with the
// runtime directory and the installed-system fixture.
const char* set_up_private_run() {
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "cannot make / private";
  if (mount("proc", "/proc", "proc", 0, nullptr) != 0) return "cannot mount /proc";
  if (mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) return "cannot mount a tmpfs on /run";
  if (mkdir("/run/zox", 0700) != 0 || mkdir(kFixtureRoot, 0700) != 0) return "cannot create the fixture";
  std::ofstream log(std::string(kFixtureRoot) + "/journal.log", std::ios::binary);
  std::ofstream image(std::string(kFixtureRoot) + "/image", std::ios::binary);
  std::string block(64 * 1024, 'x');
  for (int i = 0; i < 16; ++i) log << block << '\n';
  for (int i = 0; i < 64; ++i) image << block;
  if (!log || !image) return "cannot write the fixture";
  const std::string pstore = std::string(kFixtureRoot) + "/pstore";
  if (mkdir(pstore.c_str(), 0700) != 0) return "cannot create the pstore fixture";
  const std::string line = "<0>[ 12.345678] Kernel panic - not syncing: " + std::string(4000, 'p') + "\n";
  for (int i = 0; i < kPstoreRecords; ++i) {
    std::ofstream record(pstore + "/dmesg-ramoops-" + std::to_string(i), std::ios::binary);
    if (!(record << line)) return "cannot write a pstore record";
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  // The benchmarks run in a child that is process 1 of a new PID namespace
  // and has a mount namespace of its own; this process only waits for it.
  if (unshare(CLONE_NEWNS | CLONE_NEWPID) != 0) {
    g_setup_error = "no namespaces (needs root)";
  } else if (pid_t child = fork(); child > 0) {
    int status = 0;
    if (waitpid(child, &status, 0) != child) return 1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  } else if (child < 0) {
    g_setup_error = "cannot fork";
  } else {
    g_setup_error = set_up_private_run();
  }
  (void)zox::runtime_init();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
