#pragma once
// The process-wide diagnostic log queue for a test: every line logged while
// it lives is kept, in order, with its prefix.

#include <memory>
#include <string>
#include <vector>

#include "installer/log/diagnostic_queue.h"
#include "tests/fakes/recording_sink.h"

namespace zox {

class LogCapture {
 public:
  // Starts a queue and publishes it; aborts when the queue cannot start.
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Both end logging (the writer drains the ring first): every line, or
  // every line joined.
  std::vector<std::string> lines();
  std::string text();

 private:
  fakes::RecordingSink sink_;
  std::unique_ptr<DiagnosticQueue> queue_;
};

}  // namespace zox
