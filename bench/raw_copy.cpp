// deps: zox_install
// The installation's raw copy: 1 GiB from one loop device to another through
// the pipeline's copy step (spawn_guarded, the runner, dd's report checked)
// against the same dd command started with a bare posix_spawn and waitpid,
// in the same run over the same devices. Goal: within 5%. Needs root for the
// loop devices; without it both rows report an error.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

void BM_RawCopySpawnGuarded(benchmark::State& state) {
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
  for (auto _ : state) {
    auto copied = zox::copy_raw_image(context, devices().source(), devices().target(), kBytes);
    if (!copied) state.SkipWithError("copy failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
  if (queue) zox::diagnostic_queue_shutdown(std::move(*queue));
}
// A busy machine only ever adds to a copy's time, so the fastest repetition
// is the one the goal compares.
double fastest(const std::vector<double>& times) { return *std::min_element(times.begin(), times.end()); }

BENCHMARK(BM_RawCopySpawnGuarded)
    ->Iterations(1)
    ->UseRealTime()
    ->ComputeStatistics("min", fastest)
    ->Unit(benchmark::kMillisecond);

void BM_RawCopyDirectDd(benchmark::State& state) {
  if (!devices().ready()) {
    state.SkipWithError("no loop devices (needs root)");
    return;
  }
  std::vector<std::string> args = {"/usr/bin/dd",
                                   "if=" + devices().source(),
                                   "of=" + devices().target(),
                                   "bs=4M",
                                   "iflag=fullblock",
                                   "count=" + std::to_string(kBytes) + "B",
                                   "conv=fsync,notrunc,nocreat"};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  char path[] = "PATH=/usr/bin";
  char locale[] = "LC_ALL=C";
  char* envp[] = {path, locale, nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp) != 0) {
      state.SkipWithError("spawn failed");
      break;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("dd failed");
  }
  posix_spawn_file_actions_destroy(&actions);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_RawCopyDirectDd)
    ->Iterations(1)
    ->UseRealTime()
    ->ComputeStatistics("min", fastest)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
