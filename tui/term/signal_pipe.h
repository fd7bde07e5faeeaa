#pragma once
// SIGHUP, SIGINT and SIGTERM as events a poll loop can wait for: one handler
// records the signal in process-wide atomic values and writes one byte to a
// self-pipe; the readers decide what the signal means.

#include <csignal>
#include <cstdint>

#include "base/result.h"

namespace zox {

// The previous actions of the three signals and the self-pipe. Move-only; a
// pipe still installed when it goes away is removed as by
// console_restore_signals.
class SignalPipe {
 public:
  SignalPipe() = default;
  ~SignalPipe();
  SignalPipe(const SignalPipe&) = delete;
  SignalPipe& operator=(const SignalPipe&) = delete;
  SignalPipe(SignalPipe&& other) noexcept;
  SignalPipe& operator=(SignalPipe&& other) noexcept;

  struct sigaction previous_hup{};
  struct sigaction previous_int{};
  struct sigaction previous_term{};
  int read_fd = -1;
  int write_fd = -1;
  bool installed = false;
};

// Makes the non-blocking self-pipe, publishes its write end to the handler,
// clears the recorded signal and installs the handler without SA_RESTART, so
// a signal also interrupts a blocking poll or read on the main thread (the
// only thread that takes these signals). SignalPipeFailed when the pipe
// cannot be made.
[[nodiscard]] Result<SignalPipe> install_signal_pipe();

// Puts the previous actions back, withdraws the write end from the handler
// and closes both ends. Safe to call twice.
void console_restore_signals(SignalPipe& pipe) noexcept;

// The handler itself: atomic stores and one write, nothing else.
extern "C" void console_signal_handler(int signal_number);

// Waits up to `timeout_ms` for a signal to arrive; true once one has.
bool wait_for_signal(const SignalPipe& pipe, int timeout_ms) noexcept;

// Reads and discards what waits in the self-pipe.
void drain_signal_pipe(const SignalPipe& pipe) noexcept;

// The recorded signal state, read with atomic loads.
uint8_t last_signal() noexcept;
bool interrupt_received() noexcept;
bool signal_pending() noexcept;

}  // namespace zox
