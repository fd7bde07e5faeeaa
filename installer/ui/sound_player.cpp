/*
 * Streams MP3 soundtrack bytes to the audio device through three threads. The caller's thread
 * copies bytes into each stream's byte queue (audio_feed_stream_bytes), and a per-stream decoder
 * thread pulls them through stream_decoder_read and writes stereo float PCM into the stream's
 * ring. The device callback pulls the engine mix, and the engine reads each ring through
 * stream_source_read. Streams sit in fixed slots addressed by handles that pack a generation with
 * the slot index; the player mutex guards the slots, and each stream's mutex and condition guard
 * its byte queue and wake its decoder. State moves idle, buffering, playing and back to buffering
 * on underrun; ended, failed and stopped are the states audio_sound_set_state will not leave. The
 * expected order is audio_create_player, audio_start_device, audio_create_stream, then repeated
 * feeding, with audio_shutdown_player tearing everything down.
 */
#include "installer/ui/sound_player.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "platform/audio/mp3_decoder.h"

namespace zox {
namespace {

// Every layer here interleaves two channels; only audio_device_callback converts to the device's
// own channel count.
constexpr uint32_t kOutputChannels = 2;

// The low byte of a handle holds slot + 1, so handle 773 (3 * 256 + 5) maps to slot 4; callers
// validate the handle first.
uint32_t slot_of(uint32_t handle) noexcept { return (handle & 0xFF) - 1; }

// Generations start at 1 and become the handle's upper bits; audio_create_stream never picks a
// slot whose generation is 0.
uint32_t next_generation(uint32_t generation) noexcept {
  // A slot whose counter ran out is retired (0) rather than reused, so an old
  // handle can never match it again.
  return generation >= kLargestGeneration ? 0 : generation + 1;
}

// These are the states audio_sound_set_state refuses to leave; stream_source_read reports the end
// of the sound for each of them.
bool is_final(SoundStreamState state) noexcept {
  return state == SoundStreamState::ended || state == SoundStreamState::failed ||
         state == SoundStreamState::stopped;
}

// Moves only if the state still equals `from`, so a concurrent move to stopped, failed or
// restarting wins; returns whether the swap happened.
bool compare_and_set(SoundStream& stream, SoundStreamState from, SoundStreamState to) noexcept {
  auto expected = static_cast<uint32_t>(from);
  return stream.state.compare_exchange_strong(expected, static_cast<uint32_t>(to),
                                              std::memory_order_acq_rel);
}

// The status is stored before the state, so a thread that sees failed also sees the status; if the
// stream is already final, only the status changes.
void mark_failed(SoundStream& stream, int32_t status) noexcept {
  stream.failure_status.store(status);
  audio_sound_set_state(stream, SoundStreamState::failed);
}

// ---- the decoder's input: the byte queue --------------------------------

Result<size_t> stream_decoder_read(void* context, void* buffer, size_t size) {
  // Runs on the decoder thread as the Mp3Decoder's input; context is the SoundStream handed over
  // in run_decoder.
  auto& stream = *static_cast<SoundStream*>(context);
  size = std::min(size, kDecoderReadMaxBytes);
  std::unique_lock lock(stream.mutex);
  stream.wake.wait(lock, [&] {
    // limit_active is set by audio_restart_stream and cleared once run_decoder has opened the
    // decoder, so only reads made while reopening count toward kDecoderInputLimit. Checking it
    // inside the predicate re-evaluates it under the lock on every wake.
    if (stream.limit_active && stream.limit_consumed >= kDecoderInputLimit) stream.limit_reached = true;
    return stream.queued > 0 || stream.input_complete || stream.stop_requested.load() ||
           stream.restarting.load() || stream.limit_reached;
  });
  // Returning an error unwinds the decoder, so a blocked open or decode ends promptly on stop or
  // restart.
  if (stream.stop_requested.load() || stream.restarting.load()) return fail(Error::Canceled);
  size_t n = std::min(size, stream.queued);
  if (stream.limit_active) n = std::min<uint64_t>(n, kDecoderInputLimit - stream.limit_consumed);
  // n is zero when the queue is empty after input_complete (end of input), when the limit is used
  // up, or when size is 0.
  if (n == 0) {
    if (stream.limit_reached) return fail(Error::Canceled);
    return size_t{0};  // complete input, all of it taken
  }
  auto* out = static_cast<uint8_t*>(buffer);
  // Wrapping copy: if read_pos is 10 bytes from the end and n is 25, 10 bytes come from the tail
  // and 15 from the start.
  size_t first = std::min(n, kByteQueueSize - stream.read_pos);
  std::memcpy(out, stream.queue.get() + stream.read_pos, first);
  std::memcpy(out + first, stream.queue.get(), n - first);
  stream.read_pos = (stream.read_pos + n) % kByteQueueSize;
  stream.queued -= n;
  if (stream.limit_active) stream.limit_consumed += n;
  return n;
}

Result<void> stream_decoder_seek(void* context, int64_t offset, SeekOrigin origin) {
  // The queue only goes forward: skip by reading and dropping.
  if (origin != SeekOrigin::current || offset < 0) return fail(Error::NotSupported);
  // Skipped bytes pass through this stack buffer in chunks, which keeps the limit and cancellation
  // checks of stream_decoder_read in force.
  uint8_t discard[kDecoderSeekChunkBytes];
  auto left = static_cast<uint64_t>(offset);
  while (left > 0) {
    size_t got = TRY(stream_decoder_read(context, discard, std::min<uint64_t>(left, sizeof discard)));
    // Zero bytes means the input ended before the offset was reached.
    if (got == 0) return fail(Error::UnexpectedEndOfFile);
    left -= got;
  }
  return {};
}

// ---- the engine's input: the PCM ring (device thread) --------------------

Result<DataSourceRead> stream_source_read(void* context, float* out, uint64_t frames) {
  // Called by the engine on the device thread; any frames it does not fill stay silent because of
  // the zeroing below.
  auto& stream = *static_cast<SoundStream*>(context);
  std::memset(out, 0, frames * kOutputChannels * sizeof(float));
  // Silence and partly filled periods still count as whole periods, so the
  // engine keeps the sound playing.
  const DataSourceRead whole{frames, false};
  switch (stream.load_state()) {
    case SoundStreamState::ended:
    case SoundStreamState::failed:
    case SoundStreamState::stopped:
      // Zero frames with the end flag tells the engine this sound has nothing more to give.
      return DataSourceRead{0, true};
    case SoundStreamState::idle:
      return whole;
    case SoundStreamState::restarting:
      // A restart before the first playback gives silence; after playback has begun, the frames
      // already in the ring keep playing.
      if (!stream.started_once.load()) return whole;
      break;  // what is still in the ring plays out
    case SoundStreamState::buffering: {
      uint32_t available = stream.ring.available_read();
      // Both thresholds are set to the sample rate in audio_create_stream, so at 48000 Hz playback
      // waits for 48000 frames (one second of a two-second ring) unless decoding has already
      // finished.
      uint32_t threshold = stream.started_once.load() ? stream.resume_threshold : stream.start_threshold;
      bool finished = stream.decoded_to_end.load(std::memory_order_acquire);
      if (finished && available == 0) {
        compare_and_set(stream, SoundStreamState::buffering, SoundStreamState::ended);
        return DataSourceRead{0, true};
      }
      if (available < threshold && !finished) return whole;
      // The swap can lose to a concurrent stop or restart; started_once is set either way, so
      // later waits use resume_threshold.
      compare_and_set(stream, SoundStreamState::buffering, SoundStreamState::playing);
      stream.started_once.store(true);
      break;
    }
    case SoundStreamState::playing:
      break;
  }
  // The ring counts frames in 32 bits, so very large requests are clamped and the rest stays
  // silent.
  uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(frames, UINT32_MAX));
  uint32_t copied = stream.ring.read(out, want);
  stream.frames_played.fetch_add(copied, std::memory_order_relaxed);
  // A restart that began during this read leaves the state alone; the restart path owns it.
  if (stream.load_state() == SoundStreamState::restarting) return whole;
  bool finished = stream.decoded_to_end.load(std::memory_order_acquire);
  // Playback ends only when the decoder has finished and the ring is drained. If frames were
  // copied this period they play, and the next call sees ended.
  if (finished && stream.ring.available_read() == 0) {
    compare_and_set(stream, SoundStreamState::playing, SoundStreamState::ended);
    if (copied == 0) return DataSourceRead{0, true};
  } else if (copied < want) {
    // An underrun falls back to buffering and waits for resume_threshold; it is counted only when
    // this thread made the move.
    if (compare_and_set(stream, SoundStreamState::playing, SoundStreamState::buffering)) {
      stream.underruns.fetch_add(1, std::memory_order_relaxed);
    }
  }
  return whole;  // the part not copied stays silent
}

AudioFormat stream_source_format(void* context) {
  // Matches the layout the decoder was opened with in run_decoder.
  return {kOutputChannels, static_cast<SoundStream*>(context)->sample_rate};
}

constexpr DataSourceOps kStreamSourceOps = {
    .read = stream_source_read,
    .get_format = stream_source_format,
};

// ---- the decoder thread ---------------------------------------------------

bool stop_or_restart(const SoundStream& stream) noexcept {
  return stream.stop_requested.load(std::memory_order_acquire) ||
         stream.restarting.load(std::memory_order_acquire);
}

// Opening the decoder already reads header bytes through stream_decoder_read, so it can block
// until bytes are fed. A failure caused by stop or restart is not recorded; any other failure
// marks the stream with status -3.
void run_decoder(SoundStream& stream) {
  auto decoder = Mp3Decoder::open({kOutputChannels, stream.sample_rate},
                                  {&stream, stream_decoder_read, stream_decoder_seek});
  if (!decoder) {
    if (!stop_or_restart(stream)) mark_failed(stream, -3);
    return;
  }
  {
    // Clearing the limit and moving the state happen under the stream mutex, so they cannot
    // interleave with a restart resetting the same fields.
    std::lock_guard lock(stream.mutex);
    stream.limit_active = false;
    if (stop_or_restart(stream)) return;
    // A first start leaves idle; a start after audio_restart_stream leaves restarting.
    if (!compare_and_set(stream, SoundStreamState::idle, SoundStreamState::buffering)) {
      compare_and_set(stream, SoundStreamState::restarting, SoundStreamState::buffering);
    }
    // The counter skips 0 when it wraps.
    uint32_t starts = stream.decoder_starts.load() + 1;
    stream.decoder_starts.store(starts == 0 ? 1 : starts);
  }
  bool failed = false;
  while (!stop_or_restart(stream)) {
    uint32_t room = stream.ring.available_write();
    // The device thread never signals free room, so a full ring is polled every millisecond.
    if (room == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    std::span<float> region = stream.ring.acquire_write(std::min(room, kDecodeChunkFrames));
    // The region spans samples, so its frame count is its size divided by two.
    auto decoded = (*decoder)->read_pcm_frames(region.data(), region.size() / kOutputChannels);
    if (!decoded) {
      failed = true;
      break;
    }
    // Zero frames counts as the end only once all input has been fed; otherwise the stream is
    // marked failed.
    if (*decoded == 0) {
      std::lock_guard lock(stream.mutex);
      if (stop_or_restart(stream)) break;
      if (stream.input_complete) {
        stream.decoded_to_end.store(true, std::memory_order_release);
      } else {
        failed = true;
      }
      break;
    }
    stream.ring.commit_write(static_cast<uint32_t>(*decoded));
    stream.frames_decoded.fetch_add(*decoded, std::memory_order_relaxed);
  }
  if (failed && !stop_or_restart(stream)) mark_failed(stream, -3);
}

Result<void> start_decoder(SoundStream& stream) {
  // The thread holds a reference to the stream, so the stream must be joined (finish_stream or
  // audio_restart_stream) before it is freed.
  stream.decoder_thread = TRY(Thread::start([&stream] {
    stream.decoder_running.store(true);
    run_decoder(stream);
    stream.decoder_running.store(false);
  }, ThreadOptions{.stack_size = kDecoderStackSize, .guard_size = 4096}));
  return {};
}

void request_stop(SoundStream& stream) noexcept {
  {
    // Setting the flag under the mutex means a decoder between its predicate check and its wait
    // cannot miss the notify.
    std::lock_guard lock(stream.mutex);
    stream.stop_requested.store(true);
  }
  stream.wake.notify_all();
}

// Empties the slot that holds `stream` and retires its handle; under the
// player mutex.
void release_slot(SoundPlayer& player, uint32_t slot) noexcept {
  SoundStream* stream = player.sounds[slot];
  // Stored unconditionally, so even failed or ended becomes stopped; stream_source_read then
  // returns the end flag at once.
  stream->state.store(static_cast<uint32_t>(SoundStreamState::stopped));
  (void)player.engine.sound_stop(stream->engine_sound);
  player.engine.sound_uninit(stream->engine_sound);
  player.sounds[slot] = nullptr;
  // Advancing the generation makes every handle issued for this slot stop resolving. The stream
  // itself is not freed here.
  player.generations[slot] = next_generation(player.generations[slot]);
}

// Outside every lock: the decoder may be waiting on the stream's condition.
void finish_stream(SoundStream* stream) noexcept {
  // Stop, join, delete: deleting before the join would free memory the decoder thread still uses.
  request_stop(*stream);
  stream->decoder_thread.join();
  delete stream;
}

}  // namespace

bool audio_sound_set_state(SoundStream& stream, SoundStreamState next) noexcept {
  // A weak swap may fail spuriously; each retry reloads current and checks finality again, and
  // false means the stream was already final.
  uint32_t current = stream.state.load(std::memory_order_acquire);
  do {
    if (is_final(static_cast<SoundStreamState>(current))) return false;
  } while (!stream.state.compare_exchange_weak(current, static_cast<uint32_t>(next),
                                               std::memory_order_acq_rel));
  return true;
}

SoundPlayer* audio_create_player(const AudioDeviceOps& device) noexcept {
  auto* player = new (std::nothrow) SoundPlayer();
  if (player == nullptr) return nullptr;
  // Generation 0 means retired, so every slot starts usable.
  player->generations.fill(1);
  player->device_ops = &device;
  // The engine may settle on another rate; the stored rate is read back from it. Each failure
  // below undoes the earlier steps and returns null.
  if (!player->engine.init({.channels = kOutputChannels, .sample_rate = 48000})) {
    delete player;
    return nullptr;
  }
  player->engine_initialised = true;
  player->sample_rate = player->engine.sample_rate();
  if (!player->engine.group_init(player->group, "default", 1.0f)) {
    player->engine.uninit();
    delete player;
    return nullptr;
  }
  player->group_exists = true;
  return player;
}

int32_t audio_start_device(SoundPlayer& player) noexcept {
  const AudioDeviceOps& ops = *player.device_ops;
  // Errors are returned as negative error codes; 0 means started.
  auto status = [](Error error) { return -static_cast<int32_t>(error_code(error)); };
  // The context is kept across calls, so a second call after a failed device start reuses it.
  if (!player.context_initialised) {
    auto context = ops.context_init();
    if (!context) return status(context.error());
    player.context = *context;
    player.context_initialised = true;
  }
  DeviceConfig config{.channels = kOutputChannels, .sample_rate = player.sample_rate,
                      .callback = audio_device_callback, .user = &player};
  auto device = ops.device_init(player.context, config);
  if (!device) return status(device.error());
  player.device = *device;
  player.device_initialised = true;
  player.output_channels = ops.device_channels(player.device);
  // running is raised before device_start so the first callback already mixes, and lowered again
  // if starting fails.
  player.running.store(true);
  if (auto started = ops.device_start(player.device); !started) {
    player.running.store(false);
    ops.device_uninit(player.device);
    player.device = nullptr;
    player.device_initialised = false;
    return status(started.error());
  }
  return 0;
}

// Returns 0 with *handle set, -1 for an unusable rate or missing group, -2 when no slot, memory or
// decoder thread is available, and -5 when the engine refuses the sound.
int32_t audio_create_stream(SoundPlayer& player, uint32_t* handle) noexcept {
  const uint32_t rate = player.sample_rate;
  if (rate == 0 || rate >= kLargestSampleRate || !player.group_exists) return -1;
  {
    std::lock_guard lock(player.mutex);
    bool free_slot = false;
    // Quick check before allocating; the slot is chosen again below because another caller may
    // take it in between.
    for (uint32_t i = 0; i < kSoundSlots; ++i) {
      free_slot = free_slot || (player.sounds[i] == nullptr && player.generations[i] != 0);
    }
    if (!free_slot) return -2;
  }
  auto* stream = new (std::nothrow) SoundStream();
  if (stream == nullptr) return -2;
  stream->queue.reset(new (std::nothrow) uint8_t[kByteQueueSize]);
  // The ring holds 2 * rate frames, two seconds at any rate.
  if (!stream->queue || !stream->ring.init(2 * rate, kOutputChannels)) {
    delete stream;
    return -2;
  }
  stream->sample_rate = rate;
  stream->start_threshold = rate;
  stream->resume_threshold = rate;
  stream->source = {stream, &kStreamSourceOps};

  uint32_t slot = kSoundSlots;
  {
    std::lock_guard lock(player.mutex);
    for (uint32_t i = 0; i < kSoundSlots && slot == kSoundSlots; ++i) {
      if (player.sounds[i] == nullptr && player.generations[i] != 0) slot = i;
    }
    if (slot == kSoundSlots) {
      delete stream;
      return -2;
    }
    if (!player.engine.sound_init(stream->engine_sound, stream->source, &player.group)) {
      delete stream;
      return -5;
    }
    if (!player.engine.sound_start(stream->engine_sound)) {
      player.engine.sound_uninit(stream->engine_sound);
      delete stream;
      return -5;
    }
    player.sounds[slot] = stream;
  }
  // The decoder starts after the slot is filled and outside the player mutex; on failure the slot
  // is emptied and its generation advanced, so that handle number is never issued.
  if (!start_decoder(*stream)) {
    {
      std::lock_guard lock(player.mutex);
      release_slot(player, slot);
    }
    delete stream;
    return -2;
  }
  std::lock_guard lock(player.mutex);
  *handle = player.generations[slot] * 256 + (slot + 1);
  return 0;
}

SoundStream* audio_find_stream(SoundPlayer& player, uint32_t handle) noexcept {
  uint32_t low = handle & 0xFF;
  // Handles below 256 carry generation 0, the retired value, and are rejected. Callers here hold
  // player.mutex while using the result.
  if (handle < 256 || low < 1 || low > kSoundSlots) return nullptr;
  uint32_t slot = slot_of(handle);
  if (player.generations[slot] != handle / 256) return nullptr;
  return player.sounds[slot];
}

bool audio_feed_stream_bytes(AudioControl& control) noexcept {
  // Returns false when the stream is gone or no longer accepts bytes, and true when everything has
  // been fed or the queue is full. Locks are always taken player first, then stream.
  if (control.player == nullptr || control.soundtrack.empty()) return true;
  SoundPlayer& player = *control.player;
  const uint64_t total = control.soundtrack.size();
  while (control.fed_bytes < total) {
    std::lock_guard player_lock(player.mutex);
    SoundStream* stream = audio_find_stream(player, control.sound);
    if (stream == nullptr) return false;
    {
      std::lock_guard stream_lock(stream->mutex);
      SoundStreamState state = stream->load_state();
      if (stream->input_complete || stream->stop_requested.load() || stream->limit_reached ||
          is_final(state)) {
        return false;
      }
      // Copies only what fits; the wrap works as in stream_decoder_read, with write_pos in place
      // of read_pos.
      size_t n = std::min<uint64_t>(total - control.fed_bytes, kByteQueueSize - stream->queued);
      if (n == 0) return true;  // full: the rest waits for the next frame
      const uint8_t* from = control.soundtrack.data() + control.fed_bytes;
      size_t first = std::min(n, kByteQueueSize - stream->write_pos);
      std::memcpy(stream->queue.get() + stream->write_pos, from, first);
      std::memcpy(stream->queue.get(), from + first, n - first);
      stream->write_pos = (stream->write_pos + n) % kByteQueueSize;
      stream->queued += n;
      stream->bytes_fed.fetch_add(n, std::memory_order_relaxed);
      control.fed_bytes += n;
    }
    stream->wake.notify_all();
  }
  // Marking the input complete once lets stream_decoder_read return 0 at the end instead of
  // waiting for more bytes.
  if (!control.input_complete) {
    std::lock_guard player_lock(player.mutex);
    SoundStream* stream = audio_find_stream(player, control.sound);
    if (stream == nullptr) return false;
    {
      std::lock_guard stream_lock(stream->mutex);
      if (stream->load_state() == SoundStreamState::failed || stream->stop_requested.load()) return false;
      stream->input_complete = true;
    }
    stream->wake.notify_all();
    control.input_complete = true;
  }
  return true;
}

int32_t audio_restart_stream(AudioControl& control) noexcept {
  SoundPlayer& player = *control.player;
  SoundStream* stream = nullptr;
  {
    std::lock_guard player_lock(player.mutex);
    stream = audio_find_stream(player, control.sound);
    if (stream == nullptr) return -1;
    std::lock_guard stream_lock(stream->mutex);
    SoundStreamState state = stream->load_state();
    if (state == SoundStreamState::failed || state == SoundStreamState::stopped ||
        stream->stop_requested.load() || !stream->decoder_thread.joinable()) {
      mark_failed(*stream, -1);
      return -1;
    }
    // The state is stored directly rather than through audio_sound_set_state, which would refuse
    // to leave ended.
    stream->state.store(static_cast<uint32_t>(SoundStreamState::restarting));
    stream->restarting.store(true);
    stream->wake.notify_all();
  }
  // The stream stays in its slot: only this thread frees it, so it outlives
  // the join below.
  stream->decoder_thread.join();
  {
    std::lock_guard player_lock(player.mutex);
    {
      std::lock_guard stream_lock(stream->mutex);
      // The queue restarts empty, and limit_active bounds how much the reopened decoder may read
      // before it opens.
      stream->read_pos = 0;
      stream->write_pos = 0;
      stream->queued = 0;
      stream->input_complete = false;
      stream->decoded_to_end.store(false);
      stream->limit_active = true;
      stream->limit_consumed = 0;
      stream->limit_reached = false;
      stream->failure_status.store(0);
      // Cleared last and under the lock, so the new decoder never sees a half-reset stream.
      stream->restarting.store(false);
    }
    // Stopping and starting the engine sound resets its end state for the new playthrough.
    if (!player.engine.sound_stop(stream->engine_sound) || !player.engine.sound_start(stream->engine_sound)) {
      mark_failed(*stream, -5);
      return -5;
    }
  }
  if (!start_decoder(*stream)) {
    mark_failed(*stream, -2);
    return -2;
  }
  // The caller's feed position restarts so audio_feed_stream_bytes sends the soundtrack again from
  // its first byte.
  control.fed_bytes = 0;
  control.input_complete = false;
  control.restarts += 1;
  return 0;
}

void audio_stop_sound(SoundPlayer& player, uint32_t handle) noexcept {
  SoundStream* stream = nullptr;
  {
    std::lock_guard lock(player.mutex);
    stream = audio_find_stream(player, handle);
    // The slot is emptied under the lock; joining happens after the lock is dropped, as
    // finish_stream requires.
    if (stream != nullptr) release_slot(player, slot_of(handle));
  }
  if (stream != nullptr) finish_stream(stream);
}

void audio_shutdown_player(AudioControl& control) noexcept {
  SoundPlayer* player = control.player;
  if (player == nullptr) {
    control.sound = 0;
    return;
  }
  audio_stop_sound(*player, control.sound);

  const AudioDeviceOps& ops = *player->device_ops;
  // The device is stopped first so the callback no longer mixes while the sounds are torn down.
  if (player->device_initialised) {
    ops.device_stop(player->device);
    player->running.store(false);
    ops.device_uninit(player->device);
    player->device_initialised = false;
  }
  player->running.store(false);
  // Streams still in slots are released and joined one by one, each without the player mutex held.
  for (uint32_t slot = 0; slot < kSoundSlots; ++slot) {
    SoundStream* stream = player->sounds[slot];
    if (stream == nullptr) continue;
    release_slot(*player, slot);
    finish_stream(stream);
  }
  if (player->group_exists) player->engine.group_uninit(player->group);
  if (player->engine_initialised) player->engine.uninit();
  if (player->context_initialised) ops.context_uninit(player->context);
  delete player;
  control.player = nullptr;
  control.sound = 0;
}

void audio_device_callback(void* user, float* out, uint32_t frames, uint32_t channels) noexcept {
  if (out == nullptr) return;
  const size_t samples = size_t{frames} * channels;
  auto* player = static_cast<SoundPlayer*>(user);
  if (player == nullptr || channels == 0) {
    std::memset(out, 0, samples * sizeof(float));
    return;
  }
  // Never wait on the device thread: a held lock costs one silent period.
  std::unique_lock lock(player->mutex, std::try_to_lock);
  if (!lock.owns_lock() || !player->running.load(std::memory_order_acquire)) {
    std::memset(out, 0, samples * sizeof(float));
    return;
  }
  // Stereo devices take the engine mix directly.
  if (channels == kOutputChannels) {
    if (!player->engine.read_pcm_frames(out, frames)) std::memset(out, 0, samples * sizeof(float));
    return;
  }
  // Other layouts are mixed in stack-sized chunks and converted frame by frame.
  float stereo[kMixChunkFrames * kOutputChannels];
  for (uint32_t done = 0; done < frames;) {
    uint32_t n = std::min(frames - done, kMixChunkFrames);
    if (!player->engine.read_pcm_frames(stereo, n)) {
      // A failed read silences the whole buffer, including chunks already written.
      std::memset(out, 0, samples * sizeof(float));
      return;
    }
    float* dest = out + size_t{done} * channels;
    for (uint32_t i = 0; i < n; ++i) {
      float left = stereo[2 * i];
      float right = stereo[2 * i + 1];
      if (channels == 1) {
        // Mono averages the two channels and clamps the result: left 0.8 and right 0.6 give 0.7.
        dest[i] = std::clamp((left + right) / 2.0f, -1.0f, 1.0f);
      } else {
        float* frame = dest + size_t{i} * channels;
        frame[0] = left;
        frame[1] = right;
        // Channels beyond the first two receive silence.
        std::fill(frame + 2, frame + channels, 0.0f);
      }
    }
    done += n;
  }
}

}  // namespace zox
