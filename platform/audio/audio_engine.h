#pragma once
// A small mixing engine: sounds read frames from data sources, play through
// sound groups, and the engine mixes them under a master volume into
// whatever buffer the caller pulls. It has no device of its own; the owner
// calls read_pcm_frames from its device callback.
//
// Thread rules: reading frames, adding and removing sounds and groups are
// serialised by the owner (the engine takes no lock, so the device thread
// never waits); starting, stopping and volumes are atomics.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/result.h"

namespace zox {

struct AudioFormat {
  uint32_t channels = 2;
  uint32_t sample_rate = 48000;
};

struct DataSourceRead {
  uint64_t frames = 0;   // frames written to the output
  bool at_end = false;   // the source has nothing more to give
};

// A custom source of interleaved 32-bit float frames.
struct DataSourceOps {
  Result<DataSourceRead> (*read)(void* context, float* out, uint64_t frames);
  AudioFormat (*get_format)(void* context);
};

struct DataSource {
  void* context = nullptr;
  const DataSourceOps* ops = nullptr;
};

struct SoundGroup {
  std::array<char, 32> name{};
  std::atomic<float> volume{1.0f};
  bool initialised = false;
};

struct Sound {
  DataSource source;
  SoundGroup* group = nullptr;
  std::atomic<float> volume{1.0f};
  std::atomic<bool> playing{false};
  std::atomic<bool> at_end{false};
  bool initialised = false;
};

struct EngineConfig {
  uint32_t channels = 2;
  uint32_t sample_rate = 48000;
};

class AudioEngine {
 public:
  static constexpr uint32_t kMaxSounds = 64;
  static constexpr uint32_t kChunkFrames = 1024;

  AudioEngine() = default;
  AudioEngine(const AudioEngine&) = delete;
  AudioEngine& operator=(const AudioEngine&) = delete;

  // InvalidArgument for 0 channels or rate, OutOfMemory for the mix buffer.
  [[nodiscard]] Result<void> init(EngineConfig config);
  void uninit() noexcept;
  bool initialised() const noexcept { return scratch_ != nullptr; }

  uint32_t sample_rate() const noexcept { return config_.sample_rate; }
  uint32_t channels() const noexcept { return config_.channels; }

  // InvalidArgument for a negative or non-finite volume.
  [[nodiscard]] Result<void> set_volume(float volume) noexcept;
  float volume() const noexcept { return volume_.load(std::memory_order_relaxed); }

  // Names longer than 31 bytes are cut.
  [[nodiscard]] Result<void> group_init(SoundGroup& group, std::string_view name, float volume) noexcept;
  void group_uninit(SoundGroup& group) noexcept;

  // The source must deliver the engine's channel count and rate (the engine
  // does not convert). NotSupported otherwise; BufferFull beyond kMaxSounds.
  [[nodiscard]] Result<void> sound_init(Sound& sound, DataSource source, SoundGroup* group) noexcept;
  void sound_uninit(Sound& sound) noexcept;
  [[nodiscard]] Result<void> sound_start(Sound& sound) noexcept;
  [[nodiscard]] Result<void> sound_stop(Sound& sound) noexcept;

  // Mixes every playing sound into `out` (`frames` frames of the engine's
  // channels), scaled by the sound's, its group's and the master volume.
  // Always fills the whole buffer; a sound whose source ends stops. Never
  // allocates and never blocks.
  [[nodiscard]] Result<uint64_t> read_pcm_frames(float* out, uint64_t frames) noexcept;

 private:
  EngineConfig config_;
  std::atomic<float> volume_{1.0f};
  std::unique_ptr<float[]> scratch_;
  std::array<Sound*, kMaxSounds> sounds_{};
};

}  // namespace zox
