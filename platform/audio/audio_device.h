#pragma once
// Playback devices. A device owns a thread that asks its data callback for
// interleaved 32-bit float frames and hands them to the sound system. The
// system device loads the PulseAudio client library at run time, or failing
// that ALSA's, so a program linked with this layer still runs (silently) on a
// machine that has neither. A test supplies its own table.

#include <cstdint>
#include <memory>

#include "base/result.h"

namespace zox {

// Runs on the device thread: fill `out` with `frames` frames of `channels`
// samples. Must not block and must not allocate.
using DeviceDataCallback = void (*)(void* user, float* out, uint32_t frames, uint32_t channels);

struct DeviceConfig {
  uint32_t channels = 2;
  uint32_t sample_rate = 48000;
  DeviceDataCallback callback = nullptr;
  void* user = nullptr;
};

struct AudioDeviceOps {
  // Loads and probes the sound system. NoDevice when none answers.
  Result<void*> (*context_init)();
  void (*context_uninit)(void* context);
  // Opens the default playback device. NoDevice when it cannot be opened.
  Result<void*> (*device_init)(void* context, const DeviceConfig& config);
  // Starts the device thread; the callback runs from now until stop.
  Result<void> (*device_start)(void* device);
  // Stops and joins the device thread; the callback is not running after.
  void (*device_stop)(void* device);
  void (*device_uninit)(void* device);
  // The channel count the callback is asked for.
  uint32_t (*device_channels)(void* device);
};

// PulseAudio (libpulse.so.0) first, then ALSA (libasound.so.2).
extern const AudioDeviceOps system_audio_device;

// Owners of what a table hands out: the context is released, the device
// stopped (its callback is not running after) and released.
struct AudioContextCloser {
  const AudioDeviceOps* ops = nullptr;
  void operator()(void* context) const noexcept { ops->context_uninit(context); }
};
using AudioContextPtr = std::unique_ptr<void, AudioContextCloser>;

struct PlaybackDeviceCloser {
  const AudioDeviceOps* ops = nullptr;
  void operator()(void* device) const noexcept {
    ops->device_stop(device);
    ops->device_uninit(device);
  }
};
using PlaybackDevicePtr = std::unique_ptr<void, PlaybackDeviceCloser>;

}  // namespace zox
