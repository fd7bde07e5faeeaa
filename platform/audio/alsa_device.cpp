// ALSA playback through libasound.so.2, loaded with dlopen. ALSA prints its
// own errors to standard error, which would scribble over the installer's
// screens, so the library's error handler is replaced by a silent one before
// anything else is called.

#include <alsa/asoundlib.h>

#include "platform/audio/device_backends.h"

namespace zox {

struct AlsaBackend {
  void* library = nullptr;
#define ZOX_ALSA_FUNCTIONS(X)                                                             \
  X(snd_lib_error_set_handler) X(snd_pcm_open) X(snd_pcm_set_params) X(snd_pcm_writei) \
  X(snd_pcm_recover) X(snd_pcm_drop) X(snd_pcm_close) X(snd_pcm_nonblock)
#define ZOX_DECLARE(name) decltype(&::name) name = nullptr;
  ZOX_ALSA_FUNCTIONS(ZOX_DECLARE)
#undef ZOX_DECLARE
};

namespace {

struct AlsaDevice {
  DeviceCommon common;
  AlsaBackend* api = nullptr;
  snd_pcm_t* pcm = nullptr;
};

void silent_alsa_error(const char*, int, const char*, int, const char*, ...) {}

void run_device(AlsaDevice& device) {
  AlsaBackend& api = *device.api;
  while (!device.common.stop_requested.load(std::memory_order_acquire)) {
    device.common.fill(kDevicePeriodFrames);
    const float* data = device.common.buffer.get();
    snd_pcm_uframes_t left = kDevicePeriodFrames;
    while (left > 0 && !device.common.stop_requested.load(std::memory_order_acquire)) {
      snd_pcm_sframes_t written = api.snd_pcm_writei(device.pcm, data, left);
      if (written < 0) {
        // Underruns and suspends are recoverable; anything else ends playback.
        if (api.snd_pcm_recover(device.pcm, static_cast<int>(written), /* silent= */ 1) < 0) return;
        continue;
      }
      data += static_cast<size_t>(written) * device.common.config.channels;
      left -= static_cast<snd_pcm_uframes_t>(written);
    }
  }
}

bool resolve_all(AlsaBackend& api) {
  bool complete = true;
#define ZOX_RESOLVE(name) complete = resolve_symbol(api.library, #name, api.name) && complete;
  ZOX_ALSA_FUNCTIONS(ZOX_RESOLVE)
#undef ZOX_RESOLVE
  return complete;
}

}  // namespace

Result<AlsaBackend*> alsa_backend_open() {
  AlsaBackend* api = TRY(load_backend<AlsaBackend>("libasound.so.2", resolve_all));
  api->snd_lib_error_set_handler(&silent_alsa_error);
  return api;
}

void alsa_backend_close(AlsaBackend* backend) { close_backend(backend); }

Result<void*> alsa_device_init(AlsaBackend* backend, const DeviceConfig& config) {
  AlsaDevice* device = TRY(new_device<AlsaDevice>(backend, config));
  AlsaBackend& api = *backend;
  // Opened without blocking: a card held by another program must not hold
  // up the installer's start. Writes then block as usual.
  if (api.snd_pcm_open(&device->pcm, "default", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0) {
    delete device;
    return fail(Error::NoDevice);
  }
  if (api.snd_pcm_nonblock(device->pcm, 0) < 0) {
    api.snd_pcm_close(device->pcm);
    delete device;
    return fail(Error::NoDevice);
  }
  // 100 ms of latency, resampled by ALSA when the card cannot do the rate.
  if (api.snd_pcm_set_params(device->pcm, SND_PCM_FORMAT_FLOAT_LE, SND_PCM_ACCESS_RW_INTERLEAVED,
                             config.channels, config.sample_rate, /* soft_resample= */ 1,
                             /* latency_us= */ 100000) < 0) {
    api.snd_pcm_close(device->pcm);
    delete device;
    return fail(Error::NoDevice);
  }
  return static_cast<void*>(device);
}

Result<void> alsa_device_start(void* handle) {
  auto* device = static_cast<AlsaDevice*>(handle);
  return device->common.start([device] { run_device(*device); });
}

void alsa_device_stop(void* handle) { static_cast<AlsaDevice*>(handle)->common.stop(); }

void alsa_device_uninit(void* handle) {
  auto* device = static_cast<AlsaDevice*>(handle);
  alsa_device_stop(device);
  device->api->snd_pcm_drop(device->pcm);
  device->api->snd_pcm_close(device->pcm);
  delete device;
}

}  // namespace zox
