// deps: zox_render
// Text views: rebuilding the word wrap of a 64 KB text at width 80 (goal
// under 2 ms) and drawing a 200 x 60 viewport of wrapped text into a cell
// buffer (goal under 0.5 ms). Each runs on plain ASCII prose and on prose
// mixed with accented, CJK and emoji text, which takes the cluster paths.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "tui/render/cell_buffer.h"
#include "tui/render/text_view_draw.h"
#include "tui/text/text_buffer.h"
#include "tui/text/text_buffer_view.h"

namespace zox {
namespace {

// About `bytes` of paragraphs of 200 to 1000 bytes, words of 1 to 10
// letters; with `mixed`, one word in four is non-ASCII.
std::string prose(size_t bytes, bool mixed) {
  static const char* const kWords[] = {"naïve", "café", "漢字", "かな", "Grüße", "👍", "e\xCC\x81t\xC3\xA9"};
  std::mt19937 rng(42);
  std::string text;
  size_t paragraph = 0;
  while (text.size() < bytes) {
    if (mixed && rng() % 4 == 0) {
      text += kWords[rng() % std::size(kWords)];
    } else {
      const size_t length = 1 + rng() % 10;
      for (size_t i = 0; i < length; ++i) text += static_cast<char>('a' + rng() % 26);
    }
    const uint32_t r = rng() % 20;
    text += r == 0 ? ", " : r == 1 ? ". " : " ";
    if (text.size() - paragraph > 200 + rng() % 800) {
      text += "\n";
      paragraph = text.size();
    }
  }
  return text;
}

struct Scene {
  explicit Scene(std::string body) : text(std::move(body)) {
    buffer.reset(*text_buffer_create(std::pmr::new_delete_resource(), graphemes, links,
                                     WidthMethod::unicode));
    (void)text_buffer_set_text(*buffer, text);
    view.reset(*text_view_create(std::pmr::new_delete_resource(), *buffer));
    text_view_set_wrap_mode(*view, WrapMode::word);
  }
  GraphemePool graphemes;
  LinkPool links;
  std::string text;
  TextBufferPtr buffer;
  TextBufferViewPtr view;
};

void BM_WordWrapRebuild64K(benchmark::State& state) {
  Scene scene(prose(64 * 1024, state.range(0) != 0));
  text_view_set_viewport(*scene.view, {0, 0, 80, 60, /* sets_wrap_width= */ true});
  text_view_update_lines(*scene.view);
  for (auto _ : state) {
    scene.view->dirty = true;
    text_view_update_lines(*scene.view);
    benchmark::DoNotOptimize(scene.view->virtual_lines.data());
  }
  state.counters["lines"] = static_cast<double>(scene.view->virtual_lines.size());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(scene.text.size()));
}
BENCHMARK(BM_WordWrapRebuild64K)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_DrawViewport200x60(benchmark::State& state) {
  Scene scene(prose(64 * 1024, state.range(0) != 0));
  text_view_set_viewport(*scene.view, {0, 0, 200, 60, /* sets_wrap_width= */ true});
  BufferOptions options;
  options.grapheme_pool = &scene.graphemes;
  options.link_pool = &scene.links;
  CellBufferPtr cells = std::move(*buffer_init(200, 60, options));
  buffer_clear(*cells, kColorOpaqueBlack);
  text_view_draw(*cells, *scene.view, 0, 0);  // builds the lines and the span caches
  for (auto _ : state) {
    text_view_draw(*cells, *scene.view, 0, 0);
    benchmark::DoNotOptimize(cells->chars.data());
  }
}
BENCHMARK(BM_DrawViewport200x60)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zox

BENCHMARK_MAIN();
