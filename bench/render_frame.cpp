// deps: zox_installer_ui zox_demo zox_fakes_render
// Our renderer against ncurses on the same frames, in one run: the shared
// sample scenes and the installer's welcome, keyboard list, time zones,
// summary and progress screens over the demonstration data, at 80x24 and
// 200x60, in 24-bit and 256 colours. ncurses gets the very cells we drew and
// writes them with its own optimiser (newterm over a memory file, TERM set
// explicitly: vte-direct for 24-bit, xterm-256color for 256 colours). Both
// write their frames by write() into a memory file of their own.
//
// Both outputs are replayed through libvterm; when the two emulated screens
// differ in any cell, the benchmark reports an error instead of figures.
//
// Counters (ratios are ours / ncurses):
//   full_*      a whole frame: our forced frame against ncurses's repaint;
//   key_*       one key in a list (the cursor moves one row down), only the
//               changed cells on both sides;
//   zox_key_frame_bytes  what the installer really writes on that key: it
//               forces a whole frame on every screen but the progress one;
//   tick_*      one animation tick of the progress screen, changed cells only;
//   pair_ratio, zox_ms, nc_ms  time per whole frame: the frame drawn and
//               placed in both renderers untimed (ours in its next buffer,
//               ncurses's converted into curses cells and put in its screen),
//               then each renderer alone turns the same cells into bytes
//               written into its memory file (our render_frame; ncurses's
//               doupdate after clearok, and the flush of its stream), the
//               two taking turns in one loop;
//   render_allocations  allocations per whole frame inside render_frame
//               (steady state: 0).
// The row's own time is ours per whole frame.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "bench/allocation_counter.h"
#include "bench/demo_screens.h"
#include "bench/taking_turns.h"
#include "tests/fakes/render_side_by_side.h"
#include "tui/render/sample_scenes.h"


