// deps: zox_engine
// The screens poll the backend proxy on every wake-up and every 100 ms, so
// an empty poll must cost about what reading an empty non-blocking pipe
// costs. Goal: BM_PollEmptyRing within 2x BM_BarePipeRead, and no
// allocation per event taken ("allocations" counter 0).
//
// While the worker pushes progress as fast as it can, the screens must keep
// receiving it. BM_ScreensDuringFlood runs the screens' own loop (wait on
// the wake descriptor for at most 100 ms, then take events until none is
// left) for 300 ms of flood and counts what they receive: events per second
// and the longest stretch without one. The baseline is the plain form of the
// same queue: one mutex that the screens wait for, the same ring, and a wake
// byte on a pipe for every event. Goals: at least half the baseline's events
// per second, and never 100 ms (the screens' own timer) without news.
//
// Adopting a snapshot copies the disk and target lists with their texts.
// Goal: linear in the number of targets (time per target at 64 disks x 128
// targets within 1.5x that at 8 x 16, BM_AdoptSnapshotPerTarget) and at most
// 2x the bytes of the source lists ("memory_ratio" counter).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/allocation_counter.h"
#include "bench/taking_turns.h"
#include "installer/engine/backend_context.h"
#include "installer/engine/snapshot_generation.h"
#include "installer/storage/install_targets.h"

namespace {

using zox::bench::g_allocations;

zox::Result<zox::BackendInterface> no_discovery(void*, const std::atomic<uint8_t>*) {
  return zox::fail(zox::Error::NotSupported);
}

void BM_BarePipeRead(benchmark::State& state) {
  int ends[2];
  if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) std::abort();
  char buffer[64];
  for (auto _ : state) benchmark::DoNotOptimize(::read(ends[0], buffer, sizeof buffer));
  ::close(ends[0]);
  ::close(ends[1]);
}
BENCHMARK(BM_BarePipeRead);

void BM_PollEmptyRing(benchmark::State& state) {
  auto context = zox::BackendContext::create({nullptr, no_discovery});
  if (!context) std::abort();
  zox::BackendInterface backend = (*context)->interface();
  g_allocations = 0;
  for (auto _ : state) benchmark::DoNotOptimize(backend.ops->poll_event(backend.context));
  state.counters["allocations"] = static_cast<double>(g_allocations.load());
}
BENCHMARK(BM_PollEmptyRing);

// The plain queue: the screens wait for the lock, every event writes a
// wake byte (a full pipe is as good as a wake-up).
class MutexAndPipe {
 public:
  MutexAndPipe() {
    if (::pipe2(ends_, O_NONBLOCK | O_CLOEXEC) != 0) std::abort();
  }
  ~MutexAndPipe() {
    ::close(ends_[0]);
    ::close(ends_[1]);
  }
  void push(const zox::BackendEvent& event) {
    {
      std::lock_guard held(lock_);
      (void)ring_.push(event);
    }
    const char byte = 1;
    (void)!::write(ends_[1], &byte, 1);
  }
  zox::PolledEvent poll() {
    char drain[64];
    while (::read(ends_[0], drain, sizeof drain) == static_cast<ssize_t>(sizeof drain)) {
    }
    std::lock_guard held(lock_);
    auto event = ring_.pop();
    if (!event) return {};
    return zox::PolledEvent{.event = *event, .present = 1, .error = zox::Error::None};
  }
  int wake_fd() const { return ends_[0]; }

 private:
  int ends_[2];
  std::mutex lock_;
  zox::BackendEventRing ring_;
};

using Clock = std::chrono::steady_clock;

