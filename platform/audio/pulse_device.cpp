// PulseAudio playback through the asynchronous client API of libpulse.so.0,
// loaded with dlopen. The device runs its own main loop on the device thread:
// it writes one period whenever the server has room and otherwise sleeps in
// the loop until the server asks for more or stop wakes it.

#include <pulse/pulseaudio.h>

#include <algorithm>

#include "base/clock.h"
#include "platform/audio/device_backends.h"

namespace zox {

struct PulseBackend {
  void* library = nullptr;
#define ZOX_PULSE_FUNCTIONS(X)                                                          \
  X(pa_mainloop_new) X(pa_mainloop_free) X(pa_mainloop_get_api) X(pa_mainloop_iterate) \
  X(pa_mainloop_prepare) X(pa_mainloop_poll) X(pa_mainloop_dispatch)                    \
  X(pa_mainloop_wakeup) X(pa_context_new) X(pa_context_connect)                         \
  X(pa_context_get_state) X(pa_context_disconnect) X(pa_context_unref) X(pa_stream_new) \
  X(pa_stream_connect_playback) X(pa_stream_get_state) X(pa_stream_writable_size)       \
  X(pa_stream_write) X(pa_stream_disconnect) X(pa_stream_unref)
#define ZOX_DECLARE(name) decltype(&::name) name = nullptr;
  ZOX_PULSE_FUNCTIONS(ZOX_DECLARE)
#undef ZOX_DECLARE
};

namespace {

// How long set-up waits for the server: long enough for a busy server,
// short enough that a hung one does not hold up the installer's start.
constexpr uint64_t kConnectTimeoutMs = 3000;

struct PulseDevice {
  DeviceCommon common;
  PulseBackend* api = nullptr;
  pa_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  pa_stream* stream = nullptr;
};

// Runs the loop until `ready` says yes (true) or no (false), or time is up.
template <typename Ready>
bool wait_until(PulseBackend& api, pa_mainloop* loop, Ready ready) {
  uint64_t deadline = monotonic_ms() + kConnectTimeoutMs;
  while (monotonic_ms() < deadline) {
    int answer = ready();
    if (answer != 0) return answer > 0;
    if (api.pa_mainloop_prepare(loop, 10000) < 0 || api.pa_mainloop_poll(loop) < 0 ||
        api.pa_mainloop_dispatch(loop) < 0) {
      return false;
    }
  }
  return false;
}

// A connected context on a fresh main loop, or nothing.
bool connect(PulseBackend& api, pa_mainloop** loop_out, pa_context** context_out) {
  pa_mainloop* loop = api.pa_mainloop_new();
  if (loop == nullptr) return false;
  pa_context* context = api.pa_context_new(api.pa_mainloop_get_api(loop), "zox-installer");
  // No autospawn: the installer must not start a sound server of its own.
  bool ok = context != nullptr &&
            api.pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0 &&
            wait_until(api, loop, [&] {
              pa_context_state_t state = api.pa_context_get_state(context);
              if (state == PA_CONTEXT_READY) return 1;
              return PA_CONTEXT_IS_GOOD(state) ? 0 : -1;
            });
  if (!ok) {
    if (context != nullptr) {
      api.pa_context_disconnect(context);
      api.pa_context_unref(context);
    }
    api.pa_mainloop_free(loop);
    return false;
  }
  *loop_out = loop;
  *context_out = context;
  return true;
}

void disconnect(PulseDevice& device) {
  PulseBackend& api = *device.api;
  if (device.stream != nullptr) {
    api.pa_stream_disconnect(device.stream);
    api.pa_stream_unref(device.stream);
  }
  if (device.context != nullptr) {
    api.pa_context_disconnect(device.context);
    api.pa_context_unref(device.context);
  }
  if (device.loop != nullptr) api.pa_mainloop_free(device.loop);
  device.stream = nullptr;
  device.context = nullptr;
  device.loop = nullptr;
}

void run_device(PulseDevice& device) {
  PulseBackend& api = *device.api;
  const size_t frame_bytes = sizeof(float) * device.common.config.channels;
  while (!device.common.stop_requested.load(std::memory_order_acquire)) {
    if (api.pa_stream_get_state(device.stream) != PA_STREAM_READY) return;
    size_t writable = api.pa_stream_writable_size(device.stream);
    if (writable == static_cast<size_t>(-1)) return;
    uint32_t frames = static_cast<uint32_t>(std::min<size_t>(writable / frame_bytes, kDevicePeriodFrames));
    if (frames == 0) {
      if (api.pa_mainloop_iterate(device.loop, 1, nullptr) < 0) return;
      continue;
    }
    device.common.fill(frames);
    if (api.pa_stream_write(device.stream, device.common.buffer.get(), frames * frame_bytes, nullptr, 0,
                            PA_SEEK_RELATIVE) < 0) {
      return;
    }
    // Let the loop send the data and take the server's replies.
    if (api.pa_mainloop_iterate(device.loop, 0, nullptr) < 0) return;
  }
}

bool resolve_all(PulseBackend& api) {
  bool complete = true;
#define ZOX_RESOLVE(name) complete = resolve_symbol(api.library, #name, api.name) && complete;
  ZOX_PULSE_FUNCTIONS(ZOX_RESOLVE)
#undef ZOX_RESOLVE
  return complete;
}

}  // namespace

Result<PulseBackend*> pulse_backend_open() {
  PulseBackend* api = TRY(load_backend<PulseBackend>("libpulse.so.0", resolve_all));
  // Probe the server now, so a machine without one falls back to ALSA.
  pa_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  if (!connect(*api, &loop, &context)) {
    pulse_backend_close(api);
    return fail(Error::NoDevice);
  }
  api->pa_context_disconnect(context);
  api->pa_context_unref(context);
  api->pa_mainloop_free(loop);
  return api;
}

void pulse_backend_close(PulseBackend* backend) { close_backend(backend); }

Result<void*> pulse_device_init(PulseBackend* backend, const DeviceConfig& config) {
  PulseDevice* device = TRY(new_device<PulseDevice>(backend, config));
  PulseBackend& api = *backend;
  if (!connect(api, &device->loop, &device->context)) {
    delete device;
    return fail(Error::NoDevice);
  }
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, config.sample_rate, static_cast<uint8_t>(config.channels)};
  device->stream = api.pa_stream_new(device->context, "soundtrack", &spec, nullptr);
  // About 100 ms in the server: mute and volume are heard soon, and a busy
  // machine does not starve the stream.
  uint32_t frame_bytes = sizeof(float) * config.channels;
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = config.sample_rate / 10 * frame_bytes;
  attr.prebuf = static_cast<uint32_t>(-1);
  attr.minreq = kDevicePeriodFrames * frame_bytes;
  attr.fragsize = static_cast<uint32_t>(-1);
  bool ok = device->stream != nullptr &&
            api.pa_stream_connect_playback(device->stream, nullptr, &attr, PA_STREAM_ADJUST_LATENCY,
                                           nullptr, nullptr) >= 0 &&
            wait_until(api, device->loop, [&] {
              pa_stream_state_t state = api.pa_stream_get_state(device->stream);
              if (state == PA_STREAM_READY) return 1;
              return PA_STREAM_IS_GOOD(state) ? 0 : -1;
            });
  if (!ok) {
    disconnect(*device);
    delete device;
    return fail(Error::NoDevice);
  }
  return static_cast<void*>(device);
}

Result<void> pulse_device_start(void* handle) {
  auto* device = static_cast<PulseDevice*>(handle);
  return device->common.start([device] { run_device(*device); });
}

void pulse_device_stop(void* handle) {
  auto* device = static_cast<PulseDevice*>(handle);
  device->common.stop([device] { device->api->pa_mainloop_wakeup(device->loop); });
}

void pulse_device_uninit(void* handle) {
  auto* device = static_cast<PulseDevice*>(handle);
  pulse_device_stop(device);
  disconnect(*device);
  delete device;
}

}  // namespace zox
