#pragma once
// The context of the installation pipeline and the boot retry: how they run
// programs, draw random names and read the clock, how the Wi-Fi profile is
// copied, what the boot files need to know of the live system, and the
// record that lets a failed boot setup be retried.

#include <atomic>
#include <cstdint>
#include <span>
#include <string>

#include "base/result.h"
#include "installer/install/retry_record.h"
#include "installer/model/install_plan.h"
#include "installer/model/retry_status.h"
#include "installer/model/wifi_profile.h"
#include "installer/process/command_runner.h"

namespace zox {

// Random bytes, the monotonic clock and a pause, injected so that tests can
// fix the run's names and durations and need not wait. Without `pause` the
// pipeline does not wait at all.
struct InstallIo {
  void* context = nullptr;
  Result<void> (*random_bytes)(void* context, std::span<uint8_t> out) = nullptr;
  uint64_t (*monotonic_ns)(void* context) = nullptr;
  void (*pause)(void* context, uint64_t ns) = nullptr;
};
InstallIo system_install_io() noexcept;

struct InstallerContext {
  InstallIo io = system_install_io();
  CommandRunner runner;
  // The worker's cancel flag (bit 0 set by another thread), handed to every
  // command the pipeline starts while cancellation is not blocked; absent,
  // nothing is cancelled.
  const std::atomic<uint8_t>* cancel = nullptr;
  // Set while a clean-up runs (see CancelBlock): releasing mounts and
  // mappings is never cut short. Only the worker thread touches it.
  bool cancel_blocked = false;
  ProfileCopier profile_copier;
  // The live system's kernel console options, e.g. "console=tty0".
  std::string console_options;
  // Owns its texts; clear_retry_state releases them.
  RetryRecord retry;
  uint32_t software_mode = 0;
};

// Forgets every trace of an earlier boot setup failure.
void clear_retry_state(InstallerContext& context) noexcept;

// What the failure screen may offer: nothing without a record; otherwise a
// retry unless disabled or not retryable, with a passphrase when the target
// is encrypted.
RetryStatus retry_status(const InstallerContext& context) noexcept;

}  // namespace zox
