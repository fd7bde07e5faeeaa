// deps: zox_text
// Replacing a buffer's text and asking for line starts, on a 10 MB text of
// 100 k lines. Goals: set_text under 50 ms; a line start by index within 2x
// of indexing a vector of line offsets.
//
// BM_TextBufferSetText/fresh_process is the figure the goal is about: each
// iteration loads the text once in a new process with the default
// allocator, as a program that shows a large text does.
// BM_TextBufferSetText/warm_heap_mallopt repeats the load in one process
// whose allocator keeps freed memory (mallopt), so it measures the buffer's
// own work without the kernel handing out fresh pages.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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

// One load of the text into a new buffer; the nanoseconds it took, or 0.
uint64_t load_once(GraphemePool& graphemes, LinkPool& links, const std::string& text) {
  // A fresh buffer each time: every set_text takes a new registry id.
  TextBufferPtr buffer(
      text_buffer_create(std::pmr::new_delete_resource(), graphemes, links, WidthMethod::unicode)
          .value());
  auto start = std::chrono::steady_clock::now();
  if (!text_buffer_set_text(*buffer, text)) return 0;
  benchmark::DoNotOptimize(buffer->rope.root);
  auto elapsed = std::chrono::steady_clock::now() - start;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
}

void BM_TextBufferSetTextFreshProcess(benchmark::State& state) {
  const std::string& text = ten_megabytes();
  for (auto _ : state) {
    int fds[2];
    if (pipe(fds) != 0) {
      state.SkipWithError("pipe failed");
      return;
    }
    pid_t child = fork();
    if (child == 0) {
      close(fds[0]);
      GraphemePool graphemes;
      LinkPool links;
      uint64_t ns = load_once(graphemes, links, text);
      _exit(write(fds[1], &ns, sizeof ns) == sizeof ns ? 0 : 1);
    }
    close(fds[1]);
    uint64_t ns = 0;
    bool read_all = child > 0 && read(fds[0], &ns, sizeof ns) == sizeof ns;
    close(fds[0]);
    int status = 0;
    if (child > 0) waitpid(child, &status, 0);
    if (!read_all || ns == 0 || status != 0) {
      state.SkipWithError("the load in the child process failed");
      return;
    }
    state.SetIterationTime(static_cast<double>(ns) / 1e9);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_TextBufferSetTextFreshProcess)
    ->Name("BM_TextBufferSetText/fresh_process")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Runs after the fresh-process case, whose children must not inherit the
// tuned allocator.
void BM_TextBufferSetTextWarmHeap(benchmark::State& state) {
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
  mallopt(M_MMAP_THRESHOLD, 512 << 20);
  GraphemePool graphemes;
  LinkPool links;
  const std::string& text = ten_megabytes();
  for (auto _ : state) {
    uint64_t ns = load_once(graphemes, links, text);
    if (ns == 0) {
      state.SkipWithError("set_text failed");
      return;
    }
    state.SetIterationTime(static_cast<double>(ns) / 1e9);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_TextBufferSetTextWarmHeap)
    ->Name("BM_TextBufferSetText/warm_heap_mallopt")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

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

BENCHMARK_MAIN();
