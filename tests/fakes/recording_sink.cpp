/*
 * Keeps each write as its own string under one mutex: both static entry points recover the sink
 * from the context pointer and end in record, which first announces entry and then waits out any
 * hold, so a held write is absent from chunks(), text() and last() until release().
 */
#include "tests/fakes/recording_sink.h"

namespace zox::fakes {

void RecordingSink::write(void* self, const char* bytes, size_t length) noexcept {
  static_cast<RecordingSink*>(self)->record(bytes, length);
}

Result<void> RecordingSink::write_result(void* self, const char* bytes, size_t length) {
  static_cast<RecordingSink*>(self)->record(bytes, length);
  return {};
}

void RecordingSink::record(const char* bytes, size_t length) {
  std::unique_lock guard(lock_);
  entered_ = true;
  changed_.notify_all();
  // The wait drops the lock, so release() and the readers still run meanwhile; entered_ is never
  // reset, not even by clear().
  changed_.wait(guard, [&] { return !held_; });
  chunks_.emplace_back(bytes, length);
}

std::vector<std::string> RecordingSink::chunks() const {
  std::lock_guard guard(lock_);
  return chunks_;
}

std::string RecordingSink::text() const {
  std::lock_guard guard(lock_);
  std::string joined;
  for (const std::string& chunk : chunks_) joined += chunk;
  return joined;
}

std::string RecordingSink::last() const {
  std::lock_guard guard(lock_);
  return chunks_.empty() ? std::string() : chunks_.back();
}

void RecordingSink::clear() {
  std::lock_guard guard(lock_);
  chunks_.clear();
}

void RecordingSink::hold() {
  std::lock_guard guard(lock_);
  held_ = true;
}

void RecordingSink::release() {
  std::lock_guard guard(lock_);
  held_ = false;
  changed_.notify_all();
}

void RecordingSink::wait_until_entered() {
  std::unique_lock guard(lock_);
  changed_.wait(guard, [&] { return entered_; });
}

}  // namespace zox::fakes
