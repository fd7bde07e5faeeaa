#pragma once
// A player of compressed audio streams. Its owner feeds each stream's bytes
// into a byte queue from its own thread, a decoder thread per stream start
// turns them into float stereo frames in a PCM ring, and the device thread
// pulls those frames through the engine.
//
// Locks: the player mutex guards the slots, generations, engine calls and
// volume; a stream's mutex and condition guard its byte queue and flags. The
// player mutex is always taken before a stream's. The device thread only
// tries the player mutex and plays silence when it is held. The PCM ring is
// lock-free (decoder writes, device reads); the state changes by
// compare-and-swap.
//
// A handle is generation * 256 + (slot + 1); freeing a slot moves its
// generation on, so an old handle never finds the slot's next stream.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "base/result.h"
#include "base/thread.h"
#include "platform/audio/audio_device.h"
#include "platform/audio/audio_engine.h"
#include "platform/audio/spsc_ring.h"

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

// Destroying a stream asks its decoder to stop and joins it; the stream must
// have left the engine first (the player does both).
struct SoundStream {
  SoundStream() = default;
  ~SoundStream();
  SoundStream(const SoundStream&) = delete;
  SoundStream& operator=(const SoundStream&) = delete;

  // Compressed input; guarded by `mutex`.
  SpscRing<uint8_t> queue;
  bool input_complete = false;
  // While active the decoder may take at most kDecoderInputLimit bytes.
  bool limit_active = true;
  uint64_t limit_consumed = 0;
  bool limit_reached = false;

  StreamFormat format = StreamFormat::mp3;
  uint32_t sample_rate = 0;
  SpscRing<float> ring;  // 2 seconds of stereo frames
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
  std::atomic<Error> failure{Error::None};

  std::mutex mutex;
  std::condition_variable wake;

  SoundStreamState load_state() const noexcept {
    return static_cast<SoundStreamState>(state.load(std::memory_order_acquire));
  }
};

// The ordinary state change: refused (false) when the stream is ended,
// failed or stopped.
bool audio_sound_set_state(SoundStream& stream, SoundStreamState next) noexcept;

// Destroying the player stops the device (no callback runs after), stops
// every stream and joins its decoder, then releases the group, the engine
// and the context.
struct SoundPlayer {
  // The player, its engine (2 channels, 48000 Hz, no device of its own: the
  // device callback pulls it) and the group "default".
  [[nodiscard]] static Result<std::unique_ptr<SoundPlayer>> create(const AudioDeviceOps& device) noexcept;

  explicit SoundPlayer(const AudioDeviceOps& device) : device_ops(&device) { generations.fill(1); }
  ~SoundPlayer();
  SoundPlayer(const SoundPlayer&) = delete;
  SoundPlayer& operator=(const SoundPlayer&) = delete;

  // Opens the context (once) and the default playback device, and starts it.
  // The table's error; the device is released again on failure.
  [[nodiscard]] Result<void> start_device() noexcept;

  // Clamps to 0..4 (NaN reads as 0), sets the engine's master volume and
  // stores it. AudioEngineRefused when the engine refuses.
  [[nodiscard]] Result<void> set_volume(float volume) noexcept;

  // A new stream in a free slot with its decoder thread; its handle.
  // InvalidArgument for an unusable rate or without the group; NoSpaceLeft
  // without a usable slot; OutOfMemory, or the thread's error when the
  // decoder cannot start; AudioEngineRefused when the engine refuses the
  // sound.
  [[nodiscard]] Result<uint32_t> create_stream() noexcept;

  // Hands compressed bytes to the stream: as many as its queue has room
  // for, possibly none. InvalidId for a handle not valid now, Unavailable
  // when the stream takes no more input (complete, stopping, at its input
  // limit or in a final state).
  [[nodiscard]] Result<size_t> feed(uint32_t handle, std::span<const uint8_t> bytes) noexcept;
  // Every byte has been handed over. InvalidId, or Unavailable when the
  // stream failed or is stopping.
  [[nodiscard]] Result<void> finish_input(uint32_t handle) noexcept;

  // InvalidId for a handle not valid now.
  [[nodiscard]] Result<SoundStreamState> stream_state(uint32_t handle) noexcept;

  // Starts an ended stream again from its first byte; the owner then feeds
  // it from the start. InvalidId; Unavailable when the stream failed, is
  // stopping or has no decoder; AudioEngineRefused; the thread's error. The
  // stream is marked failed on every failure but InvalidId.
  [[nodiscard]] Result<void> restart_stream(uint32_t handle) noexcept;

  // Stops the sound `handle` names: state stopped, its engine sound
  // released, its slot emptied and its generation moved on (retired after
  // the largest 24-bit value), its decoder stopped and joined. Nothing
  // happens for a handle that is not valid now.
  void stop_sound(uint32_t handle) noexcept;

  // The stream for `handle`, nullptr when the handle is not valid now. The
  // caller holds `mutex`.
  SoundStream* find_stream(uint32_t handle) noexcept;

  std::array<std::unique_ptr<SoundStream>, kSoundSlots> sounds;
  std::array<uint32_t, kSoundSlots> generations{};
  const AudioDeviceOps* device_ops;
  AudioContextPtr context{nullptr, {device_ops}};
  AudioEngine engine;
  SoundGroup group;  // "default", volume 1.0
  PlaybackDevicePtr device{nullptr, {device_ops}};

  uint32_t sample_rate = 48000;
  float volume = 1.0f;
  uint32_t output_channels = 2;

  std::mutex mutex;
  std::atomic<bool> running{false};
};

// The device's data callback; `user` is the SoundPlayer.
void audio_device_callback(void* user, float* out, uint32_t frames, uint32_t channels) noexcept;

}  // namespace zox
