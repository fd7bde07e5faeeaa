/*
 * Implements AudioDeviceOps over one file-scope settings block and one shared state.
 * paced_device_configure must run before device_init, which sizes the period buffer and publishes
 * the callback for manual mode. device_start marks the device running and, unless manual, starts a
 * thread that calls the callback once per period. The thread keeps the first capture_frames frames
 * and counts every frame pulled. Uninit stops and joins before freeing the device.
 */
#include "tests/fakes/paced_audio_device.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/thread.h"

namespace zox {
namespace {

PacedDeviceSettings g_settings;
PacedDeviceState g_state;

struct PacedDevice {
  DeviceConfig config;
  std::vector<float> period;
  std::atomic<bool> stop{false};
  Thread thread;
};

void run(PacedDevice& device) {
  const uint32_t channels = g_settings.channels;
  const auto period = std::chrono::nanoseconds(
      uint64_t{g_settings.period_frames} * 1'000'000'000 / device.config.sample_rate / g_settings.speedup);
  // Deadlines advance by whole periods from the start, so time spent in the callback does not add
  // drift.
  auto next = std::chrono::steady_clock::now();
  while (!device.stop.load()) {
    device.config.callback(device.config.user, device.period.data(), g_settings.period_frames, channels);
    uint64_t kept = g_state.captured.size() / channels;
    // With capture_frames 1000, 960 frames kept and 480 per period, this keeps min(480, 40) = 40;
    // the inner min stops the subtraction from wrapping once the capture is full.
    uint64_t keep = std::min<uint64_t>(g_settings.period_frames,
                                       g_settings.capture_frames - std::min(kept, g_settings.capture_frames));
    g_state.captured.insert(g_state.captured.end(), device.period.begin(),
                            device.period.begin() + static_cast<ptrdiff_t>(keep * channels));
    g_state.frames_pulled.fetch_add(g_settings.period_frames);
    g_state.callbacks.fetch_add(1);
    next += period;
    std::this_thread::sleep_until(next);
  }
}

Result<void*> paced_context_init() {
  if (g_settings.fail_context) return fail(Error::NoDevice);
  // Only a distinct non-null handle is needed; the context holds no data.
  static int context;
  return static_cast<void*>(&context);
}

void paced_context_uninit(void*) {}

Result<void*> paced_device_init(void*, const DeviceConfig& config) {
  if (g_settings.fail_device) return fail(Error::NoDevice);
  auto* device = new PacedDevice();
  device->config = config;
  // Interleaved: `channels` floats for each of period_frames frames.
  device->period.resize(size_t{g_settings.period_frames} * g_settings.channels);
  g_state.callback = config.callback;
  g_state.user = config.user;
  return static_cast<void*>(device);
}

Result<void> paced_device_start(void* handle) {
  if (g_settings.fail_start) return fail(Error::NoDevice);
  auto* device = static_cast<PacedDevice*>(handle);
  g_state.running.store(true);
  // In manual mode no thread starts; the test calls g_state.callback itself.
  if (g_settings.run_thread) device->thread = TRY(Thread::start([device] { run(*device); }));
  return {};
}

void paced_device_stop(void* handle) {
  auto* device = static_cast<PacedDevice*>(handle);
  device->stop.store(true);
  device->thread.join();
  g_state.running.store(false);
}

void paced_device_uninit(void* handle) {
  auto* device = static_cast<PacedDevice*>(handle);
  // Stopped first, so the thread no longer touches the device when it is deleted.
  paced_device_stop(device);
  g_state.callback = nullptr;
  g_state.user = nullptr;
  delete device;
}

uint32_t paced_device_channels(void*) { return g_settings.channels; }

}  // namespace

void paced_device_configure(const PacedDeviceSettings& settings) {
  g_settings = settings;
  g_state.captured.clear();
  g_state.captured.reserve(settings.capture_frames * settings.channels);
  g_state.frames_pulled.store(0);
  g_state.callbacks.store(0);
  g_state.running.store(false);
}

PacedDeviceState& paced_device_state() { return g_state; }

const AudioDeviceOps paced_audio_device = {
    .context_init = paced_context_init,
    .context_uninit = paced_context_uninit,
    .device_init = paced_device_init,
    .device_start = paced_device_start,
    .device_stop = paced_device_stop,
    .device_uninit = paced_device_uninit,
    .device_channels = paced_device_channels,
};

}  // namespace zox
