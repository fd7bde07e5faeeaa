// Replacing a buffer's text and asking for line starts, on a 10 MB text of
// 100 k lines. Goals: set_text under 50 ms; a line start by index within 2x
// of indexing a vector of line offsets.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <random>
#include <string>
#include <vector>

#include "tui/text/text_buffer.h"

namespace zox {
namespace {

const std::string& ten_megabytes() {
  static const std::string text = [] {
    std::mt19937 rng(5);
    std::string t;
    t.reserve(10'000'000 + 256);
    for (int line = 0; line < 100'000; ++line) {
      const size_t length = 60 + rng() % 79;  // about 99 bytes a line on average
      for (size_t i = 0; i < length; ++i) t += static_cast<char>(' ' + rng() % 95);
      t += line % 10 == 9 ? "\r\n" : "\n";
    }
    return t;
  }();
  return text;
}

void BM_TextBufferSetText(benchmark::State& state) {
  GraphemePool graphemes;
  LinkPool links;
  const std::string& text = ten_megabytes();
  for (auto _ : state) {
    // A fresh buffer each time: every set_text takes a new registry id.
    TextBufferPtr buffer(
        text_buffer_create(std::pmr::new_delete_resource(), graphemes, links, WidthMethod::unicode)
            .value());
    if (!text_buffer_set_text(*buffer, text)) state.SkipWithError("set_text failed");
    benchmark::DoNotOptimize(buffer->rope.root);
    state.PauseTiming();
    buffer.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_TextBufferSetText)->Unit(benchmark::kMillisecond);

void BM_RopeLineStart(benchmark::State& state) {
  GraphemePool graphemes;
  LinkPool links;
  TextBufferPtr buffer(
      text_buffer_create(std::pmr::new_delete_resource(), graphemes, links, WidthMethod::unicode)
          .value());
  (void)text_buffer_set_text(*buffer, ten_megabytes());
  const uint32_t lines = rope_line_count(buffer->rope);
  uint32_t line = 0;
  for (auto _ : state) {
    const MarkerPosition* start = rope_line_start(buffer->rope, line);
    benchmark::DoNotOptimize(start ? start->weight_offset : 0u);
    line = line + 7919 < lines ? line + 7919 : line + 7919 - lines;
  }
}
BENCHMARK(BM_RopeLineStart);

void BM_VectorLineStart(benchmark::State& state) {
  std::vector<uint32_t> offsets;
  const std::string& text = ten_megabytes();
  offsets.push_back(0);
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n') offsets.push_back(static_cast<uint32_t>(i + 1));
  const uint32_t lines = static_cast<uint32_t>(offsets.size());
  uint32_t line = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(offsets[line]);
    line = line + 7919 < lines ? line + 7919 : line + 7919 - lines;
  }
}
BENCHMARK(BM_VectorLineStart);

}  // namespace
}  // namespace zox

int main(int argc, char** argv) {
  // The program rebuilds small buffers every frame from a warm heap. Keep
  // freed memory in the process here too, so each iteration measures the
  // buffer's work rather than the kernel faulting in fresh pages for tens of
  // megabytes (which costs more than the work itself on a virtual machine).
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
  mallopt(M_MMAP_THRESHOLD, 512 << 20);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
