#pragma once
// The two sound-system backends behind the system playback device. Each is
// loaded at run time; neither is linked, so the program starts on a machine
// without them.

#include <atomic>
#include <dlfcn.h>
#include <functional>
#include <new>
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
  Result<void> start(std::function<void()> run);
  // Sets stop_requested; `wake` then gets a blocked device thread going.
  void stop(const std::function<void()>& wake = {}) noexcept;
};

// One symbol of a loaded library into a typed function pointer.
template <typename F>
bool resolve_symbol(void* library, const char* name, F& out) {
  out = reinterpret_cast<F>(dlsym(library, name));
  return out != nullptr;
}

// Loads a client library for good (RTLD_NODELETE: it may leave thread keys
// and fork handlers behind) into a new `Api`, whose `library` member keeps
// the handle; `resolve_all` fills its functions. NoDevice when the library
// or a symbol is missing.
template <typename Api, typename ResolveAll>
Result<Api*> load_backend(const char* soname, ResolveAll resolve_all) {
  void* library = dlopen(soname, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (library == nullptr) return fail(Error::NoDevice);
  auto* api = new (std::nothrow) Api();
  if (api == nullptr) {
    dlclose(library);
    return fail(Error::OutOfMemory);
  }
  api->library = library;
  if (!resolve_all(*api)) {
    close_backend(api);
    return fail(Error::NoDevice);
  }
  return api;
}

template <typename Api>
void close_backend(Api* api) {
  if (api == nullptr) return;
  dlclose(api->library);
  delete api;
}

// A new backend device with its period buffer, or the error.
template <typename Device, typename Api>
Result<Device*> new_device(Api* api, const DeviceConfig& config) {
  auto* device = new (std::nothrow) Device();
  if (device == nullptr) return fail(Error::OutOfMemory);
  device->api = api;
  if (auto ok = device->common.init_buffer(config); !ok) {
    delete device;
    return fail(ok.error());
  }
  return device;
}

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