// One flood: a thread pushes progress without pause while this thread runs
// the screens' loop for `length`. Counts the events taken and the longest
// time between two of them (or from the flood's start to the first).
template <typename Push, typename Poll>
void screens_during_flood(Push push, Poll poll, int wake_fd, Clock::duration length, uint64_t& events,
                          double& longest_gap_ms) {
  std::atomic<bool> done{false};
  std::thread pusher([&] {
    uint8_t percent = 0;
    while (!done.load(std::memory_order_relaxed)) {
      push(zox::BackendEvent::progress(zox::WorkItem::copy_image, false, percent));
      percent = static_cast<uint8_t>((percent + 1) % 100);
    }
  });
  const Clock::time_point start = Clock::now(), end = start + length;
  Clock::time_point last = start;
  auto take = [&] {
    if (!poll().present) return false;
    Clock::time_point now = Clock::now();
    longest_gap_ms = std::max(longest_gap_ms, std::chrono::duration<double, std::milli>(now - last).count());
    last = now;
    ++events;
    return true;
  };
  while (Clock::now() < end) {
    pollfd wake{wake_fd, POLLIN, 0};
    int ready = ::poll(&wake, 1, 100);
    // A timeout takes one event, a wake-up every event there is.
    if (ready == 0) (void)take();
    else
      while (Clock::now() < end && take()) {
      }
  }
  longest_gap_ms = std::max(longest_gap_ms, std::chrono::duration<double, std::milli>(Clock::now() - last).count());
  done = true;
  pusher.join();
}

constexpr auto kFlood = std::chrono::milliseconds(300);

void report_flood(benchmark::State& state, uint64_t events, double longest_gap_ms, double seconds) {
  state.counters["events_per_second"] = static_cast<double>(events) / seconds;
  state.counters["longest_gap_ms"] = longest_gap_ms;
}

void BM_ScreensDuringFlood_backend_context(benchmark::State& state) {
  auto context = zox::BackendContext::create({nullptr, no_discovery});
  if (!context) std::abort();
  zox::BackendContext& proxy = **context;
  zox::BackendInterface backend = proxy.interface();
  uint64_t events = 0;
  double longest = 0;
  for (auto _ : state)
    screens_during_flood([&](const zox::BackendEvent& event) { (void)proxy.push_event(event); },
                         [&] { return backend.ops->poll_event(backend.context); },
                         backend.ops->wake_fd(backend.context), kFlood, events, longest);
  report_flood(state, events, longest, std::chrono::duration<double>(kFlood).count() * state.iterations());
}
BENCHMARK(BM_ScreensDuringFlood_backend_context)
    ->Name("BM_ScreensDuringFlood/backend_context")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_ScreensDuringFlood_mutex_and_pipe(benchmark::State& state) {
  MutexAndPipe queue;
  uint64_t events = 0;
  double longest = 0;
  for (auto _ : state)
    screens_during_flood([&](const zox::BackendEvent& event) { queue.push(event); }, [&] { return queue.poll(); },
                         queue.wake_fd(), kFlood, events, longest);
  report_flood(state, events, longest, std::chrono::duration<double>(kFlood).count() * state.iterations());
}
BENCHMARK(BM_ScreensDuringFlood_mutex_and_pipe)
    ->Name("BM_ScreensDuringFlood/mutex_and_pipe")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Disk and target lists the size real discovery produces for `disks` disks
// with `per_disk` targets each.
struct SourceLists {
  std::vector<std::string> texts;
  std::vector<zox::ChoiceEntry> disks;
  std::vector<zox::InstallTarget> targets;
  size_t bytes = 0;

  SourceLists(size_t disk_count, size_t per_disk) {
    texts.reserve(disk_count * (3 + per_disk * 3));
    auto text = [&](std::string value) -> std::string_view {
      bytes += value.size();
      texts.push_back(std::move(value));
      return texts.back();
    };
    for (size_t d = 0; d < disk_count; ++d) {
      std::string_view id = text("wwn:0x5000c500" + std::to_string(100000 + d));
      disks.push_back({id, text("Samsung SSD 980 PRO 1TB  931.5 GiB  /dev/nvme" + std::to_string(d) + "n1"),
                       text("Target too small")});
      for (size_t t = 0; t < per_disk; ++t) {
        targets.push_back({.disk_id = id,
                           .title = text("Free space " + std::to_string(t) + " 64.0 GiB"),
                           .detail = text(std::string(zox::kGapDetail)),
                           .reason = t % 2 ? std::optional(text("Area too small for Zox")) : std::nullopt});
      }
    }
    bytes += disks.size() * sizeof(zox::ChoiceEntry) + targets.size() * sizeof(zox::InstallTarget);
  }
};

