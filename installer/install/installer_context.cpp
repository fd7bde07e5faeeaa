/*
 * Supplies the real random source, monotonic clock and pause behind InstallIo, and derives the
 * failure screen's RetryStatus from the context's RetryRecord, which clear_retry_state resets to
 * its defaults.
 */
#include "installer/install/installer_context.h"

#include <time.h>

#include <cerrno>

#include "base/clock.h"
#include "base/random.h"

namespace zox {

namespace {

Result<void> system_random(void*, std::span<uint8_t> out) { return random_bytes(out); }
uint64_t system_clock(void*) { return monotonic_ns(); }
void system_pause(void*, uint64_t ns) {
  // Splits ns into whole seconds and the rest, e.g. 1'500'000'000 becomes {1, 500'000'000}; on
  // EINTR nanosleep leaves the unslept remainder in left, so the loop sleeps only what remains.
  timespec left{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace

InstallIo system_install_io() noexcept { return {nullptr, &system_random, &system_clock, &system_pause}; }

void clear_retry_state(InstallerContext& context) noexcept { context.retry = RetryRecord{}; }

RetryStatus retry_status(const InstallerContext& context) noexcept {
  const RetryRecord& record = context.retry;
  if (!record.present) return {};
  RetryStatus status;
  status.boot_files_ready = record.boot_files_ready ? 1 : 0;
  status.retry_possible = !record.disabled && record.cause != RetryCause::not_retryable ? 1 : 0;
  status.passphrase_required = record.luks_uuid.has_value() ? 1 : 0;
  return status;
}

}  // namespace zox
