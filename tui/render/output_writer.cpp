/*
 * Keeps one growable malloc buffer per writer: frame_begin empties it, the append calls copy bytes
 * in and grow it, and frame_end hands the whole frame to the sink in one call, or drops it if any
 * append failed. Frames that fit in the 2 MiB floor are counted, and after 64 in a row the next
 * frame_begin shrinks a grown buffer back to the floor.
 */
#include "tui/render/output_writer.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/secret.h"

namespace zox {

Result<void> fd_sink_write(void* context, const char* bytes, size_t length) {
  return write_all_fd(*static_cast<FdSink*>(context), std::string_view(bytes, length));
}

OutputSink fd_sink(FdSink& sink) { return OutputSink{&sink, fd_sink_write}; }

OutputWriter::~OutputWriter() { std::free(data_); }

// The source is left with no buffer and zero size, so its destructor frees null.
OutputWriter::OutputWriter(OutputWriter&& other) noexcept
    : sink_(other.sink_),
      data_(std::exchange(other.data_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      used_(std::exchange(other.used_, 0)),
      failed_(other.failed_),
      small_frames_(other.small_frames_),
      growth_limit_(other.growth_limit_) {}

OutputWriter& OutputWriter::operator=(OutputWriter&& other) noexcept {
  if (this != &other) {
    std::free(data_);
    sink_ = other.sink_;
    data_ = std::exchange(other.data_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
    used_ = std::exchange(other.used_, 0);
    failed_ = other.failed_;
    small_frames_ = other.small_frames_;
    growth_limit_ = other.growth_limit_;
  }
  return *this;
}

Result<OutputWriter> OutputWriter::init(OutputSink sink) {
  OutputWriter writer;
  writer.sink_ = sink;
  writer.data_ = static_cast<char*>(std::malloc(kFloorCapacity));
  if (writer.data_ == nullptr) return fail(Error::OutOfMemory);
  writer.capacity_ = kFloorCapacity;
  return writer;
}

bool OutputWriter::resize(size_t capacity) noexcept {
  // Going over the growth limit counts as a failed allocation; a failed realloc leaves the old
  // buffer and capacity in place.
  if (capacity > growth_limit_) return false;
  auto* next = static_cast<char*>(std::realloc(data_, capacity));
  if (next == nullptr) return false;
  data_ = next;
  capacity_ = capacity;
  return true;
}

void OutputWriter::frame_begin() noexcept {
  failed_ = false;
  if (small_frames_ >= kShrinkAfterSmallFrames && capacity_ > kFloorCapacity) {
    // The old bytes are dead; a refused shrink keeps the larger buffer.
    used_ = 0;
    resize(kFloorCapacity);
  }
  used_ = 0;
}

Result<void> OutputWriter::append(const char* bytes, size_t length) noexcept {
  if (length > SIZE_MAX - used_) {
    failed_ = true;
    return fail(Error::BufferFull);
  }
  size_t needed = used_ + length;
  if (needed > capacity_) {
    // The buffer grows to twice its capacity or to exactly what is needed, whichever is larger,
    // with doubling saturated at SIZE_MAX; from 2 MiB, a 5 MiB need grows straight to 5 MiB.
    size_t doubled = capacity_ > SIZE_MAX / 2 ? SIZE_MAX : capacity_ * 2;
    if (!resize(needed > doubled ? needed : doubled)) {
      failed_ = true;
      return fail(Error::BufferFull);
    }
  }
  if (length != 0) std::memcpy(data_ + used_, bytes, length);
  used_ = needed;
  return {};
}

Result<void> OutputWriter::append_decimal(uint64_t value) noexcept {
  // Twenty digits hold UINT64_MAX; digits fill from the right end, and the do-while makes 0 print
  // as 0.
  char digits[20];
  size_t n = 0;
  do {
    digits[sizeof digits - 1 - n] = static_cast<char>('0' + value % 10);
    value /= 10;
    ++n;
  } while (value != 0);
  return append(digits + sizeof digits - n, n);
}

OutputWriter::FrameOutcome OutputWriter::frame_end() noexcept {
  if (failed_) {
    failed_ = false;
    small_frames_ = 0;
    return FrameOutcome::failed;
  }
  if (used_ <= kFloorCapacity) {
    // The count saturates instead of wrapping; any frame over the floor resets it.
    if (small_frames_ != UINT32_MAX) ++small_frames_;
  } else {
    small_frames_ = 0;
  }
  // The sink's own result is its business: the fd sink keeps a sticky flag.
  if (sink_.write != nullptr) (void)sink_.write(sink_.context, data_, used_);
  return FrameOutcome::sent;
}

void OutputWriter::wipe() noexcept {
  secure_zero(data_, capacity_);
  used_ = 0;
}

}  // namespace zox