namespace zox {
namespace {

using testing::PeerColors;
using testing::SideBySide;
using testing::SideBySideFrame;

enum class Change { none, key_down, tick };

struct SceneSpec {
  const char* name;
  std::optional<bench::Heavy> installer;  // or a sample scene by name
  Change change;
};

constexpr SceneSpec kScenes[] = {
    {"box_with_title", std::nullopt, Change::none},
    {"cjk_text", std::nullopt, Change::none},
    {"combining_marks", std::nullopt, Change::none},
    {"welcome", bench::Heavy::welcome, Change::key_down},
    {"keyboard_list", bench::Heavy::keymaps, Change::key_down},
    // Its list and side panel follow the chosen zone, not the cursor, so a
    // key moves nothing on screen.
    {"time_zones", bench::Heavy::timezones, Change::none},
    {"summary", bench::Heavy::summary, Change::none},
    {"progress", bench::Heavy::progress, Change::tick},
};

const SampleScene* sample_scene(std::string_view name) {
  for (const SampleScene& scene : sample_scenes())
    if (scene.name == name) return &scene;
  return nullptr;
}

double elapsed_us(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

void set_ratio(benchmark::State& state, const std::string& name, double ours, double theirs) {
  state.counters["zox_" + name] = ours;
  state.counters["nc_" + name] = theirs;
  state.counters[name + "_ratio"] = theirs > 0 ? ours / theirs : 0;
}

// Both screens must agree before any figure is reported.
bool agree(benchmark::State& state, const SideBySideFrame& frame, const char* what) {
  if (frame.differences.empty()) return true;
  std::string message = std::string("screens differ after the ") + what + " frame: " + frame.differences[0];
  state.SkipWithError(message.c_str());
  return false;
}

void BM_RenderFrame(benchmark::State& state, const SceneSpec* spec, uint32_t width, uint32_t height,
                    PeerColors colors) {
  std::optional<bench::DemoScreens> demo;
  if (spec->installer) {
    demo.emplace(*spec->installer);
    if (demo->model.screen != bench::screen_of(*spec->installer)) {
      state.SkipWithError("the walk over the demo did not reach the screen");
      return;
    }
  }
  const SampleScene* sample = spec->installer ? nullptr : sample_scene(spec->name);
  GraphemePool graphemes;
  LinkPool links;
  auto created = SideBySide::create(width, height, colors, graphemes, links);
  auto tree = layout_tree_create();
  if (!created || !tree || (!spec->installer && sample == nullptr)) {
    state.SkipWithError("cannot set up the renderers");
    return;
  }
  SideBySide& pair = **created;
  uint64_t tick = 0;
  const uint64_t entry_ns = monotonic_ns();
  testing::DrawFrame draw = [&](CellBuffer& cells, CursorRequest& cursor) {
    if (sample != nullptr) {
      buffer_clear(cells, kColorOpaqueBlack);
      return sample->draw(cells).has_value();
    }
    ChromeFrame chrome{width, height, tick, entry_ns, std::string_view("demo"), AudioState::unavailable, nullptr};
    return draw_chrome(cells, demo->model, *tree, chrome, cursor).has_value();
  };

  SideBySideFrame full = pair.frame(draw, /* full= */ true);
  if (!agree(state, full, "first")) return;
  set_ratio(state, "full_bytes", static_cast<double>(full.zox.size()), static_cast<double>(full.ncurses.size()));
  if (spec->change != Change::none) {
    if (spec->change == Change::key_down) demo->key(KeyKind::down);
    else ++tick;
    SideBySideFrame change = pair.frame(draw, /* full= */ false);
    if (!agree(state, change, spec->change == Change::key_down ? "key" : "tick")) return;
    set_ratio(state, spec->change == Change::key_down ? "key_bytes" : "tick_bytes",
              static_cast<double>(change.zox.size()), static_cast<double>(change.ncurses.size()));
    if (spec->change == Change::key_down) {
      SideBySideFrame forced = pair.frame(draw, /* full= */ true);
      if (!agree(state, forced, "key's whole")) return;
      state.counters["zox_key_frame_bytes"] = static_cast<double>(forced.zox.size());
    }
  }

  // The frame time: each frame drawn and placed in both renderers untimed
  // (ours in its next buffer, ncurses's converted into curses cells and put
  // in its screen), then the two renderers alone taking turns
  // (bench/taking_turns.h), each turning the same finished cells into bytes
  // written into a memory file of its own by write().
  uint64_t render_allocations = 0;
  uint64_t frames = 0;
  bench::TakingTurns turns;
  for (auto _ : state) {
    if (!pair.place(draw)) return state.SkipWithError("drawing failed");
    double ours_us = 0;
    bool ok = turns.pair(
        [&] {
          auto start = std::chrono::steady_clock::now();
          uint64_t before = bench::g_allocations.load(std::memory_order_relaxed);
          bool written = pair.render_ours(/* full= */ true);
          render_allocations += bench::g_allocations.load(std::memory_order_relaxed) - before;
          ours_us = elapsed_us(start);
          return written;
        },
        [&] {
          pair.render_ncurses(/* full= */ true);
          return true;
        });
    if (!ok) return state.SkipWithError("our frame failed");
    state.SetIterationTime(ours_us / 1e6);
    if (++frames % 32 == 0) pair.discard_output();
  }
  state.counters["render_allocations"] = static_cast<double>(render_allocations) / static_cast<double>(frames);
  turns.report(state, "zox", "nc");
}

void register_all() {
  struct Size {
    uint32_t width, height;
  };
  for (const SceneSpec& spec : kScenes) {
    for (Size size : {Size{80, 24}, Size{200, 60}}) {
      for (PeerColors colors : {PeerColors::direct, PeerColors::palette_256}) {
        char name[96];
        std::snprintf(name, sizeof name, "BM_RenderFrame/%s/%ux%u/%s", spec.name, size.width, size.height,
                      colors == PeerColors::direct ? "rgb" : "256");
        benchmark::RegisterBenchmark(name, BM_RenderFrame, &spec, size.width, size.height, colors)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
      }
    }
  }
}

}  // namespace
}  // namespace zox

int main(int argc, char** argv) {
  zox::register_all();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
