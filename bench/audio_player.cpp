// deps: zox_installer_ui
// Speed of the soundtrack path: decoder CPU time per second of audio, and
// the device callback, which must neither allocate nor wait for a lock.
//
//   build/release/bench/bench-audio-player
//
// Counters: cpu_s_per_audio_s (decoder; lower is better, 1.0 would be just
// real time), allocations (per callback; must be 0).

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "bench/allocation_counter.h"
#include "installer/ui/audio_control.h"
#include "platform/audio/sound_player.h"
#include "platform/audio/mp3_decoder.h"

using zox::bench::g_allocations;

namespace zox {
namespace {

struct MemorySource {
  std::span<const uint8_t> bytes;
  size_t position = 0;
  static Result<size_t> read(void* context, void* buffer, size_t size) {
    auto& self = *static_cast<MemorySource*>(context);
    size_t n = std::min(size, self.bytes.size() - self.position);
    std::memcpy(buffer, self.bytes.data() + self.position, n);
    self.position += n;
    return n;
  }
};

void BM_DecodeSoundtrack(benchmark::State& state) {
  std::vector<float> out(2048 * 2);
  uint64_t frames = 0;
  for (auto _ : state) {
    MemorySource memory{soundtrack_bytes()};
    auto decoder = Mp3Decoder::open({2, 48000}, {&memory, MemorySource::read, nullptr});
    if (!decoder) {
      state.SkipWithError("decoder refused the soundtrack");
      return;
    }
    for (;;) {
      auto got = (*decoder)->read_pcm_frames(out.data(), 2048);
      if (!got || *got == 0) break;
      frames += *got;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["cpu_s_per_audio_s"] = benchmark::Counter(
      static_cast<double>(frames) / 48000.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DecodeSoundtrack)->Unit(benchmark::kMillisecond);

// A sound that always has frames, so the callback does its full work.
struct ToneSource {
  static Result<DataSourceRead> read(void*, float* out, uint64_t frames) {
    for (uint64_t i = 0; i < frames * 2; ++i) out[i] = (i & 2) != 0 ? 0.25f : -0.25f;
    return DataSourceRead{frames, false};
  }
  static AudioFormat get_format(void*) { return {2, 48000}; }
  static constexpr DataSourceOps kOps{read, get_format};
};

// A device without a thread of its own: the benchmark is the device thread.
uint32_t g_device_channels = 2;
int g_device;
Result<void*> bench_context_init() { return static_cast<void*>(&g_device); }
void bench_context_uninit(void*) {}
Result<void*> bench_device_init(void*, const DeviceConfig&) { return static_cast<void*>(&g_device); }
Result<void> bench_device_start(void*) { return {}; }
void bench_device_stop(void*) {}
void bench_device_uninit(void*) {}
uint32_t bench_device_channels(void*) { return g_device_channels; }
constexpr AudioDeviceOps kBenchDevice = {
    .context_init = bench_context_init,
    .context_uninit = bench_context_uninit,
    .device_init = bench_device_init,
    .device_start = bench_device_start,
    .device_stop = bench_device_stop,
    .device_uninit = bench_device_uninit,
    .device_channels = bench_device_channels,
};

// The player with one playing tone.
struct CallbackFixture {
  std::unique_ptr<SoundPlayer> player;
  Sound sound;
  explicit CallbackFixture(uint32_t channels) {
    g_device_channels = channels;
    player = std::move(*SoundPlayer::create(kBenchDevice));
    (void)player->start_device();
    std::lock_guard lock(player->mutex);
    (void)player->engine.sound_init(sound, {nullptr, &ToneSource::kOps}, &player->group);
    (void)player->engine.sound_start(sound);
  }
  ~CallbackFixture() {
    std::lock_guard lock(player->mutex);
    player->engine.sound_uninit(sound);
  }
};

void BM_DeviceCallback(benchmark::State& state) {
  const auto channels = static_cast<uint32_t>(state.range(0));
  CallbackFixture fixture(channels);
  std::vector<float> out(480 * channels);
  uint64_t before = g_allocations.load();
  for (auto _ : state) {
    audio_device_callback(fixture.player.get(), out.data(), 480, channels);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["allocations"] = benchmark::Counter(
      static_cast<double>(g_allocations.load() - before), benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 480);
}
BENCHMARK(BM_DeviceCallback)->Arg(1)->Arg(2)->Arg(6);

// Another thread holds the player lock the whole time: each call must come
// back at once with silence instead of waiting.
void BM_DeviceCallbackWhileLockHeld(benchmark::State& state) {
  CallbackFixture fixture(2);
  std::vector<float> out(480 * 2);
  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  std::thread holder([&] {
    std::lock_guard lock(fixture.player->mutex);
    held.store(true);
    while (!release.load()) std::this_thread::yield();
  });
  while (!held.load()) std::this_thread::yield();
  uint64_t before = g_allocations.load();
  for (auto _ : state) {
    audio_device_callback(fixture.player.get(), out.data(), 480, 2);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["allocations"] = benchmark::Counter(
      static_cast<double>(g_allocations.load() - before), benchmark::Counter::kAvgIterations);
  release.store(true);
  holder.join();
}
BENCHMARK(BM_DeviceCallbackWhileLockHeld);

}  // namespace
}  // namespace zox
BENCHMARK_MAIN();
