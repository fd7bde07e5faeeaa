// Log enqueue cost while the writer is stuck on standard error: log sites
// must never wait for the writer. Goal: under 1 microsecond per call from
// 4 threads, and no allocation at all (the "allocations" counter is 0).

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>

#include "installer/log/diagnostic_queue.h"

namespace {

std::atomic<uint64_t> allocations{0};

// A writer that blocks in its first line until the benchmark ends.
std::mutex gate_lock;
std::condition_variable gate_open;
bool gate_released = false;
void blocked_sink(void*, const char*, size_t) noexcept {
  std::unique_lock guard(gate_lock);
  gate_open.wait(guard, [] { return gate_released; });
}

std::unique_ptr<zox::DiagnosticQueue> queue;

void BM_EnqueueBlockedWriter(benchmark::State& state) {
  if (state.thread_index() == 0) {
    gate_released = false;
    auto started = zox::diagnostic_queue_start({nullptr, blocked_sink});
    if (!started) std::abort();
    queue = std::move(*started);
    zox::diagnostic_queue_publish(*queue);
    allocations = 0;
  }
  uint64_t n = 0;
  for (auto _ : state) {
    zox::diagnostic_log(zox::DiagnosticLevel::info,
                        {"subprocess=start operation=storage_inventory timeout_ms=", zox::LogNumber(++n),
                         " sensitive_stdin=", zox::log_bool(false)});
  }
  if (state.thread_index() == 0) {
    state.counters["allocations"] = static_cast<double>(allocations.load());
    {
      std::lock_guard guard(gate_lock);
      gate_released = true;
    }
    gate_open.notify_all();
    zox::diagnostic_queue_shutdown(std::move(queue));
  }
}
BENCHMARK(BM_EnqueueBlockedWriter)->Threads(4)->UseRealTime();

}  // namespace

void* operator new(size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

BENCHMARK_MAIN();
