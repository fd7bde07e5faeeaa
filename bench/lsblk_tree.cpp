// deps: zox_blockdev
// Reading lsblk's device tree: every inventory parses up to 2 MiB of JSON
// (the cap of the tree command's output) and turns it into disk records.
// Goal: parse_lsblk_tree on a tree of just under 2 MiB within 1.5 times the
// JSON library's bare parse of the same text, in time (the two taking turns
// in BM_LsblkTreeTakingTurns) and in peak heap (the largest number of bytes
// live at once during one call, counted over every allocation of the
// program).

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "bench/taking_turns.h"
#include "installer/blockdev/lsblk_json.h"

namespace {

std::atomic<int64_t> g_live_bytes{0};
std::atomic<int64_t> g_peak_bytes{0};

void note_allocated(void* p) noexcept {
  if (p == nullptr) return;
  int64_t live = g_live_bytes.fetch_add(static_cast<int64_t>(malloc_usable_size(p))) +
                 static_cast<int64_t>(malloc_usable_size(p));
  int64_t peak = g_peak_bytes.load(std::memory_order_relaxed);
  while (live > peak && !g_peak_bytes.compare_exchange_weak(peak, live)) {
  }
}

void note_freed(void* p) noexcept {
  if (p != nullptr) g_live_bytes.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)));
}

}  // namespace

// Every allocation of the program goes through these, so the live bytes are
// known at every moment.
__attribute__((noinline)) void* operator new(size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  note_allocated(p);
  return p;
}
void* operator new[](size_t size) { return operator new(size); }
__attribute__((noinline)) void* operator new(size_t size, const std::nothrow_t&) noexcept {
  void* p = std::malloc(size == 0 ? 1 : size);
  note_allocated(p);
  return p;
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
__attribute__((noinline)) void operator delete(void* p) noexcept {
  note_freed(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }

namespace {

constexpr size_t kTreeLimit = 2097152;

std::string partition_node(int disk, int part, uint64_t start) {
  char text[1024];
  std::snprintf(
      text, sizeof text,
      R"({"name":"sd%d%d","kname":"sd%d%d","path":"/dev/sd%d%d","maj:min":"8:%d","type":"part",)"
      R"("size":8589934592,"model":null,"serial":null,"wwn":null,"ro":false,"rm":false,"disk-seq":%d,)"
      R"("pttype":"gpt","ptuuid":"9a6b7c1e-1f2a-4b3c-8d4e-%012d","parttype":"0fc63daf-8483-4772-8e79-3d69d8477de4",)"
      R"("partuuid":"1b2c3d4e-5f60-4718-9a0b-%06d%06d","partlabel":"data %d","start":%llu,"log-sec":512,)"
      R"("fstype":"ext4","fsver":"1.0","uuid":"2c3d4e5f-6071-4829-8a0b-%06d%06d","label":"data%d",)"
      R"("mountpoints":[null]})",
      disk, part, disk, part, disk, part, disk * 16 + part, disk + 1, disk, disk, part, part,
      static_cast<unsigned long long>(start), disk, part, part);
  return text;
}

std::string disk_node(int disk) {
  char head[1024];
  std::snprintf(head, sizeof head,
                R"({"name":"sd%d","kname":"sd%d","path":"/dev/sd%d","maj:min":"8:%d","type":"disk",)"
                R"("size":137438953472,"model":"Bench Disk %d","serial":"BENCH%06d","wwn":"0x5000c500%08d",)"
                R"("ro":false,"rm":false,"disk-seq":%d,"pttype":"gpt","ptuuid":"9a6b7c1e-1f2a-4b3c-8d4e-%012d",)"
                R"("parttype":null,"partuuid":null,"partlabel":null,"start":null,"log-sec":512,"fstype":null,)"
                R"("fsver":null,"uuid":null,"label":null,"mountpoints":[null],"children":[)",
                disk, disk, disk, disk * 16, disk, disk, disk, disk + 1, disk);
  std::string node = head;
  for (int part = 1; part <= 8; ++part) {
    if (part > 1) node += ",";
    node += partition_node(disk, part, 2048 + static_cast<uint64_t>(part - 1) * 16777216);
  }
  node += "]}";
  return node;
}

// As many disks of eight partitions as fit under the tree command's cap.
const std::string& tree_text() {
  static const std::string text = [] {
    std::string body = R"({"blockdevices":[)";
    for (int disk = 0;; ++disk) {
      std::string node = (disk > 0 ? "," : "") + disk_node(disk);
      if (body.size() + node.size() + 2 > kTreeLimit) break;
      body += node;
    }
    body += "]}";
    return body;
  }();
  return text;
}

// Runs `work` once untimed to warm up, then reports the peak of live bytes
// over one call as a counter.
template <typename Work>
void measure(benchmark::State& state, Work work) {
  const std::string& text = tree_text();
  // The first parse in a fresh process pays for the heap's growth.
  if (!work(text)) state.SkipWithError("parse failed");
  int64_t peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    g_peak_bytes.store(g_live_bytes.load());
    int64_t base = g_live_bytes.load();
    state.ResumeTiming();
    if (!work(text)) {
      state.SkipWithError("parse failed");
      break;
    }
    state.PauseTiming();
    peak = std::max(peak, g_peak_bytes.load() - base);
    state.ResumeTiming();
  }
  state.counters["peak_heap_bytes"] = static_cast<double>(peak);
  state.counters["tree_bytes"] = static_cast<double>(text.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ParseLsblkTree(benchmark::State& state) {
  const std::vector<std::string> source = {"sd0"};
  measure(state, [&](const std::string& text) {
    auto disks = zox::parse_lsblk_tree(text, source, 17179869184ull);
    benchmark::DoNotOptimize(disks);
    return disks.has_value() && disks->size() > 1;
  });
}
BENCHMARK(BM_ParseLsblkTree)->Unit(benchmark::kMillisecond);

void BM_BareJsonParse(benchmark::State& state) {
  measure(state, [](const std::string& text) {
    auto value = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    benchmark::DoNotOptimize(value);
    return !value.is_discarded();
  });
}
BENCHMARK(BM_BareJsonParse)->Unit(benchmark::kMillisecond);

// The two parses taking turns in one loop (bench/taking_turns.h): the time
// the goal compares, so that a stretch of load lands on both sides of a pair.
void BM_LsblkTreeTakingTurns(benchmark::State& state) {
  const std::string& text = tree_text();
  const std::vector<std::string> source = {"sd0"};
  zox::bench::TakingTurns turns;
  for (auto _ : state) {
    bool ok = turns.pair(
        [&] {
          auto disks = zox::parse_lsblk_tree(text, source, 17179869184ull);
          benchmark::DoNotOptimize(disks);
          return disks.has_value() && disks->size() > 1;
        },
        [&] {
          auto value = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
          benchmark::DoNotOptimize(value);
          return !value.is_discarded();
        });
    if (!ok) {
      state.SkipWithError("parse failed");
      break;
    }
  }
  turns.report(state, "tree", "bare");
}
BENCHMARK(BM_LsblkTreeTakingTurns)->MinTime(0.3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
