#pragma once
// The process-wide diagnostic log queue for a test: every line logged while
// it lives is kept, in order, with its prefix.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "installer/log/diagnostic_queue.h"

namespace zox {

class LogCapture {
 public:
  // Starts a queue and publishes it; aborts when the queue cannot start.
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Ends logging (the writer drains the ring first) and returns every line.
  std::vector<std::string> lines();

 private:
  static void write(void* context, const char* bytes, size_t length) noexcept;

  std::unique_ptr<DiagnosticQueue> queue_;
  std::mutex lock_;
  std::vector<std::string> lines_;
};

}  // namespace zox
