/*
 * Wraps a libmpg123 handle that pulls compressed bytes from the caller's DecoderSource through
 * replaced reader callbacks, producing float frames pinned to the configured rate and channel
 * count. open validates the config, initialises the library once and creates the handle. It then
 * sets flags and the only allowed output format, installs read_callback and seek_callback with the
 * decoder as their handle, and opens. read_pcm_frames loops on mpg123_read until the buffer is
 * full, the stream is done or an error occurs. position_ counts the bytes consumed so that
 * absolute seeks can become forward skips.
 */
#include "platform/audio/mp3_decoder.h"

#include <cerrno>
#include <cstdio>
#include <mpg123.h>
#include <mutex>
#include <new>

namespace zox {
namespace {

// mpg123_init is needed once per process on older libraries and is a no-op
// on newer ones; either way it must not race with itself.
bool library_ready() {
  static std::once_flag once;
  static bool ready = false;
  // call_once does not run the lambda again after it returns normally, so a failed init is
  // remembered. Every later open then gets Unavailable.
  std::call_once(once, [] { ready = mpg123_init() == MPG123_OK; });
  return ready;
}

}  // namespace

Mp3Decoder::~Mp3Decoder() {
  // handle_ is null when open failed at mpg123_new, because the unique_ptr there destroys the
  // half-built decoder.
  if (handle_ != nullptr) {
    mpg123_close(handle_);
    mpg123_delete(handle_);
  }
}

Result<std::unique_ptr<Mp3Decoder>> Mp3Decoder::open(DecoderConfig config, DecoderSource source) {
  if (config.channels < 1 || config.channels > 2 || config.sample_rate == 0 ||
      source.read == nullptr) {
    return fail(Error::InvalidArgument);
  }
  if (!library_ready()) return fail(Error::Unavailable);
  // The constructor is private, so open uses new directly; nothrow turns allocation failure into
  // OutOfMemory instead of an exception.
  std::unique_ptr<Mp3Decoder> decoder(new (std::nothrow) Mp3Decoder());
  if (!decoder) return fail(Error::OutOfMemory);
  decoder->config_ = config;
  decoder->source_ = source;

  int err = MPG123_OK;
  decoder->handle_ = mpg123_new(nullptr, &err);
  if (decoder->handle_ == nullptr) {
    return fail(err == MPG123_OUT_OF_MEM ? Error::OutOfMemory : Error::Unavailable);
  }
  mpg123_handle* mh = decoder->handle_;
  // Quiet: the library must never write to the terminal the screens own.
  // Not peeking at the end keeps the input a forward-only stream.
  long flags = MPG123_QUIET | MPG123_GAPLESS | MPG123_FORCE_FLOAT | MPG123_NO_PEEK_END;
  // MONO_MIX folds both input channels into one and FORCE_STEREO doubles a mono input, so the
  // output matches config.channels either way.
  if (config.channels == 1) flags |= MPG123_MONO_MIX;
  if (config.channels == 2) flags |= MPG123_FORCE_STEREO;
  int channel_mode = config.channels == 1 ? MPG123_MONO : MPG123_STEREO;
  // format_none must come before format, leaving one rate, channel layout and float32 as the only
  // output allowed. The reader must be replaced before open_handle, whose decoder.get() argument
  // reaches the callbacks as self.
  if (mpg123_param(mh, MPG123_FLAGS, flags, 0.0) != MPG123_OK ||
      mpg123_format_none(mh) != MPG123_OK ||
      mpg123_format(mh, static_cast<long>(config.sample_rate), channel_mode, MPG123_ENC_FLOAT_32) !=
          MPG123_OK ||
      mpg123_replace_reader_handle(mh, &Mp3Decoder::read_callback, &Mp3Decoder::seek_callback,
                                   nullptr) != MPG123_OK ||
      mpg123_open_handle(mh, decoder.get()) != MPG123_OK) {
    // On any failure the unique_ptr's destructor closes and deletes the handle.
    return fail(Error::Unavailable);
  }
  return decoder;
}

Result<uint64_t> Mp3Decoder::read_pcm_frames(float* out, uint64_t frames) {
  // Once ended_ is set, calls return 0 without touching the library again.
  if (ended_ || frames == 0) return uint64_t{0};
  const size_t frame_bytes = sizeof(float) * config_.channels;
  auto* bytes = reinterpret_cast<unsigned char*>(out);
  // The frame count becomes a byte count. For example, 2048 stereo frames need 2048 × 8 = 16384
  // bytes.
  size_t wanted = frames * frame_bytes;
  size_t total = 0;
  while (total < wanted) {
    size_t done = 0;
    int rc = mpg123_read(handle_, bytes + total, wanted - total, &done);
    // Bytes from a NEW_FORMAT or DONE call are counted too, before the code is examined.
    total += done;
    if (rc == MPG123_OK || rc == MPG123_NEW_FORMAT) {
      if (rc == MPG123_NEW_FORMAT) {
        long rate = 0;
        int channels = 0;
        int encoding = 0;
        // The format was pinned at open; anything else would be misread.
        if (mpg123_getformat(handle_, &rate, &channels, &encoding) != MPG123_OK ||
            rate != static_cast<long>(config_.sample_rate) ||
            channels != static_cast<int>(config_.channels) || encoding != MPG123_ENC_FLOAT_32) {
          return fail(Error::NotSupported);
        }
      }
      // OK with no bytes produced means no progress, so the loop stops with what it has rather
      // than spinning.
      if (rc == MPG123_OK && done == 0) break;
      continue;
    }
    // DONE marks the end for good, and this call still returns the frames gathered before it.
    if (rc == MPG123_DONE) {
      ended_ = true;
      break;
    }
    // Any other code fails the whole call, and the bytes already decoded in it are not returned.
    return fail(Error::InputOutput);
  }
  // Integer division drops a partial frame. For example, 16386 stereo bytes give 2048 frames.
  return static_cast<uint64_t>(total / frame_bytes);
}

ssize_t Mp3Decoder::read_callback(void* self, void* buffer, size_t size) {
  auto* decoder = static_cast<Mp3Decoder*>(self);
  auto got = decoder->source_.read(decoder->source_.context, buffer, size);
  if (!got) {
    // The callback returns -1 with errno set, as read(2) does, so the library sees a read error
    // rather than an end of input.
    errno = ECANCELED;
    return -1;
  }
  // The running byte count lets seek_callback turn SEEK_SET into a relative move.
  decoder->position_ += *got;
  return static_cast<ssize_t>(*got);
}

off_t Mp3Decoder::seek_callback(void* self, off_t offset, int whence) {
  auto* decoder = static_cast<Mp3Decoder*>(self);
  int64_t forward = 0;
  if (whence == SEEK_SET) {
    // An absolute offset becomes a distance from the current position. For example, offset 5000 at
    // position 4096 gives forward 904.
    forward = static_cast<int64_t>(offset) - static_cast<int64_t>(decoder->position_);
  } else if (whence == SEEK_CUR) {
    forward = offset;
  } else {
    return -1;  // the end is unknown to a stream
  }
  // Backward moves fail, and so does every request when the source has no seek, a zero move
  // included.
  if (forward < 0 || decoder->source_.seek == nullptr) return -1;
  // A zero move skips the source and just reports the position.
  if (forward > 0 && !decoder->source_.seek(decoder->source_.context, forward, SeekOrigin::current)) {
    return -1;
  }
  decoder->position_ += static_cast<uint64_t>(forward);
  // The new absolute position is returned, as lseek does.
  return static_cast<off_t>(decoder->position_);
}

}  // namespace zox
