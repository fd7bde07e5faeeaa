// deps: zox_install
// The installation's raw copy: 1 GiB from one loop device to another through
// the pipeline's copy step (spawn_guarded, the runner, dd's report checked)
// against the same dd command started with a bare posix_spawn and waitpid,
// in the same run over the same devices. Needs root for the loop devices;
// without it the row reports an error.
//
// A copy takes about a second and moves by a tenth or more with the
// machine's load, so the two are run in pairs, one right after the other,
// the order turned round from pair to pair: each side meets the same load and
// finds the page cache as the other side left it. A repetition's figure is
// its fastest guarded copy against its fastest bare one ("guarded_ms" and
// "dd_ms"): the load only ever adds time to a copy, so each side's fastest
// of four is the copy it touched least, where the median of the four pairs'
// own ratios ("pair_ratio", shown without a goal) still follows a stall that
// lands in one side of two pairs. Goal: within 10%. What the runner adds is
// told without the noise by its own processor time against dd's
// ("runner_cpu_share"): goal under 1%.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime.h"
#include "installer/install/target_preparation.h"
#include "installer/log/diagnostic_queue.h"

namespace {

constexpr uint64_t kBytes = uint64_t{1} << 30;

void discard(void*, const char*, size_t) noexcept {}

// Runs a program to its end and returns its standard output, or nothing.
std::optional<std::string> capture(std::vector<std::string> argv) {
  zox::CommandSpec spec;
  spec.argv = std::move(argv);
  spec.timeout_ns = 120'000'000'000;
  spec.stdout_max = 4096;
  spec.stderr_max = 4096;
  spec.operation = zox::OperationId::test_fixture;
  auto result = zox::subprocess_run(spec);
  if (!result) return std::nullopt;
  bool ok = result->status == zox::SubprocessStatus::exited && result->code == 0;
  std::string out(result->stdout.view());
  zox::free_command_result(*result);
  if (!ok) return std::nullopt;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Two 1 GiB image files in a private directory on tmpfs (so that the disk's
// own noise does not drown the runner's share), each behind a loop device
// this process attached; the source holds a pseudo-random pattern. Detaches
// exactly its own devices and removes its files at the end.
class LoopPair {
 public:
  LoopPair() {
    char pattern[] = "/dev/shm/zox-raw-copy-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    directory_ = pattern;
    std::string source_file = directory_ + "/source.img";
    std::string target_file = directory_ + "/target.img";
    if (!fill(source_file) || ::truncate(create(target_file).c_str(), kBytes) != 0) return;
    auto source = capture({"/usr/sbin/losetup", "--find", "--show", source_file});
    if (source) source_ = *source;
    auto target = capture({"/usr/sbin/losetup", "--find", "--show", target_file});
    if (target) target_ = *target;
    // One copy before measuring, so that neither row pays for cold caches.
    warm_ = !source_.empty() && !target_.empty() &&
            capture({"/usr/bin/dd", "if=" + source_, "of=" + target_, "bs=4M", "conv=fsync"});
  }
  ~LoopPair() {
    for (const std::string& device : {source_, target_})
      if (!device.empty()) (void)capture({"/usr/sbin/losetup", "--detach", device});
    if (!directory_.empty()) {
      ::unlink((directory_ + "/source.img").c_str());
      ::unlink((directory_ + "/target.img").c_str());
      ::rmdir(directory_.c_str());
    }
  }
  bool ready() const { return warm_; }
  const std::string& source() const { return source_; }
  const std::string& target() const { return target_; }

 private:
  static std::string create(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
    return path;
  }
  static bool fill(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::vector<uint64_t> block((4 << 20) / sizeof(uint64_t));
    uint64_t state = 0x9e3779b97f4a7c15;
    bool ok = true;
    for (uint64_t written = 0; ok && written < kBytes; written += block.size() * sizeof(uint64_t)) {
      for (uint64_t& word : block) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        word = state;
      }
      ok = ::write(fd, block.data(), block.size() * sizeof(uint64_t)) ==
           static_cast<ssize_t>(block.size() * sizeof(uint64_t));
    }
    return ::close(fd) == 0 && ok;
  }

  std::string directory_;
  std::string source_;
  std::string target_;
  bool warm_ = false;
};

LoopPair& devices() {
  static LoopPair pair;
  return pair;
}

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The processor time of every reaped child so far: what dd itself spent,
// which the load of the machine moves far less than the wall clock.
double cpu_seconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}
double children_cpu_seconds() { return cpu_seconds(RUSAGE_CHILDREN); }

// The same dd command as the copy step's, started bare; its time in
// seconds, or nothing when it failed.
class DirectDd {
 public:
  DirectDd() {
    args_ = {"/usr/bin/dd", "if=" + devices().source(), "of=" + devices().target(), "bs=4M",
             "iflag=fullblock", "count=" + std::to_string(kBytes) + "B", "conv=fsync,notrunc,nocreat"};
    for (std::string& arg : args_) argv_.push_back(arg.data());
    argv_.push_back(nullptr);
    posix_spawn_file_actions_init(&actions_);
    posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  ~DirectDd() { posix_spawn_file_actions_destroy(&actions_); }
  DirectDd(const DirectDd&) = delete;
  DirectDd& operator=(const DirectDd&) = delete;

  std::optional<double> copy() {
    char path[] = "PATH=/usr/bin";
    char locale[] = "LC_ALL=C";
    char* envp[] = {path, locale, nullptr};
    auto start = Clock::now();
    pid_t pid = -1;
    if (posix_spawn(&pid, argv_[0], &actions_, nullptr, argv_.data(), envp) != 0) return std::nullopt;
    int status = 0;
    ::waitpid(pid, &status, 0);
    double seconds = seconds_since(start);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return seconds;
  }

 private:
  std::vector<std::string> args_;
  std::vector<char*> argv_;
  posix_spawn_file_actions_t actions_;
};

constexpr int kPairs = 4;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void BM_RawCopyPairs(benchmark::State& state) {
  (void)zox::runtime_init();
  if (!devices().ready()) {
    state.SkipWithError("no loop devices (needs root)");
    return;
  }
  // The runner logs a start and an end line per command, as in the installer.
  auto queue = zox::diagnostic_queue_start({nullptr, discard});
  if (queue) zox::diagnostic_queue_publish(**queue);
  zox::InstallerContext context;
  context.runner = zox::system_command_runner();
  DirectDd direct;
  auto guarded = [&]() -> std::optional<double> {
    auto start = Clock::now();
    if (!zox::copy_raw_image(context, devices().source(), devices().target(), kBytes)) return std::nullopt;
    return seconds_since(start);
  };
  std::vector<double> guarded_times, direct_times, pair_ratios, guarded_cpu, direct_cpu, runner_cpu;
  // The installer's own processor time for one guarded copy: the spawn, the
  // runner reading dd's report, the checks and the log lines.
  auto guarded_own = [&]() -> std::optional<double> {
    double before = cpu_seconds(RUSAGE_SELF);
    std::optional<double> seconds = guarded();
    runner_cpu.push_back(cpu_seconds(RUSAGE_SELF) - before);
    return seconds;
  };
  auto timed = [](auto copy, std::vector<double>& cpu) {
    double before = children_cpu_seconds();
    std::optional<double> seconds = copy();
    cpu.push_back(children_cpu_seconds() - before);
    return seconds;
  };
  for (auto _ : state) {
    for (int pair = 0; pair < kPairs; ++pair) {
      std::optional<double> ours, theirs;
      if (pair % 2 == 0) {
        ours = timed(guarded_own, guarded_cpu);
        theirs = timed([&] { return direct.copy(); }, direct_cpu);
      } else {
        theirs = timed([&] { return direct.copy(); }, direct_cpu);
        ours = timed(guarded_own, guarded_cpu);
      }
      if (!ours || !theirs) {
        state.SkipWithError(ours ? "dd failed" : "copy failed");
        break;
      }
      guarded_times.push_back(*ours);
      direct_times.push_back(*theirs);
      pair_ratios.push_back(*ours / *theirs);
    }
  }
  if (queue) zox::diagnostic_queue_shutdown(std::move(*queue));
  if (guarded_times.empty()) return;
  // Each side's fastest copy is what the goal compares; the pairs' own
  // ratios are kept beside them.
  state.counters["guarded_ms"] = 1e3 * *std::min_element(guarded_times.begin(), guarded_times.end());
  state.counters["dd_ms"] = 1e3 * *std::min_element(direct_times.begin(), direct_times.end());
  state.counters["pair_ratio"] = median(pair_ratios);
  state.counters["guarded_dd_cpu_ms"] = 1e3 * *std::min_element(guarded_cpu.begin(), guarded_cpu.end());
  state.counters["dd_cpu_ms"] = 1e3 * *std::min_element(direct_cpu.begin(), direct_cpu.end());
  state.counters["pairs"] = static_cast<double>(pair_ratios.size());
  // What the runner adds that the load does not move: its own processor time
  // against that of the dd it ran.
  state.counters["runner_cpu_ms"] = 1e3 * median(runner_cpu);
  state.counters["runner_cpu_share"] = median(runner_cpu) / median(guarded_cpu);
}
BENCHMARK(BM_RawCopyPairs)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
