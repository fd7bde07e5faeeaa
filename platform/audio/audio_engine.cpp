/*
 * Mixes a fixed set of slots of caller-owned Sound objects into one interleaved float buffer. init
 * must succeed first; it allocates a scratch buffer and clears the slots. sound_init registers a
 * sound in the first free slot, and sound_start and sound_stop flip its atomic playing flag.
 * read_pcm_frames zeroes the output, then pulls each playing sound's frames in chunks and adds
 * them in, scaled by the master, sound and group volumes. The slots hold only pointers, so the
 * engine never owns the sounds or groups.
 */
#include "platform/audio/audio_engine.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace zox {

Result<void> AudioEngine::init(EngineConfig config) {
  if (config.channels == 0 || config.sample_rate == 0) return fail(Error::InvalidArgument);
  // One chunk of zeroed frames. read_pcm_frames never asks a source for more than kChunkFrames at
  // once.
  scratch_.reset(new (std::nothrow) float[size_t{kChunkFrames} * config.channels]());
  if (!scratch_) return fail(Error::OutOfMemory);
  config_ = config;
  volume_.store(1.0f, std::memory_order_relaxed);
  sounds_.fill(nullptr);
  return {};
}

void AudioEngine::uninit() noexcept {
  // Later sound_start and sound_stop calls on these sounds then fail with InvalidArgument.
  for (Sound* sound : sounds_) {
    if (sound != nullptr) sound->initialised = false;
  }
  sounds_.fill(nullptr);
  scratch_.reset();
}

Result<void> AudioEngine::set_volume(float volume) noexcept {
  if (!initialised()) return fail(Error::Unavailable);
  if (!std::isfinite(volume) || volume < 0.0f) return fail(Error::InvalidArgument);
  volume_.store(volume, std::memory_order_relaxed);
  return {};
}

Result<void> AudioEngine::group_init(SoundGroup& group, std::string_view name, float volume) noexcept {
  if (!initialised()) return fail(Error::Unavailable);
  if (!std::isfinite(volume) || volume < 0.0f) return fail(Error::InvalidArgument);
  group.name.fill('\0');
  // A longer name is cut to one byte less than the array, and the earlier fill leaves it
  // NUL-terminated.
  std::memcpy(group.name.data(), name.data(), std::min(name.size(), group.name.size() - 1));
  group.volume.store(volume, std::memory_order_relaxed);
  group.initialised = true;
  return {};
}

void AudioEngine::group_uninit(SoundGroup& group) noexcept {
  // Detaching keeps the mixer from reading a group that has gone; those sounds then play without a
  // group volume.
  for (Sound*& sound : sounds_) {
    if (sound != nullptr && sound->group == &group) sound->group = nullptr;
  }
  group.initialised = false;
}

Result<void> AudioEngine::sound_init(Sound& sound, DataSource source, SoundGroup* group) noexcept {
  if (!initialised()) return fail(Error::Unavailable);
  if (source.ops == nullptr || source.ops->read == nullptr || source.ops->get_format == nullptr) {
    return fail(Error::InvalidArgument);
  }
  AudioFormat format = source.ops->get_format(source.context);
  // There is no conversion, so channel count and rate must match the engine exactly.
  if (format.channels != config_.channels || format.sample_rate != config_.sample_rate) {
    return fail(Error::NotSupported);
  }
  auto free_slot = std::find(sounds_.begin(), sounds_.end(), nullptr);
  // Every slot is taken.
  if (free_slot == sounds_.end()) return fail(Error::BufferFull);
  sound.source = source;
  sound.group = group;
  // A new sound stays silent until sound_start.
  sound.playing.store(false);
  sound.at_end.store(false);
  sound.initialised = true;
  *free_slot = &sound;
  return {};
}

void AudioEngine::sound_uninit(Sound& sound) noexcept {
  sound.playing.store(false);
  auto it = std::find(sounds_.begin(), sounds_.end(), &sound);
  // A sound that was never registered only has its flags cleared.
  if (it != sounds_.end()) *it = nullptr;
  sound.initialised = false;
}

Result<void> AudioEngine::sound_start(Sound& sound) noexcept {
  if (!sound.initialised) return fail(Error::InvalidArgument);
  // Clearing at_end lets a finished sound be started again.
  sound.at_end.store(false);
  sound.playing.store(true);
  return {};
}

Result<void> AudioEngine::sound_stop(Sound& sound) noexcept {
  if (!sound.initialised) return fail(Error::InvalidArgument);
  sound.playing.store(false);
  return {};
}

Result<uint64_t> AudioEngine::read_pcm_frames(float* out, uint64_t frames) noexcept {
  if (!initialised()) return fail(Error::Unavailable);
  const uint32_t channels = config_.channels;
  // Sounds are added on top of this, so with nothing playing the output is silence.
  std::memset(out, 0, frames * channels * sizeof(float));
  const float master = volume_.load(std::memory_order_relaxed);
  float* scratch = scratch_.get();
  for (Sound* sound : sounds_) {
    if (sound == nullptr || !sound->playing.load(std::memory_order_acquire)) continue;
    // For example, master 0.5, sound 0.8 and group 0.5 give a gain of 0.2.
    float gain = master * sound->volume.load(std::memory_order_relaxed);
    if (sound->group != nullptr) gain *= sound->group->volume.load(std::memory_order_relaxed);
    uint64_t done = 0;
    while (done < frames) {
      uint64_t want = std::min<uint64_t>(frames - done, kChunkFrames);
      auto got = sound->source.ops->read(sound->source.context, scratch, want);
      // One failing source ends the whole read, leaving the output only partly mixed.
      if (!got) return fail(got.error());
      // Guards against a source reporting more frames than it was asked for.
      uint64_t n = std::min(got->frames, want);
      float* dest = out + done * channels;
      for (uint64_t i = 0; i < n * channels; ++i) dest[i] += scratch[i] * gain;
      done += n;
      // The frames after the end stay as already mixed, and the sound stops itself.
      if (got->at_end) {
        sound->at_end.store(true);
        sound->playing.store(false);
        break;
      }
      if (n == 0) break;  // a source that gives nothing now may give more later
    }
  }
  // Always reports the full request, because unfilled frames were zeroed above.
  return frames;
}

}  // namespace zox
