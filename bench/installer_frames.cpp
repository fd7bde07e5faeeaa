// deps: zox_installer_ui zox_demo
// The installer's frames: the chrome and the screen body drawn into the next
// buffer plus the render of the whole frame, for the heaviest screens over
// the demonstration data, at a small, a usual and a very large terminal.
// Goal: well under 5 ms a frame. And the bytes one animation tick of the
// progress screen sends at 80x24: under 400 keeps a 115200-baud serial
// console (about 11 KB/s) far ahead of ten ticks a second.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string_view>
#include <thread>

#include "bench/demo_screens.h"
#include "base/clock.h"
#include "installer/ui/chrome.h"
#include "installer/ui/layout_tree.h"
#include "tui/render/renderer.h"

namespace zox {
namespace {

using bench::DemoScreens;
using bench::Heavy;
using bench::screen_of;

struct CountingSink {
  uint64_t bytes = 0;
  static Result<void> write(void* context, const char*, size_t length) {
    static_cast<CountingSink*>(context)->bytes += length;
    return {};
  }
};

struct Frames {
  Frames(uint32_t width, uint32_t height) : width(width), height(height) {
    TerminalCaps caps;
    caps.rgb = true;
    caps.ansi256 = true;
    renderer = std::move(*renderer_create_with_caps(width, height, graphemes, &links, caps,
                                                    OutputSink{&sink, CountingSink::write}));
    tree = std::move(*layout_tree_create());
  }

  bool frame(UiModel& model, uint64_t tick, bool force) {
    ChromeFrame chrome{width, height, tick, entry_ns, std::string_view("demo"), AudioState::unavailable, nullptr};
    if (!draw_chrome(*renderer->next, model, tree, chrome, renderer->cursor)) return false;
    return render_frame(*renderer, force) == FrameResult::written;
  }

  uint32_t width;
  uint32_t height;
  uint64_t entry_ns = monotonic_ns();
  GraphemePool graphemes;
  LinkPool links;
  CountingSink sink;
  RendererPtr renderer;
  LayoutTree tree;
};

// The screen the walk should have reached; a benchmark of another screen
// would measure the wrong thing.
bool reached(benchmark::State& state, const DemoScreens& demo, Screen want) {
  if (demo.model.screen == want) return true;
  state.SkipWithError("the walk over the demo did not reach the screen");
  return false;
}

void BM_Frame(benchmark::State& state, Heavy screen) {
  DemoScreens demo(screen);
  if (!reached(state, demo, screen_of(screen))) return;
  Frames frames(static_cast<uint32_t>(state.range(0)), static_cast<uint32_t>(state.range(1)));
  uint64_t tick = 0;
  for (auto _ : state) {
    if (!frames.frame(demo.model, ++tick, /* force= */ true)) {
      state.SkipWithError("frame failed");
      break;
    }
  }
  state.counters["bytes_per_frame"] =
      benchmark::Counter(static_cast<double>(frames.sink.bytes), benchmark::Counter::kAvgIterations);
}

void frame_sizes(benchmark::internal::Benchmark* b) {
  b->Args({80, 24})->Args({120, 40})->Args({250, 80})->Unit(benchmark::kMicrosecond);
}

BENCHMARK_CAPTURE(BM_Frame, manual_keymap_list, Heavy::keymaps)->Apply(frame_sizes);
BENCHMARK_CAPTURE(BM_Frame, timezone, Heavy::timezones)->Apply(frame_sizes);
BENCHMARK_CAPTURE(BM_Frame, summary, Heavy::summary)->Apply(frame_sizes);

// One animation tick of the progress screen at 80x24 after its first
// (forced) frame: only the changed cells go out.
void BM_ProgressTickBytes(benchmark::State& state) {
  DemoScreens demo(Heavy::progress);
  if (!reached(state, demo, Screen::progress)) return;
  Frames frames(80, 24);
  uint64_t tick = 0;
  if (!frames.frame(demo.model, tick, /* force= */ true)) state.SkipWithError("first frame failed");
  frames.sink.bytes = 0;
  for (auto _ : state) {
    if (!frames.frame(demo.model, ++tick, /* force= */ false)) {
      state.SkipWithError("frame failed");
      break;
    }
  }
  state.counters["bytes_per_tick"] =
      benchmark::Counter(static_cast<double>(frames.sink.bytes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ProgressTickBytes)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zox

BENCHMARK_MAIN();
