// deps: zox_engine
// The screens poll the backend proxy on every wake-up and every 100 ms, so
// an empty poll must cost about what reading an empty non-blocking pipe
// costs. Goal: BM_PollEmptyRing within 2x BM_BarePipeRead, also while a
// worker pushes progress at full speed (BM_PollDuringProgressFlood), and no
// allocation per event taken ("allocations" counter 0).
//
// Adopting a snapshot copies the disk and target lists with their texts.
// Goal: linear in the number of targets (BM_AdoptSnapshot time per target at
// 64 disks x 128 targets within 1.5x that at 8 x 16) and at most 2x the bytes
// of the source lists ("memory_ratio" counter).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bench/allocation_counter.h"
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

// Another thread pushes progress events as fast as it can (they merge into
// one slot); the poll takes whatever is there.
void BM_PollDuringProgressFlood(benchmark::State& state) {
  auto context = zox::BackendContext::create({nullptr, no_discovery});
  if (!context) std::abort();
  zox::BackendContext& proxy = **context;
  zox::BackendInterface backend = proxy.interface();
  std::atomic<bool> done{false};
  std::thread pusher([&] {
    uint8_t percent = 0;
    while (!done.load(std::memory_order_relaxed)) {
      (void)proxy.push_event(zox::BackendEvent::progress(zox::WorkItem::copy_image, false, percent));
      percent = static_cast<uint8_t>((percent + 1) % 100);
    }
  });
  uint64_t events = 0;
  g_allocations = 0;
  for (auto _ : state) events += backend.ops->poll_event(backend.context).present;
  uint64_t allocations = g_allocations.load();
  done = true;
  pusher.join();
  state.counters["events"] = static_cast<double>(events);
  state.counters["allocations"] = static_cast<double>(allocations);
}
BENCHMARK(BM_PollDuringProgressFlood)->UseRealTime();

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

}  // namespace

BENCHMARK_MAIN();
