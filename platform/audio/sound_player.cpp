/*
 * Plays compressed audio streams through handles of the form generation * 256 + (slot + 1). The
 * owner's bytes go into a per-stream byte queue under the stream mutex. A decoder thread per start
 * pulls them through stream_decoder_read, decodes MP3 into the lock-free PCM ring, and marks the
 * end of decoding. The device callback drives the engine, which calls stream_source_read to drain
 * the ring and move the state from idle to buffering to playing to ended, and back to buffering on
 * an underrun. A restart raises a flag, joins the old decoder, resets the input and starts a new
 * decoder; the player mutex is always taken before a stream's.
 */
#include "platform/audio/sound_player.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <new>
#include <optional>
#include <thread>

#include "platform/audio/mp3_decoder.h"

namespace zox {
namespace {

// The engine, the ring and the decoder all work in interleaved stereo; the device callback adapts
// the result to other channel counts.
constexpr uint32_t kOutputChannels = 2;

// The low byte holds slot + 1, so handle 0x305 gives slot 4; a low byte of 0 would wrap to
// UINT32_MAX, so callers check the range first.
uint32_t slot_of(uint32_t handle) noexcept { return (handle & 0xFF) - 1; }

uint32_t next_generation(uint32_t generation) noexcept {
  // A slot whose counter ran out is retired (0) rather than reused, so an old
  // handle can never match it again.
  return generation >= kLargestGeneration ? 0 : generation + 1;
}

// These are the states audio_sound_set_state refuses to leave; restarting is not one of them.
bool is_final(SoundStreamState state) noexcept {
  return state == SoundStreamState::ended || state == SoundStreamState::failed ||
         state == SoundStreamState::stopped;
}

// Changes the state only while it still equals `from`, so a device-thread transition cannot
// overwrite a concurrent stop, restart or failure.
bool compare_and_set(SoundStream& stream, SoundStreamState from, SoundStreamState to) noexcept {
  auto expected = static_cast<uint32_t>(from);
  return stream.state.compare_exchange_strong(expected, static_cast<uint32_t>(to),
                                              std::memory_order_acq_rel);
}

// The error is stored even when the state is already final and the change to failed is refused.
void mark_failed(SoundStream& stream, Error error) noexcept {
  stream.failure.store(error);
  audio_sound_set_state(stream, SoundStreamState::failed);
}

// ---- the decoder's input: the byte queue --------------------------------

Result<size_t> stream_decoder_read(void* context, void* buffer, size_t size) {
  // Blocks on `wake` until there are bytes, the input is complete, a stop or restart is asked, or
  // the input limit is hit; reads at most kDecoderReadMaxBytes at a time.
  auto& stream = *static_cast<SoundStream*>(context);
  size = std::min(size, kDecoderReadMaxBytes);
  std::unique_lock lock(stream.mutex);
  stream.wake.wait(lock, [&] {
    // The limit is tested inside the predicate so it is re-checked on every wake; once reached,
    // the wait ends even with an empty queue.
    if (stream.limit_active && stream.limit_consumed >= kDecoderInputLimit) stream.limit_reached = true;
    return stream.queue.available_read() > 0 || stream.input_complete || stream.stop_requested.load() ||
           stream.restarting.load() || stream.limit_reached;
  });
  // A stop or restart wins over queued bytes, so a decoder unwinds promptly with Canceled.
  if (stream.stop_requested.load() || stream.restarting.load()) return fail(Error::Canceled);
  size_t n = size;
  // Example: with 1048000 bytes already consumed, at most 576 more are read.
  if (stream.limit_active) n = std::min<uint64_t>(n, kDecoderInputLimit - stream.limit_consumed);
  n = stream.queue.read(static_cast<uint8_t*>(buffer), static_cast<uint32_t>(n));
  if (n == 0) {
    if (stream.limit_reached) return fail(Error::Canceled);
    return size_t{0};  // complete input, all of it taken
  }
  // Counted only while the limit is active; run_decoder turns it off once the decoder has opened,
  // so only the bytes taken while opening are bounded.
  if (stream.limit_active) stream.limit_consumed += n;
  return n;
}

Result<void> stream_decoder_seek(void* context, int64_t offset, SeekOrigin origin) {
  // The queue only goes forward: skip by reading and dropping.
  if (origin != SeekOrigin::current || offset < 0) return fail(Error::NotSupported);
  // Skipping through stream_decoder_read means a seek also waits for input and obeys stop, restart
  // and the input limit.
  uint8_t discard[kDecoderSeekChunkBytes];
  auto left = static_cast<uint64_t>(offset);
  while (left > 0) {
    size_t got = TRY(stream_decoder_read(context, discard, std::min<uint64_t>(left, sizeof discard)));
    // The input ended before the skip was done.
    if (got == 0) return fail(Error::UnexpectedEndOfFile);
    left -= got;
  }
  return {};
}

// ---- the engine's input: the PCM ring (device thread) --------------------

Result<DataSourceRead> stream_source_read(void* context, float* out, uint64_t frames) {
  // Runs on the device thread and takes no stream mutex: only atomics and the lock-free ring.
  auto& stream = *static_cast<SoundStream*>(context);
  // The whole period is zeroed first, so every early return and any short copy leaves silence
  // behind.
  std::memset(out, 0, frames * kOutputChannels * sizeof(float));
  // Silence and partly filled periods still count as whole periods, so the
  // engine keeps the sound playing.
  const DataSourceRead whole{frames, false};
  switch (stream.load_state()) {
    case SoundStreamState::ended:
    case SoundStreamState::failed:
    case SoundStreamState::stopped:
      // Final states return zero frames with the end flag, so the engine can finish the sound.
      return DataSourceRead{0, true};
    case SoundStreamState::idle:
      return whole;
    case SoundStreamState::restarting:
      // Before the first start a restart plays silence; after it, the frames left in the ring play
      // out.
      if (!stream.started_once.load()) return whole;
      break;  // what is still in the ring plays out
    case SoundStreamState::buffering: {
      uint32_t available = stream.ring.available_read();
      // Thresholds are in frames: at 48000 Hz both are 48000, one second buffered before playback
      // starts or resumes.
      uint32_t threshold = stream.started_once.load() ? stream.resume_threshold : stream.start_threshold;
      bool finished = stream.decoded_to_end.load(std::memory_order_acquire);
      // The decoder stores decoded_to_end with release after its last commit, so this acquire sees
      // every frame it wrote.
      if (finished && available == 0) {
        compare_and_set(stream, SoundStreamState::buffering, SoundStreamState::ended);
        return DataSourceRead{0, true};
      }
      // Once decoding has finished, the remainder plays even below the threshold.
      if (available < threshold && !finished) return whole;
      compare_and_set(stream, SoundStreamState::buffering, SoundStreamState::playing);
      stream.started_once.store(true);
      break;
    }
    case SoundStreamState::playing:
      break;
  }
  // ring.read takes a 32-bit count, so a very large period is capped.
  uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(frames, UINT32_MAX));
  uint32_t copied = stream.ring.read(out, want);
  stream.frames_played.fetch_add(copied, std::memory_order_relaxed);
  // A restart that began during the read gets neither an end nor an underrun transition.
  if (stream.load_state() == SoundStreamState::restarting) return whole;
  bool finished = stream.decoded_to_end.load(std::memory_order_acquire);
  // Ended only when the decoder is done and the ring is empty; frames copied in this call still
  // return without the end flag.
  if (finished && stream.ring.available_read() == 0) {
    compare_and_set(stream, SoundStreamState::playing, SoundStreamState::ended);
    if (copied == 0) return DataSourceRead{0, true};
  } else if (copied < want) {
    if (compare_and_set(stream, SoundStreamState::playing, SoundStreamState::buffering)) {
      stream.underruns.fetch_add(1, std::memory_order_relaxed);
    }
  }
  return whole;  // the part not copied stays silent
}

AudioFormat stream_source_format(void* context) {
  // Stereo at the stream's rate, the same format the decoder is opened with.
  return {kOutputChannels, static_cast<SoundStream*>(context)->sample_rate};
}

// One table shared by every stream; the context passed to each function is the stream set in
// new_stream.
constexpr DataSourceOps kStreamSourceOps = {
    .read = stream_source_read,
    .get_format = stream_source_format,
};

// ---- the decoder thread ---------------------------------------------------

bool stop_or_restart(const SoundStream& stream) noexcept {
  return stream.stop_requested.load(std::memory_order_acquire) ||
         stream.restarting.load(std::memory_order_acquire);
}

// Body of each decoder thread; opening the decoder may already read input through
// stream_decoder_read.
void run_decoder(SoundStream& stream) {
  auto decoder = Mp3Decoder::open({kOutputChannels, stream.sample_rate},
                                  {&stream, stream_decoder_read, stream_decoder_seek});
  if (!decoder) {
    // A failure caused by a stop or restart is a cancellation, not a stream failure.
    if (!stop_or_restart(stream)) mark_failed(stream, decoder.error());
    return;
  }
  {
    std::lock_guard lock(stream.mutex);
    // After opening, the decoder reads without the cap, so the input limit only bounds the open.
    stream.limit_active = false;
    if (stop_or_restart(stream)) return;
    // From idle on the first start, from restarting after restart_stream; a stopped or ended
    // stream stays as it is.
    if (!compare_and_set(stream, SoundStreamState::idle, SoundStreamState::buffering)) {
      compare_and_set(stream, SoundStreamState::restarting, SoundStreamState::buffering);
    }
    // On wraparound the counter skips 0, so any nonzero value means at least one start.
    uint32_t starts = stream.decoder_starts.load() + 1;
    stream.decoder_starts.store(starts == 0 ? 1 : starts);
  }
  Error failure = Error::None;
  while (!stop_or_restart(stream)) {
    uint32_t room = stream.ring.available_write();
    // The ring has no wait, so a full ring is polled every millisecond until the device drains it.
    if (room == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    // Decodes straight into the ring's free space, at most kDecodeChunkFrames frames; the region
    // counts samples, hence the division by the channel count.
    std::span<float> region = stream.ring.acquire_write(std::min(room, kDecodeChunkFrames));
    auto decoded = (*decoder)->read_pcm_frames(region.data(), region.size() / kOutputChannels);
    if (!decoded) {
      failure = decoded.error();
      break;
    }
    // Zero frames means the decoder hit the end; it counts as a clean end only after finish_input,
    // otherwise the input was cut short.
    if (*decoded == 0) {
      std::lock_guard lock(stream.mutex);
      if (stop_or_restart(stream)) break;
      if (stream.input_complete) {
        stream.decoded_to_end.store(true, std::memory_order_release);
      } else {
        failure = Error::UnexpectedEndOfFile;
      }
      break;
    }
    // Committed only after decoding, so the device thread never reads frames not yet written.
    stream.ring.commit_write(static_cast<uint32_t>(*decoded));
    stream.frames_decoded.fetch_add(*decoded, std::memory_order_relaxed);
  }
  // A failure noticed after a stop or restart was asked is dropped.
  if (failure != Error::None && !stop_or_restart(stream)) mark_failed(stream, failure);
}

Result<void> start_decoder(SoundStream& stream) {
  // The thread holds the stream by reference; SoundStream's destructor joins it, and
  // restart_stream joins the old thread before starting a new one.
  stream.decoder_thread = TRY(Thread::start([&stream] {
    stream.decoder_running.store(true);
    run_decoder(stream);
    stream.decoder_running.store(false);
  }, ThreadOptions{.stack_size = kDecoderStackSize, .guard_size = 4096}));
  return {};
}

void request_stop(SoundStream& stream) noexcept {
  {
    std::lock_guard lock(stream.mutex);
    // Set under the stream mutex so a decoder cannot miss it between testing the wait predicate
    // and going to sleep.
    stream.stop_requested.store(true);
  }
  stream.wake.notify_all();
}

// Takes the stream out of the engine and its slot, and retires its handle;
// under the player mutex. The caller drops the stream outside every lock.
std::unique_ptr<SoundStream> release_slot(SoundPlayer& player, uint32_t slot) noexcept {
  std::unique_ptr<SoundStream> stream = std::move(player.sounds[slot]);
  // After this no feed, restart or source read treats the stream as live.
  stream->state.store(static_cast<uint32_t>(SoundStreamState::stopped));
  (void)player.engine.sound_stop(stream->engine_sound);
  player.engine.sound_uninit(stream->engine_sound);
  // The old handle now fails find_stream; at kLargestGeneration the slot is retired for good.
  player.generations[slot] = next_generation(player.generations[slot]);
  return stream;
}

// A free slot whose generation is not retired; under the player mutex.
std::optional<uint32_t> free_slot(const SoundPlayer& player) noexcept {
  // Lowest index first; a retired slot (generation 0) is skipped forever.
  for (uint32_t i = 0; i < kSoundSlots; ++i) {
    if (player.sounds[i] == nullptr && player.generations[i] != 0) return i;
  }
  return std::nullopt;
}

// A stream with its byte queue, its PCM ring of two seconds and one second
// of prebuffer before it starts or resumes.
Result<std::unique_ptr<SoundStream>> new_stream(uint32_t rate) noexcept {
  std::unique_ptr<SoundStream> stream(new (std::nothrow) SoundStream());
  if (!stream) return fail(Error::OutOfMemory);
  TRY(stream->queue.init(kByteQueueSize, 1));
  // The capacity is in frames, so 2 * rate frames hold two seconds of stereo.
  TRY(stream->ring.init(2 * rate, kOutputChannels));
  stream->sample_rate = rate;
  stream->start_threshold = rate;
  stream->resume_threshold = rate;
  // The data source points at the stream itself; the heap allocation keeps that address fixed
  // while the engine holds it.
  stream->source = {stream.get(), &kStreamSourceOps};
  return stream;
}

// The stream's sound in the group "default", started; under the player mutex.
Result<void> enter_engine(SoundPlayer& player, SoundStream& stream) noexcept {
  if (!player.engine.sound_init(stream.engine_sound, stream.source, &player.group)) {
    return fail(Error::AudioEngineRefused);
  }
  if (!player.engine.sound_start(stream.engine_sound)) {
    // A failed start undoes the init, so no sound is left in the engine.
    player.engine.sound_uninit(stream.engine_sound);
    return fail(Error::AudioEngineRefused);
  }
  return {};
}

// Under both mutexes: a stream that can start again is told to, which ends
// its decoder. Unavailable when it failed, was stopped or has no decoder.
Result<void> begin_restart(SoundStream& stream) noexcept {
  SoundStreamState state = stream.load_state();
  if (state == SoundStreamState::failed || state == SoundStreamState::stopped ||
      stream.stop_requested.load() || !stream.decoder_thread.joinable()) {
    return fail(Error::Unavailable);
  }
  // The device thread sees restarting and keeps playing what the ring still holds.
  stream.state.store(static_cast<uint32_t>(SoundStreamState::restarting));
  stream.restarting.store(true);
  // Wakes a decoder blocked in stream_decoder_read so it returns Canceled and exits.
  stream.wake.notify_all();
  return {};
}

// Under the stream mutex, with the old decoder joined: the input starts over.
void reset_input(SoundStream& stream) noexcept {
  // Drops the old input's unread bytes; limit_active is set again so the next decoder's open is
  // bounded.
  stream.queue.reset();
  stream.input_complete = false;
  stream.decoded_to_end.store(false);
  stream.limit_active = true;
  stream.limit_consumed = 0;
  stream.limit_reached = false;
  stream.failure.store(Error::None);
  // Cleared only now, after the old decoder was joined, so the new decoder does not stop at once.
  stream.restarting.store(false);
}

}  // namespace

SoundStream::~SoundStream() {
  // Wakes a decoder blocked on input; the join keeps the stream alive until its thread is gone.
  request_stop(*this);
  decoder_thread.join();
}

bool audio_sound_set_state(SoundStream& stream, SoundStreamState next) noexcept {
  uint32_t current = stream.state.load(std::memory_order_acquire);
  // compare_exchange_weak reloads `current` on failure, so a concurrent move into a final state is
  // seen and kept.
  do {
    if (is_final(static_cast<SoundStreamState>(current))) return false;
  } while (!stream.state.compare_exchange_weak(current, static_cast<uint32_t>(next),
                                               std::memory_order_acq_rel));
  return true;
}

Result<std::unique_ptr<SoundPlayer>> SoundPlayer::create(const AudioDeviceOps& device) noexcept {
  std::unique_ptr<SoundPlayer> player(new (std::nothrow) SoundPlayer(device));
  if (!player) return fail(Error::OutOfMemory);
  TRY(player->engine.init({.channels = kOutputChannels, .sample_rate = 48000}));
  // The engine may settle on another rate; streams and the device use the engine's actual rate.
  player->sample_rate = player->engine.sample_rate();
  TRY(player->engine.group_init(player->group, "default", 1.0f));
  return player;
}

SoundPlayer::~SoundPlayer() {
  // The device is released first so no callback runs while the slots are emptied.
  device.reset();
  running.store(false);
  for (uint32_t slot = 0; slot < kSoundSlots; ++slot) {
    // Declared before the lock, so the stream, and its decoder join, is destroyed after the mutex
    // is released.
    std::unique_ptr<SoundStream> stream;
    std::lock_guard lock(mutex);
    if (sounds[slot] != nullptr) stream = release_slot(*this, slot);
  }
  if (group.initialised) engine.group_uninit(group);
}

Result<void> SoundPlayer::start_device() noexcept {
  if (!context) context.reset(TRY(device_ops->context_init()));
  DeviceConfig config{.channels = kOutputChannels, .sample_rate = sample_rate,
                      .callback = audio_device_callback, .user = this};
  // The wrapper releases the device on the early return when device_start fails.
  PlaybackDevicePtr opened(TRY(device_ops->device_init(context.get(), config)), {device_ops});
  output_channels = device_ops->device_channels(opened.get());
  // Set before starting, since the callback can run as soon as the device starts.
  running.store(true);
  if (auto started = device_ops->device_start(opened.get()); !started) {
    running.store(false);
    return fail(started.error());
  }
  device = std::move(opened);
  return {};
}

Result<void> SoundPlayer::set_volume(float requested) noexcept {
  // NaN has no place between 0 and 4; silence is the safe reading of it.
  float clamped = std::isnan(requested) ? 0.0f : std::clamp(requested, 0.0f, 4.0f);
  std::lock_guard lock(mutex);
  if (!engine.set_volume(clamped)) return fail(Error::AudioEngineRefused);
  volume = clamped;
  return {};
}

Result<uint32_t> SoundPlayer::create_stream() noexcept {
  const uint32_t rate = sample_rate;
  if (rate == 0 || rate >= kLargestSampleRate || !group.initialised) return fail(Error::InvalidArgument);
  {
    std::lock_guard lock(mutex);
    // A check before allocating; the slot is chosen again afterwards, because the mutex is not
    // held while the stream is built.
    if (!free_slot(*this)) return fail(Error::NoSpaceLeft);
  }
  std::unique_ptr<SoundStream> made = TRY(new_stream(rate));
  SoundStream& stream = *made;
  uint32_t slot = 0;
  {
    std::lock_guard lock(mutex);
    std::optional<uint32_t> free = free_slot(*this);
    if (!free) return fail(Error::NoSpaceLeft);
    slot = *free;
    // When the engine refuses, `made` still owns the stream and frees it on return.
    TRY(enter_engine(*this, stream));
    sounds[slot] = std::move(made);
  }
  if (auto started = start_decoder(stream); !started) {
    // Declared before the lock, so the released stream is destroyed, and its decoder joined, after
    // unlocking.
    std::unique_ptr<SoundStream> released;
    std::lock_guard lock(mutex);
    released = release_slot(*this, slot);
    return fail(started.error());
  }
  std::lock_guard lock(mutex);
  // Example: slot 4 at generation 3 gives 3 * 256 + 5 = 773.
  return generations[slot] * 256 + (slot + 1);
}

SoundStream* SoundPlayer::find_stream(uint32_t handle) noexcept {
  uint32_t low = handle & 0xFF;
  // A handle under 256 carries generation 0, which is never valid; a low byte of 0 or above
  // kSoundSlots names no slot.
  if (handle < 256 || low < 1 || low > kSoundSlots) return nullptr;
  uint32_t slot = slot_of(handle);
  if (generations[slot] != handle / 256) return nullptr;
  return sounds[slot].get();
}

Result<size_t> SoundPlayer::feed(uint32_t handle, std::span<const uint8_t> bytes) noexcept {
  std::lock_guard player_lock(mutex);
  SoundStream* stream = find_stream(handle);
  if (stream == nullptr) return fail(Error::InvalidId);
  uint32_t taken = 0;
  {
    std::lock_guard stream_lock(stream->mutex);
    if (stream->input_complete || stream->stop_requested.load() || stream->limit_reached ||
        is_final(stream->load_state())) {
      return fail(Error::Unavailable);
    }
    // Takes only what fits; the caller offers the rest again later.
    taken = stream->queue.write(bytes.data(), static_cast<uint32_t>(std::min(bytes.size(), kByteQueueSize)));
    stream->bytes_fed.fetch_add(taken, std::memory_order_relaxed);
  }
  // Notified after the stream mutex is released so the decoder does not wake straight into a held
  // lock.
  if (taken > 0) stream->wake.notify_all();
  return size_t{taken};
}

Result<void> SoundPlayer::finish_input(uint32_t handle) noexcept {
  std::lock_guard player_lock(mutex);
  SoundStream* stream = find_stream(handle);
  if (stream == nullptr) return fail(Error::InvalidId);
  {
    std::lock_guard stream_lock(stream->mutex);
    if (stream->load_state() == SoundStreamState::failed || stream->stop_requested.load()) {
      return fail(Error::Unavailable);
    }
    // Also allowed when the stream has ended; that input is only read after a restart.
    stream->input_complete = true;
  }
  stream->wake.notify_all();
  return {};
}

Result<SoundStreamState> SoundPlayer::stream_state(uint32_t handle) noexcept {
  std::lock_guard lock(mutex);
  SoundStream* stream = find_stream(handle);
  if (stream == nullptr) return fail(Error::InvalidId);
  return stream->load_state();
}

Result<void> SoundPlayer::restart_stream(uint32_t handle) noexcept {
  // Asks for the restart under both mutexes, joins the old decoder with no lock held, since it may
  // need the stream mutex to exit, then resets the input and the engine sound under the locks and
  // starts a new decoder.
  SoundStream* stream = nullptr;
  {
    std::lock_guard player_lock(mutex);
    stream = find_stream(handle);
    if (stream == nullptr) return fail(Error::InvalidId);
    std::lock_guard stream_lock(stream->mutex);
    if (auto begun = begin_restart(*stream); !begun) {
      mark_failed(*stream, begun.error());
      return begun;
    }
  }
  // The stream stays in its slot: only the owner's thread, this one, frees
  // it, so it outlives the join below.
  stream->decoder_thread.join();
  {
    std::lock_guard player_lock(mutex);
    {
      std::lock_guard stream_lock(stream->mutex);
      reset_input(*stream);
    }
    // The engine sound is stopped and started again so it plays after having reported its end.
    if (!engine.sound_stop(stream->engine_sound) || !engine.sound_start(stream->engine_sound)) {
      mark_failed(*stream, Error::AudioEngineRefused);
      return fail(Error::AudioEngineRefused);
    }
  }
  if (auto started = start_decoder(*stream); !started) {
    mark_failed(*stream, started.error());
    return started;
  }
  return {};
}

void SoundPlayer::stop_sound(uint32_t handle) noexcept {
  std::unique_ptr<SoundStream> stream;
  std::lock_guard lock(mutex);
  // The released stream is destroyed after the lock, so its decoder is joined outside the player
  // mutex.
  if (find_stream(handle) != nullptr) stream = release_slot(*this, slot_of(handle));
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
  // With a stereo device the engine mixes straight into `out`.
  if (channels == kOutputChannels) {
    if (!player->engine.read_pcm_frames(out, frames)) std::memset(out, 0, samples * sizeof(float));
    return;
  }
  // Other channel counts are mixed in chunks of kMixChunkFrames into this buffer and converted.
  float stereo[kMixChunkFrames * kOutputChannels];
  for (uint32_t done = 0; done < frames;) {
    uint32_t n = std::min(frames - done, kMixChunkFrames);
    if (!player->engine.read_pcm_frames(stereo, n)) {
      // A failed mix silences the whole period, including chunks already written.
      std::memset(out, 0, samples * sizeof(float));
      return;
    }
    float* dest = out + size_t{done} * channels;
    for (uint32_t i = 0; i < n; ++i) {
      float left = stereo[2 * i];
      float right = stereo[2 * i + 1];
      if (channels == 1) {
        // Mono takes the mean of both sides: 0.8 and 0.4 give 0.6, clamped to -1..1.
        dest[i] = std::clamp((left + right) / 2.0f, -1.0f, 1.0f);
      } else {
        float* frame = dest + size_t{i} * channels;
        frame[0] = left;
        frame[1] = right;
        // Channels beyond the first two stay silent.
        std::fill(frame + 2, frame + channels, 0.0f);
      }
    }
    done += n;
  }
}

}  // namespace zox
