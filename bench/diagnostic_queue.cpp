// deps: zox_log
// Log enqueue cost from 4 threads. Log sites must never wait for the writer.
// Goal: under 1 microsecond per call, and no allocation at all (the
// "allocations" counter is 0).
//
// BM_Enqueue/draining_writer is the usual case: the writer keeps emptying
// the ring into a sink that takes every line. Each thread logs bursts of 16
// lines and, untimed, lets the writer catch up after each, so every call
// stores its line ("written" is the share of lines that reached the sink,
// 1 when nothing was dropped). The catching up is watched on the sink's own
// count of lines, never through the queue, whose lock the producers would
// otherwise contend for on top of their logging.
// BM_Enqueue/lagging_writer is the steady state where the writer lags: it
// makes one write() of each line to /dev/null, as it writes to standard
// error, and each burst starts while up to kLag lines of the earlier ones
// are still in the ring, so the calls meet a writer busy taking lines out
// of a ring that is never empty. The lag and four bursts still fit the
// ring, so nothing is dropped ("written" stays 1).
// BM_Enqueue/blocked_writer_drop_path is a writer stuck on standard error:
// after the 128 slots fill, every call takes the drop path.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <mutex>
#include <thread>

#include "bench/allocation_counter.h"
#include "installer/log/diagnostic_queue.h"

namespace {

using zox::bench::g_allocations;
std::atomic<uint64_t> lines_written{0};
// Lines the producing threads have logged so far, draining writer only.
std::atomic<uint64_t> lines_logged{0};

void counting_sink(void*, const char*, size_t) noexcept {
  lines_written.fetch_add(1, std::memory_order_relaxed);
}

// A writer that writes each line with a system call of its own.
int null_fd = -1;
void null_sink(void*, const char* line, size_t length) noexcept {
  if (write(null_fd, line, length) >= 0) lines_written.fetch_add(1, std::memory_order_relaxed);
}

// A writer that blocks in its first line until the benchmark ends.
std::mutex gate_lock;
std::condition_variable gate_open;
bool gate_released = false;
void blocked_sink(void*, const char*, size_t) noexcept {
  std::unique_lock guard(gate_lock);
  gate_open.wait(guard, [] { return gate_released; });
}

enum class Writer { draining, lagging, blocked };

// Four threads' bursts fit the 128 slots together, and beside a lagging
// writer's kLag lines too.
constexpr int kBurst = 16;
constexpr uint64_t kLag = 48;

std::unique_ptr<zox::DiagnosticQueue> queue;

void BM_Enqueue(benchmark::State& state, Writer writer) {
  if (state.thread_index() == 0) {
    gate_released = false;
    lines_written = 0;
    lines_logged = 0;
    if (null_fd < 0) null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    auto started = zox::diagnostic_queue_start(
        {nullptr, writer == Writer::draining ? counting_sink : writer == Writer::lagging ? null_sink : blocked_sink});
    if (!started) std::abort();
    queue = std::move(*started);
    zox::diagnostic_queue_publish(*queue);
    g_allocations = 0;
  }
  uint64_t n = 0;
  auto log_line = [&n] {
    zox::diagnostic_log(zox::DiagnosticLevel::info,
                        {"subprocess=start operation=storage_inventory timeout_ms=", zox::LogNumber(++n),
                         " sensitive_stdin=", zox::log_bool(false)});
  };
  if (writer == Writer::blocked) {
    for (auto _ : state) log_line();
  } else {
    for (auto _ : state) {
      auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < kBurst; ++i) log_line();
      state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                             kBurst);
      // Each thread's bursts fit the ring beside the others', so nothing is
      // dropped and the sink sees every line logged before this point, but
      // for the lag a lagging writer is allowed.
      uint64_t logged = lines_logged.fetch_add(kBurst, std::memory_order_relaxed) + kBurst;
      uint64_t behind = writer == Writer::lagging ? kLag : 0;
      while (lines_written.load(std::memory_order_relaxed) + behind < logged) std::this_thread::yield();
    }
  }
  if (state.thread_index() == 0) {
    state.counters["allocations"] = static_cast<double>(g_allocations.load());
    {
      std::lock_guard guard(gate_lock);
      gate_released = true;
    }
    gate_open.notify_all();
    zox::diagnostic_queue_shutdown(std::move(queue));
    // Every thread ran as many calls as this one, give or take a few.
    double calls = static_cast<double>(state.iterations()) * state.threads() *
                   (writer == Writer::blocked ? 1 : kBurst);
    // The shutdown has written what was left in the ring.
    if (writer != Writer::blocked)
      state.counters["written"] = static_cast<double>(lines_written.load()) / calls;
  }
}
// One iteration is one call in every case (a burst's time is divided by 16).
BENCHMARK_CAPTURE(BM_Enqueue, draining_writer, Writer::draining)->Threads(4)->UseManualTime();
BENCHMARK_CAPTURE(BM_Enqueue, lagging_writer, Writer::lagging)->Threads(4)->UseManualTime();
BENCHMARK_CAPTURE(BM_Enqueue, blocked_writer_drop_path, Writer::blocked)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
