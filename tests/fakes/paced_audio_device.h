#pragma once
// A playback device for tests. Its thread asks the data callback for one
// period at a time on a fixed pace (faster than real time when asked) and
// keeps what it received; in manual mode no thread runs and the test calls
// the callback itself. Failures of each step can be switched on.

#include <atomic>
#include <cstdint>
#include <vector>

#include "platform/audio/audio_device.h"

namespace zox {

struct PacedDeviceSettings {
  uint32_t channels = 2;
  uint32_t period_frames = 480;
  // Wall-clock speed: 1 plays in real time, 8 eight times faster.
  uint32_t speedup = 8;
  bool run_thread = true;
  // Frames to keep; later output is counted but not kept.
  uint64_t capture_frames = 0;
  bool fail_context = false;
  bool fail_device = false;
  bool fail_start = false;
};

struct PacedDeviceState {
  std::vector<float> captured;        // interleaved, `channels` per frame
  std::atomic<uint64_t> frames_pulled{0};
  std::atomic<uint64_t> callbacks{0};
  std::atomic<bool> running{false};
  // The device's callback and its user, for manual mode.
  DeviceDataCallback callback = nullptr;
  void* user = nullptr;
};

// Settings for the next device_init; resets the state.
void paced_device_configure(const PacedDeviceSettings& settings);
PacedDeviceState& paced_device_state();

extern const AudioDeviceOps paced_audio_device;

}  // namespace zox
