#pragma once
// Where a frame's bytes are composed and the one place they leave the
// program. The renderer appends a whole frame into the OutputWriter's buffer
// and hands it to the sink in a single call, so the terminal never receives
// half a frame.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/fd_util.h"
#include "base/result.h"

namespace zox {

// {context, write}: the writer calls it once per frame and never owns the
// context.
struct OutputSink {
  void* context = nullptr;
  Result<void> (*write)(void* context, const char* bytes, size_t length) = nullptr;
};

// The terminal-descriptor sink: each frame goes to the descriptor with
// write_all_fd, whose failure sets the sink's sticky failed flag.
Result<void> fd_sink_write(void* fd_sink, const char* bytes, size_t length);
OutputSink fd_sink(FdSink& sink);

class OutputWriter {
 public:
  static constexpr size_t kFloorCapacity = 2u << 20;  // 2 MiB
  static constexpr uint32_t kShrinkAfterSmallFrames = 64;

  OutputWriter() = default;
  ~OutputWriter();
  OutputWriter(const OutputWriter&) = delete;
  OutputWriter& operator=(const OutputWriter&) = delete;
  OutputWriter(OutputWriter&& other) noexcept;
  OutputWriter& operator=(OutputWriter&& other) noexcept;

  // OutOfMemory when the 2 MiB buffer cannot be had.
  [[nodiscard]] static Result<OutputWriter> init(OutputSink sink);

  void frame_begin() noexcept;
  // BufferFull when the buffer cannot grow (the frame is then marked failed).
  Result<void> append(const char* bytes, size_t length) noexcept;
  Result<void> append(std::string_view text) noexcept { return append(text.data(), text.size()); }
  Result<void> append_byte(char byte) noexcept { return append(&byte, 1); }
  Result<void> append_decimal(uint64_t value) noexcept;

  enum class FrameOutcome { sent, failed };
  // Sends the frame with one sink call, or drops it when composing failed.
  FrameOutcome frame_end() noexcept;

  bool frame_failed() const noexcept { return failed_; }
  size_t used() const noexcept { return used_; }
  size_t capacity() const noexcept { return capacity_; }
  uint32_t small_frames() const noexcept { return small_frames_; }
  std::string_view pending() const noexcept { return {data_, used_}; }
  OutputSink sink() const noexcept { return sink_; }

  // Zero-fills the whole buffer (its frames may have shown secrets).
  void wipe() noexcept;

  // Lets tests make growth fail as allocation failure would.
  void set_growth_limit_for_test(size_t limit) noexcept { growth_limit_ = limit; }

 private:
  bool resize(size_t capacity) noexcept;

  OutputSink sink_;
  char* data_ = nullptr;
  size_t capacity_ = 0;
  size_t used_ = 0;
  bool failed_ = false;
  uint32_t small_frames_ = 0;
  size_t growth_limit_ = SIZE_MAX;
};

}  // namespace zox