void BM_AdoptSnapshot(benchmark::State& state) {
  SourceLists source(static_cast<size_t>(state.range(0)), static_cast<size_t>(state.range(1)));
  zox::InventorySnapshot snapshot;
  snapshot.disks = source.disks;
  snapshot.targets = source.targets;
  size_t owned = 0;
  for (auto _ : state) {
    auto generation = zox::SnapshotGeneration::copy_of(snapshot);
    if (!generation) std::abort();
    owned = (*generation)->owned_bytes();
    benchmark::DoNotOptimize(generation);
  }
  state.counters["memory_ratio"] = static_cast<double>(owned) / static_cast<double>(source.bytes);
  state.counters["ns_per_target"] = benchmark::Counter(static_cast<double>(source.targets.size()),
                                                       benchmark::Counter::kIsIterationInvariantRate |
                                                           benchmark::Counter::kInvert);
}
BENCHMARK(BM_AdoptSnapshot)->Args({8, 16})->Args({64, 128});

// The per-target comparison: one copy of the 64 x 128 snapshot against 64
// copies of 8 x 16 snapshots (as many targets), taking turns in one loop
// (bench/taking_turns.h), so that a stall of the machine lands in one pair
// and not in one size's whole run; "pair_ratio" is the large copy's time per
// target against the small ones'.
//
// With `distinct` (the figure the goal is about) the small side copies 64
// different snapshots and holds its 64 copies until its turn ends, as the
// large side holds its one: both then read and write the same bytes, and the
// ratio shows what the copy itself adds per target as the lists grow. Without
// it the small side copies one snapshot 64 times and frees each copy at once,
// so its source and its next copy's memory stay in the first-level cache and
// the ratio also holds the gap between that cache and the outer ones.
void BM_AdoptSnapshotPerTarget(benchmark::State& state, bool distinct) {
  constexpr size_t kCopies = 64;
  SourceLists large_source(64, 128);
  zox::InventorySnapshot large;
  large.disks = large_source.disks;
  large.targets = large_source.targets;
  std::vector<std::unique_ptr<SourceLists>> small_sources;
  std::vector<zox::InventorySnapshot> smalls(kCopies);
  for (size_t i = 0; i < kCopies; ++i) {
    small_sources.push_back(std::make_unique<SourceLists>(8, 16));
    smalls[i].disks = small_sources.back()->disks;
    smalls[i].targets = small_sources.back()->targets;
  }
  if (large.targets.size() != kCopies * smalls[0].targets.size()) std::abort();
  std::vector<std::unique_ptr<const zox::SnapshotGeneration>> held;
  held.reserve(kCopies);
  zox::bench::TakingTurns turns;
  for (auto _ : state) {
    bool ok = turns.pair(
        [&] {
          auto generation = zox::SnapshotGeneration::copy_of(large);
          benchmark::DoNotOptimize(generation);
          return generation.has_value();
        },
        [&] {
          bool all = true;
          for (size_t i = 0; i < kCopies; ++i) {
            auto generation = zox::SnapshotGeneration::copy_of(distinct ? smalls[i] : smalls[0]);
            benchmark::DoNotOptimize(generation);
            if (!generation) {
              all = false;
            } else if (distinct) {
              held.push_back(std::move(*generation));
            }
          }
          held.clear();
          return all;
        });
    if (!ok) std::abort();
  }
  turns.report(state, "large", "small");
}
BENCHMARK_CAPTURE(BM_AdoptSnapshotPerTarget, distinct_sources, true)->MinTime(0.2);
BENCHMARK_CAPTURE(BM_AdoptSnapshotPerTarget, one_hot_source, false)->MinTime(0.2);

}  // namespace

BENCHMARK_MAIN();
