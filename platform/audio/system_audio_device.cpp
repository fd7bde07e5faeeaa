// The system playback device: whichever sound system answers first.

#include <cstring>
#include <new>

#include "platform/audio/device_backends.h"

namespace zox {

// Rejects a zero channel count, a zero rate or a missing callback, then keeps the config and
// allocates a zeroed buffer of one period (kDevicePeriodFrames frames times the channel count) for
// the backend to fill.
Result<void> DeviceCommon::init_buffer(const DeviceConfig& device_config) {
  if (device_config.channels == 0 || device_config.sample_rate == 0 ||
      device_config.callback == nullptr) {
    return fail(Error::InvalidArgument);
  }
  config = device_config;
  buffer.reset(new (std::nothrow) float[size_t{kDevicePeriodFrames} * config.channels]());
  if (!buffer) return fail(Error::OutOfMemory);
  return {};
}

// The buffer holds one period, so frames must not exceed kDevicePeriodFrames.
void DeviceCommon::fill(uint32_t frames) noexcept {
  config.callback(config.user, buffer.get(), frames, config.channels);
}

Result<void> DeviceCommon::start(std::function<void()> run) {
  // Stop sets this flag and leaves it set, so it is cleared before the new thread starts.
  stop_requested.store(false);
  thread = TRY(Thread::start(std::move(run)));
  return {};
}

void DeviceCommon::stop(const std::function<void()>& wake) noexcept {
  // The flag is set before the optional wake call and the join, so a woken thread already finds it
  // set; join then waits for that thread to return.
  stop_requested.store(true, std::memory_order_release);
  if (wake) wake();
  thread.join();
}

namespace {

struct SystemContext {
  PulseBackend* pulse = nullptr;
  AlsaBackend* alsa = nullptr;
};

struct SystemDevice {
  SystemContext* context = nullptr;
  void* backend_device = nullptr;
  uint32_t channels = 0;
};

Result<void*> system_context_init() {
  auto* context = new (std::nothrow) SystemContext();
  if (context == nullptr) return fail(Error::OutOfMemory);
  // The pulse backend is tried first and alsa only when pulse does not open; the context keeps
  // just the one that opened, with the other left null, and NoDevice means neither opened.
  if (auto pulse = pulse_backend_open()) {
    context->pulse = *pulse;
    return static_cast<void*>(context);
  }
  if (auto alsa = alsa_backend_open()) {
    context->alsa = *alsa;
    return static_cast<void*>(context);
  }
  delete context;
  return fail(Error::NoDevice);
}

void system_context_uninit(void* handle) {
  auto* context = static_cast<SystemContext*>(handle);
  pulse_backend_close(context->pulse);
  alsa_backend_close(context->alsa);
  delete context;
}

Result<void*> system_device_init(void* handle, const DeviceConfig& config) {
  auto* context = static_cast<SystemContext*>(handle);
  auto* device = new (std::nothrow) SystemDevice();
  if (device == nullptr) return fail(Error::OutOfMemory);
  device->context = context;
  device->channels = config.channels;
  // Each device call picks its backend by whether the context holds a pulse backend, the same
  // choice context init made.
  auto opened = context->pulse != nullptr ? pulse_device_init(context->pulse, config)
                                          : alsa_device_init(context->alsa, config);
  // On failure the device record is freed and the backend's own error is passed on.
  if (!opened) {
    delete device;
    return fail(opened.error());
  }
  device->backend_device = *opened;
  return static_cast<void*>(device);
}

Result<void> system_device_start(void* handle) {
  auto* device = static_cast<SystemDevice*>(handle);
  return device->context->pulse != nullptr ? pulse_device_start(device->backend_device)
                                           : alsa_device_start(device->backend_device);
}

void system_device_stop(void* handle) {
  auto* device = static_cast<SystemDevice*>(handle);
  if (device->context->pulse != nullptr) {
    pulse_device_stop(device->backend_device);
  } else {
    alsa_device_stop(device->backend_device);
  }
}

void system_device_uninit(void* handle) {
  auto* device = static_cast<SystemDevice*>(handle);
  if (device->context->pulse != nullptr) {
    pulse_device_uninit(device->backend_device);
  } else {
    alsa_device_uninit(device->backend_device);
  }
  delete device;
}

uint32_t system_device_channels(void* handle) { return static_cast<SystemDevice*>(handle)->channels; }

}  // namespace

// The operation table a player is created with; each entry casts its void handle back to the
// SystemContext or SystemDevice made by the matching init.
const AudioDeviceOps system_audio_device = {
    .context_init = system_context_init,
    .context_uninit = system_context_uninit,
    .device_init = system_device_init,
    .device_start = system_device_start,
    .device_stop = system_device_stop,
    .device_uninit = system_device_uninit,
    .device_channels = system_device_channels,
};

}  // namespace zox
