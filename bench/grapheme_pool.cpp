// deps: zox_text
// Pool traffic as drawing produces it: clusters are allocated, taken by a
// tracker (interned), found again by content, and dropped at the next clear.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "tui/text/grapheme_pool.h"
#include "tui/text/grapheme_tracker.h"

namespace zox {
namespace {

std::vector<std::string> cluster_texts(size_t n) {
  std::vector<std::string> texts;
  for (size_t i = 0; i < n; ++i) texts.push_back("\xe2\x9c" + std::string(1, char(0x80 + i % 64)) +
                                                 std::to_string(i));
  return texts;
}

// 1 M operations per iteration: intern (alloc + first reference), find, decref.
void BM_PoolInternFindDecref(benchmark::State& state) {
  const std::vector<std::string> texts = cluster_texts(4096);
  GraphemePool pool;
  std::vector<Gid> gids(texts.size());
  for (auto _ : state) {
    size_t ops = 0;
    while (ops < 1'000'000) {
      for (size_t i = 0; i < texts.size(); ++i) {
        gids[i] = grapheme_pool_alloc(pool, texts[i]).value();
        (void)grapheme_pool_incref(pool, gids[i]);
      }
      for (const std::string& text : texts) benchmark::DoNotOptimize(grapheme_pool_find(pool, text));
      for (Gid gid : gids) (void)grapheme_pool_decref(pool, gid);
      ops += 3 * texts.size();
    }
  }
  state.SetItemsProcessed(state.iterations() * 1'000'000);
}
BENCHMARK(BM_PoolInternFindDecref)->Unit(benchmark::kMillisecond);

// A tracker counting cells of a few distinct clusters, the common frame case.
void BM_TrackerAddRemove(benchmark::State& state) {
  GraphemePool pool;
  GraphemeTracker tracker(pool);
  std::vector<Gid> gids;
  for (const std::string& text : cluster_texts(64)) {
    gids.push_back(grapheme_pool_alloc(pool, text).value());
    tracker.add(gids.back());  // one cell keeps each cluster alive between iterations
  }
  for (auto _ : state) {
    for (int i = 0; i < 1'000'000; ++i) tracker.add(gids[i & 63]);
    for (int i = 0; i < 1'000'000; ++i) tracker.remove(gids[i & 63]);
  }
  state.SetItemsProcessed(state.iterations() * 2'000'000);
}
BENCHMARK(BM_TrackerAddRemove)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zox

BENCHMARK_MAIN();
