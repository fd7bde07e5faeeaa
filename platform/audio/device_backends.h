#pragma once
// The two sound-system backends behind the system playback device. Each is
// loaded at run time; neither is linked, so the program starts on a machine
// without them.

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/result.h"
#include "base/thread.h"
#include "platform/audio/audio_device.h"

namespace zox {

// Frames per callback: 10 ms at 48 kHz, the usual default period.
inline constexpr uint32_t kDevicePeriodFrames = 480;

// What every backend's device shares: the callback, the period buffer it
// fills (allocated once, so the thread never allocates) and the thread.
struct DeviceCommon {
  DeviceConfig config;
  std::unique_ptr<float[]> buffer;  // kDevicePeriodFrames * channels
  std::atomic<bool> stop_requested{false};
  Thread thread;

  Result<void> init_buffer(const DeviceConfig& device_config);
  // Asks the callback for `frames` frames (at most one period) into buffer.
  void fill(uint32_t frames) noexcept;
};

struct PulseBackend;
struct AlsaBackend;

// Each returns NoDevice when its library is missing or its server refuses.
Result<PulseBackend*> pulse_backend_open();
void pulse_backend_close(PulseBackend* backend);
Result<void*> pulse_device_init(PulseBackend* backend, const DeviceConfig& config);
Result<void> pulse_device_start(void* device);
void pulse_device_stop(void* device);
void pulse_device_uninit(void* device);

Result<AlsaBackend*> alsa_backend_open();
void alsa_backend_close(AlsaBackend* backend);
Result<void*> alsa_device_init(AlsaBackend* backend, const DeviceConfig& config);
Result<void> alsa_device_start(void* device);
void alsa_device_stop(void* device);
void alsa_device_uninit(void* device);

}  // namespace zox
