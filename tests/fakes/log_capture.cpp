/*
 * Starts a diagnostic queue whose writer feeds sink_, and publishes it process-wide. The readers
 * shut the queue down first, so every logged line has reached the sink before it is read.
 */
#include "tests/fakes/log_capture.h"

#include <cstdlib>

namespace zox {

LogCapture::LogCapture() {
  auto queue = diagnostic_queue_start({&sink_, &fakes::RecordingSink::write});
  // A test without its log capture cannot run, so failure aborts at once.
  if (!queue) std::abort();
  queue_ = std::move(*queue);
  diagnostic_queue_publish(*queue_);
}

LogCapture::~LogCapture() { diagnostic_queue_shutdown(std::move(queue_)); }

std::vector<std::string> LogCapture::lines() {
  diagnostic_queue_shutdown(std::move(queue_));
  return sink_.chunks();
}

std::string LogCapture::text() {
  diagnostic_queue_shutdown(std::move(queue_));
  return sink_.text();
}

}  // namespace zox
