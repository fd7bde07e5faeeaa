/*
 * Reads the monotonic clock as one nanosecond count and derives millisecond time, the time left
 * before a deadline and a full-length sleep from it, so setting the wall clock never moves a
 * deadline.
 */
#include "base/clock.h"

#include <time.h>

#include <cerrno>

namespace zox {

uint64_t monotonic_ns() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t monotonic_ms() noexcept { return monotonic_ns() / 1000000ull; }

uint64_t ms_until(uint64_t deadline_ms) noexcept {
  uint64_t now = monotonic_ms();
  return deadline_ms > now ? deadline_ms - now : 0;
}

void sleep_for_ms(uint64_t ms) noexcept {
  timespec span{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
  // nanosleep writes the unslept remainder back into span, so each retry after EINTR sleeps only
  // what is left.
  while (::nanosleep(&span, &span) != 0 && errno == EINTR) {
  }
}

}  // namespace zox
