#pragma once
// MP3 decoding over libmpg123 into interleaved 32-bit float frames at a
// fixed rate and channel count. The compressed bytes come from a read/seek
// source supplied by the caller, so the input can be a queue that another
// thread fills.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <sys/types.h>

#include "base/result.h"

struct mpg123_handle_struct;  // libmpg123's decoder handle

namespace zox {

enum class SeekOrigin : uint8_t { start, current, end };

struct DecoderSource {
  void* context = nullptr;
  // Up to `size` bytes into `buffer`. 0 bytes: the input has ended.
  // Canceled: the source gave up (the decoder then fails).
  Result<size_t> (*read)(void* context, void* buffer, size_t size) = nullptr;
  // Moves the read position. UnexpectedEndOfFile when the input ends first;
  // NotSupported for a move the source cannot make. The decoder asks only
  // relative forward moves (origin `current`), translating absolute ones.
  Result<void> (*seek)(void* context, int64_t offset, SeekOrigin origin) = nullptr;
};

struct DecoderConfig {
  uint32_t channels = 2;        // 1 or 2
  uint32_t sample_rate = 48000;
};

class Mp3Decoder {
 public:
  ~Mp3Decoder();
  Mp3Decoder(const Mp3Decoder&) = delete;
  Mp3Decoder& operator=(const Mp3Decoder&) = delete;

  // InvalidArgument for an unsupported configuration or a source without a
  // read operation, OutOfMemory, Unavailable when the library refuses.
  [[nodiscard]] static Result<std::unique_ptr<Mp3Decoder>> open(DecoderConfig config,
                                                                DecoderSource source);

  // Decodes up to `frames` frames into `out`. 0: the stream has ended.
  // InputOutput when the stream cannot be decoded or the source failed.
  [[nodiscard]] Result<uint64_t> read_pcm_frames(float* out, uint64_t frames);

  const DecoderConfig& config() const noexcept { return config_; }

 private:
  Mp3Decoder() = default;
  static ssize_t read_callback(void* self, void* buffer, size_t size);
  static off_t seek_callback(void* self, off_t offset, int whence);

  ::mpg123_handle_struct* handle_ = nullptr;
  DecoderConfig config_;
  DecoderSource source_;
  uint64_t position_ = 0;  // bytes taken from the source so far
  bool ended_ = false;
};

}  // namespace zox
