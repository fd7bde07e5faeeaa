// deps: zox_collect
// Memory of one whole export: the staging tree, the live commands (real
// ones, with their bounded captures), the evidence through the filter, an
// installed-system step that keeps a 512 KiB log tail and a hash record,
// the archiver and the hand-over with its receipt checked against the ZIP.
// Goal: the process's peak resident memory grows by less than 4 MiB during
// an export (its largest buffers are 512 KiB), measured from the high-water
// mark the kernel keeps. Each export is the first of a process of its own
// (a child forked before any export), as in the installer, where the first
// export also pays for the heap's arenas and the libraries' pages.
//
// About 3.5 MiB of that first growth are pages of the program and its
// libraries (libcrypto, zlib, the export's own code) mapped in from files
// the first time the export runs them: read-only, shared with every process
// that maps the same files, and dropped by the kernel under pressure. The
// goal is on every page ("peak_growth_bytes"): a live system whose root
// lives in RAM must find them free beside the installer. The export's own
// memory ("own_peak_growth_bytes", shown beside it) comes from a child whose
// file-backed mappings were all paged in before the export.
//
// The evidence is the size a live medium gives: the kernel journal is a
// fixture of about 700 KB of kernel lines (the live command's capture keeps
// its bound of 512 KiB of it), not this machine's own journal, which may be
// nearly empty.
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
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/fd_util.h"
#include "base/runtime.h"
#include "installer/diagnostics/collect/export_pipeline.h"
#include "installer/diagnostics/debug_tasks.h"

namespace {

const char* g_setup_error = nullptr;
constexpr const char* kFixtureRoot = "/run/zox-bench-root";
constexpr const char* kKernelJournal = "/run/zox-bench-kernel-journal.txt";
// Whether the live kernel journal is the fixture (the memory goal) or this
// machine's own (the pstore goal, whose budget is sized without it).
bool g_fixture_journal = false;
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
  if (g_fixture_journal && argv[0] == "/usr/bin/journalctl" && argv.size() > 2 && argv[2] == "--dmesg") {
    zox::CommandSpec journal = spec;
    journal.argv = {"/usr/bin/cat", kKernelJournal};
    return zox::subprocess_run(journal);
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

// Pages in every file-backed mapping of this process (the program and its
// libraries), so that an export after it grows only by its own memory.
void page_in_mapped_files() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long start = 0, end = 0;
    char permissions[5] = {};
    int path_at = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx %4s %*s %*s %*s %n", &start, &end, permissions, &path_at) < 3) continue;
    if (permissions[0] != 'r' || path_at <= 0 || line.compare(static_cast<size_t>(path_at), 1, "/") != 0) continue;
    // Pages past the end of a file are refused, not faulted in.
    (void)madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_READ);
  }
}

enum class Pages { as_found, files_paged_in };

// One export, the first of a forked child: the growth of the child's peak
// resident memory over what it had at the start, or nothing (and
// g_failure) when the export failed.
std::optional<uint64_t> first_export_growth_kib(Pages pages) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return (g_failure = "no pipe", std::nullopt);
  pid_t child = fork();
  if (child == 0) {
    close(ends[0]);
    uint64_t answer[2] = {0, 0};
    if (pages == Pages::files_paged_in) page_in_mapped_files();
    if (reset_peak()) {
      const uint64_t before = status_kib("VmRSS:");
      answer[0] = one_export();
      const uint64_t peak = status_kib("VmHWM:");
      answer[1] = peak > before ? peak - before : 0;
    }
    const bool sent = write(ends[1], answer, sizeof answer) == static_cast<ssize_t>(sizeof answer);
    _exit(sent && answer[0] ? 0 : 1);
  }
  close(ends[1]);
  uint64_t answer[2] = {0, 0};
  const bool read_all = child > 0 && read(ends[0], answer, sizeof answer) == static_cast<ssize_t>(sizeof answer);
  close(ends[0]);
  int status = 0;
  if (child > 0) waitpid(child, &status, 0);
  if (!read_all || !answer[0]) return (g_failure = "the export failed in the child", std::nullopt);
  return answer[1];
}

