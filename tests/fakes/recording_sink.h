#pragma once
// The one sink tests hand to code that writes bytes out through a
// (context, write) table: the renderer's frames (OutputSink) and the
// diagnostic log's lines (DiagnosticSink). It keeps every write as one
// chunk, in order, and may be written from any thread. hold() makes the next
// writes block inside the sink until release(), standing for a writer stuck
// on a slow descriptor.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"

namespace zox::fakes {

class RecordingSink {
 public:
  // Entry points for the tables' write slot: `write` for sinks that cannot
  // fail, `write_result` for those that return a Result.
  static void write(void* self, const char* bytes, size_t length) noexcept;
  static Result<void> write_result(void* self, const char* bytes, size_t length);

  std::vector<std::string> chunks() const;
  // Every chunk joined, and the latest one (empty before any write).
  std::string text() const;
  std::string last() const;
  void clear();

  void hold();
  void release();
  // Waits until a write has entered the sink (held or not).
  void wait_until_entered();

 private:
  void record(const char* bytes, size_t length);

  mutable std::mutex lock_;
  std::condition_variable changed_;
  bool held_ = false;
  bool entered_ = false;
  std::vector<std::string> chunks_;
};

}  // namespace zox::fakes
