#include "tests/fakes/log_capture.h"

#include <cstdlib>

namespace zox {

LogCapture::LogCapture() {
  auto queue = diagnostic_queue_start({this, &LogCapture::write});
  if (!queue) std::abort();
  queue_ = std::move(*queue);
  diagnostic_queue_publish(*queue_);
}

LogCapture::~LogCapture() { diagnostic_queue_shutdown(std::move(queue_)); }

std::vector<std::string> LogCapture::lines() {
  diagnostic_queue_shutdown(std::move(queue_));
  std::lock_guard guard(lock_);
  return lines_;
}

void LogCapture::write(void* context, const char* bytes, size_t length) noexcept {
  auto* self = static_cast<LogCapture*>(context);
  std::lock_guard guard(self->lock_);
  self->lines_.emplace_back(bytes, length);
}

}  // namespace zox
