#pragma once
// The soundtrack player behind AudioControl. The main thread feeds the
// compressed soundtrack into a stream's byte queue, a decoder thread per
// stream start turns it into float stereo frames in a PCM ring, and the
// device thread pulls those frames through the engine.
//
// Locks: the player mutex guards the slots, generations, engine calls and
// volume; a stream's mutex and condition guard its byte queue and flags. The
// player mutex is always taken before a stream's. The device thread only
// tries the player mutex and plays silence when it is held. The PCM ring is
// lock-free (decoder writes, device reads); the state changes by
// compare-and-swap.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/thread.h"
#include "installer/ui/audio_control.h"
#include "platform/audio/audio_device.h"
#include "platform/audio/audio_engine.h"
#include "platform/audio/pcm_ring.h"

namespace zox {

inline constexpr uint32_t kSoundSlots = 32;
inline constexpr uint32_t kLargestGeneration = 0xFFFFFF;
inline constexpr size_t kByteQueueSize = 262144;
inline constexpr uint64_t kDecoderInputLimit = 1048576;
inline constexpr size_t kDecoderReadMaxBytes = 2048;
inline constexpr size_t kDecoderSeekChunkBytes = 4096;
inline constexpr uint32_t kDecodeChunkFrames = 2048;
inline constexpr uint32_t kLargestSampleRate = 134217727;  // exclusive
inline constexpr size_t kDecoderStackSize = 16u << 20;
inline constexpr uint32_t kMixChunkFrames = 1024;

enum class SoundStreamState : uint32_t {
  idle = 0,
  buffering = 1,
  playing = 2,
  ended = 3,
  failed = 4,
  stopped = 5,
  restarting = 6,
};

enum class StreamFormat : uint8_t { mp3, flac };

struct SoundStream {
  // Byte queue of compressed input; guarded by `mutex`.
  std::unique_ptr<uint8_t[]> queue;
  size_t read_pos = 0;
  size_t write_pos = 0;
  size_t queued = 0;
  bool input_complete = false;
  // While active the decoder may take at most kDecoderInputLimit bytes.
  bool limit_active = true;
  uint64_t limit_consumed = 0;
  bool limit_reached = false;

  StreamFormat format = StreamFormat::mp3;
  uint32_t sample_rate = 0;
  PcmRing ring;  // 2 seconds of stereo frames
  uint32_t start_threshold = 0;
  uint32_t resume_threshold = 0;
  std::atomic<bool> started_once{false};
  std::atomic<bool> decoded_to_end{false};
  std::atomic<uint32_t> state{static_cast<uint32_t>(SoundStreamState::idle)};
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> restarting{false};

  Thread decoder_thread;
  std::atomic<bool> decoder_running{false};

  DataSource source;
  Sound engine_sound;

  std::atomic<uint64_t> bytes_fed{0};
  std::atomic<uint64_t> frames_decoded{0};
  std::atomic<uint64_t> frames_played{0};
  std::atomic<uint64_t> underruns{0};
  std::atomic<uint32_t> decoder_starts{0};
  std::atomic<int32_t> failure_status{0};

  std::mutex mutex;
  std::condition_variable wake;

  SoundStreamState load_state() const noexcept {
    return static_cast<SoundStreamState>(state.load(std::memory_order_acquire));
  }
};

struct SoundPlayer {
  std::array<SoundStream*, kSoundSlots> sounds{};
  std::array<uint32_t, kSoundSlots> generations{};
  SoundGroup group;  // "default", volume 1.0
  bool group_exists = false;

  const AudioDeviceOps* device_ops = nullptr;
  void* context = nullptr;
  void* device = nullptr;
  AudioEngine engine;

  uint32_t sample_rate = 48000;
  float volume = 1.0f;
  uint32_t output_channels = 2;

  std::mutex mutex;
  std::atomic<bool> running{false};
  bool engine_initialised = false;
  bool device_initialised = false;
  bool context_initialised = false;
};

// Set-up step 1: the player, its engine (2 channels, 48000 Hz, no device of
// its own) and the group "default". nullptr on failure, nothing left over.
SoundPlayer* audio_create_player(const AudioDeviceOps& device) noexcept;

// Set-up step 2: context (once), default playback device, running, start.
// 0, or the negated error code of the failure (the device is undone).
int32_t audio_start_device(SoundPlayer& player) noexcept;

// Set-up step 4: a new stream in a free slot with its decoder thread. 0 and
// the handle, or -1 (bad rate, no group), -2 (no slot, no memory, no
// thread), -5 (the engine refused the sound).
int32_t audio_create_stream(SoundPlayer& player, uint32_t* handle) noexcept;

// The stream for `handle`, nullptr when the handle is not valid now. The
// caller holds the player mutex.
SoundStream* audio_find_stream(SoundPlayer& player, uint32_t handle) noexcept;

// Hands soundtrack bytes to the current stream, at most a queue's worth per
// call. False when the stream is missing or refuses input.
bool audio_feed_stream_bytes(AudioControl& control) noexcept;

// Starts an ended stream again from byte 0. 0 or the status of the failure
// (-1, -2, -5); the caller logs and marks audio unavailable.
int32_t audio_restart_stream(AudioControl& control) noexcept;

// The ordinary state change: refused (false) when the stream is ended,
// failed or stopped.
bool audio_sound_set_state(SoundStream& stream, SoundStreamState next) noexcept;

// Stops the sound `handle` names: state stopped, its engine sound released,
// its slot emptied and the slot's generation moved on (retired after the
// largest 24-bit value), its decoder asked to stop and joined, the stream
// freed. Nothing happens for a handle that is not valid now.
void audio_stop_sound(SoundPlayer& player, uint32_t handle) noexcept;

// Stops the current sound, the device and every other sound, releases the
// engine and the context and frees the player. The control's player and
// handle become empty.
void audio_shutdown_player(AudioControl& control) noexcept;

// The device's data callback; `user` is the SoundPlayer.
void audio_device_callback(void* user, float* out, uint32_t frames, uint32_t channels) noexcept;

}  // namespace zox