// The children are forked by a process forked at the start, before any
// benchmark here ran an export. Forked from this process instead, a child
// inherits the heap an earlier export of the pstore benchmark left free (the
// order of the benchmarks is shuffled), its export grows into those pages
// and the figure drops by about 2 MiB: a first export that is not the
// process's first.
struct Zygote {
  zox::UniqueFd requests;
  zox::UniqueFd answers;
  pid_t pid = -1;
};
Zygote g_zygote;

[[noreturn]] void zygote_loop(int requests, int answers) {
  g_fixture_journal = true;
  char pages = 0;
  while (read(requests, &pages, 1) == 1) {
    std::optional<uint64_t> growth =
        first_export_growth_kib(pages == 'f' ? Pages::files_paged_in : Pages::as_found);
    const uint64_t answer[2] = {growth.has_value(), growth.value_or(0)};
    if (write(answers, answer, sizeof answer) != static_cast<ssize_t>(sizeof answer)) break;
  }
  _exit(0);
}

void start_zygote() {
  auto requests = zox::make_pipe(zox::Blocking::blocking);
  auto answers = zox::make_pipe(zox::Blocking::blocking);
  if (!requests || !answers) return;
  pid_t pid = fork();
  if (pid == 0) {
    // Its own copy of the request pipe's write end would keep it waiting.
    requests->write_end.reset();
    answers->read_end.reset();
    zygote_loop(requests->read_end.get(), answers->write_end.get());
  }
  if (pid > 0) g_zygote = {std::move(requests->write_end), std::move(answers->read_end), pid};
}

// The zygote ends when its request pipe closes.
void stop_zygote() {
  if (g_zygote.pid < 0) return;
  g_zygote.requests.reset();
  g_zygote.answers.reset();
  waitpid(g_zygote.pid, nullptr, 0);
  g_zygote.pid = -1;
}

std::optional<uint64_t> zygote_growth_kib(Pages pages) {
  const char request = pages == Pages::files_paged_in ? 'f' : 'a';
  uint64_t answer[2] = {0, 0};
  if (g_zygote.pid < 0 || write(g_zygote.requests.get(), &request, 1) != 1 ||
      read(g_zygote.answers.get(), answer, sizeof answer) != static_cast<ssize_t>(sizeof answer) || !answer[0]) {
    g_failure = "the export failed in the child";
    return std::nullopt;
  }
  return answer[1];
}

void BM_DebugExportPeakMemory(benchmark::State& state) {
  if (g_setup_error != nullptr) return state.SkipWithError(g_setup_error);
  uint64_t worst_kib = 0, worst_own_kib = 0;
  for (auto _ : state) {
    std::optional<uint64_t> growth = zygote_growth_kib(Pages::as_found);
    std::optional<uint64_t> own = growth ? zygote_growth_kib(Pages::files_paged_in) : std::nullopt;
    if (!own) return state.SkipWithError(g_failure.c_str());
    worst_kib = std::max(worst_kib, *growth);
    worst_own_kib = std::max(worst_own_kib, *own);
  }
  state.counters["peak_growth_bytes"] = static_cast<double>(worst_kib * 1024);
  state.counters["own_peak_growth_bytes"] = static_cast<double>(worst_own_kib * 1024);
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
  std::ofstream journal(kKernelJournal, std::ios::binary);
  std::string block(64 * 1024, 'x');
  for (int i = 0; i < 16; ++i) log << block << '\n';
  for (int i = 0; i < 64; ++i) image << block;
  // Newest first, as --reverse prints them.
  char journal_line[160];
  for (int i = 7000; i > 0; --i) {
    std::snprintf(journal_line, sizeof journal_line,
                  "2026-12-15T02:%02d:%02d.%06d+00:00 zox kernel: usb 1-%d: new high-speed USB device number %d "
                  "using xhci_hcd\n",
                  i / 1000 % 60, i / 100 % 60, i * 37 % 1000000, i % 8 + 1, i % 127 + 1);
    journal << journal_line;
  }
  if (!log || !image || !journal) return "cannot write the fixture";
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
  if (g_setup_error == nullptr) start_zygote();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  stop_zygote();
  return 0;
}
