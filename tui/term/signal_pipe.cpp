/*
 * Turns SIGHUP, SIGINT and SIGTERM into wakeups for a poll loop. install_signal_pipe creates a
 * non-blocking, close-on-exec pipe and publishes its write end in a process-wide atomic. It then
 * installs console_signal_handler for all three signals, saving their previous actions in the
 * SignalPipe. The handler records the signal in atomics and writes one byte, which wait_for_signal
 * polls for and drain_signal_pipe empties; the pending flag stays set until the next install
 * clears it. console_restore_signals, also run by the destructor and on the target of a move
 * assignment, puts the saved actions back and closes both ends.
 */
#include "tui/term/signal_pipe.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <utility>

namespace zox {
namespace {

// Lock-free single bytes and an int, so the handler may touch them.
std::atomic<uint8_t> g_last_signal{0};
std::atomic<bool> g_interrupt_received{false};
std::atomic<bool> g_signal_pending{false};
// -1 means no pipe is published, and the handler then only records the signal.
std::atomic<int> g_signal_pipe_write_fd{-1};
static_assert(std::atomic<uint8_t>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

constexpr int kSignals[] = {SIGHUP, SIGINT, SIGTERM};

// Maps a signal to the field holding its previous action; any number other than SIGHUP or SIGINT
// lands in previous_term, and only the three values of kSignals reach this.
struct sigaction* previous_slot(SignalPipe& pipe, int signal_number) noexcept {
  switch (signal_number) {
    case SIGHUP: return &pipe.previous_hup;
    case SIGINT: return &pipe.previous_int;
    default: return &pipe.previous_term;
  }
}

}  // namespace

extern "C" void console_signal_handler(int signal_number) {
  // The write below may change errno, so it is saved and put back for the code the signal
  // interrupted.
  int saved_errno = errno;
  g_last_signal.store(static_cast<uint8_t>(signal_number), std::memory_order_relaxed);
  if (signal_number == SIGINT) g_interrupt_received.store(true, std::memory_order_relaxed);
  // A release store after the two relaxed ones, so a reader whose acquire load sees pending also
  // sees last_signal and the interrupt flag.
  g_signal_pending.store(true, std::memory_order_release);
  int fd = g_signal_pipe_write_fd.load(std::memory_order_acquire);
  if (fd >= 0) {
    const uint8_t byte = 0x01;
    // A full pipe already wakes the reader; nothing more to do.
    [[maybe_unused]] ssize_t ignored = ::write(fd, &byte, 1);
  }
  errno = saved_errno;
}

Result<SignalPipe> install_signal_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return fail(Error::SignalPipeFailed);
  SignalPipe pipe;
  pipe.read_fd = fds[0];
  pipe.write_fd = fds[1];

  // The write end is published before the handler is installed, so the first signal delivered
  // already finds the pipe.
  g_signal_pipe_write_fd.store(pipe.write_fd, std::memory_order_release);
  g_signal_pending.store(false, std::memory_order_release);
  g_interrupt_received.store(false, std::memory_order_release);
  g_last_signal.store(0, std::memory_order_release);

  struct sigaction action{};
  action.sa_handler = console_signal_handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: poll and read end with EINTR
  // Each old action goes into the slot previous_slot names, for console_restore_signals to put
  // back.
  for (int signal_number : kSignals) ::sigaction(signal_number, &action, previous_slot(pipe, signal_number));
  pipe.installed = true;
  return pipe;
}

void console_restore_signals(SignalPipe& pipe) noexcept {
  if (pipe.installed) {
    for (int signal_number : kSignals) ::sigaction(signal_number, previous_slot(pipe, signal_number), nullptr);
    pipe.installed = false;
  }
  // Only withdraw the write end when it is ours; a newer pipe may own the slot.
  int expected = pipe.write_fd;
  // The compare-exchange clears the slot only while it still holds this pipe's write end; a value
  // stored by a later install stays.
  if (expected >= 0) g_signal_pipe_write_fd.compare_exchange_strong(expected, -1);
  if (pipe.read_fd >= 0) ::close(std::exchange(pipe.read_fd, -1));
  if (pipe.write_fd >= 0) ::close(std::exchange(pipe.write_fd, -1));
}

bool wait_for_signal(const SignalPipe& pipe, int timeout_ms) noexcept {
  // A signal recorded before the call, even one whose byte was already drained, returns true at
  // once without polling.
  if (signal_pending()) return true;
  if (pipe.read_fd < 0) return false;
  pollfd p{.fd = pipe.read_fd, .events = POLLIN, .revents = 0};
  // A handler that ran during the poll left its byte in the pipe.
  while (::poll(&p, 1, timeout_ms) < 0 && errno == EINTR) {
  }
  // Returns the flag, not poll's result: a timeout gives false unless a signal arrived meanwhile,
  // and any byte stays in the pipe for drain_signal_pipe.
  return signal_pending();
}

void drain_signal_pipe(const SignalPipe& pipe) noexcept {
  if (pipe.read_fd < 0) return;
  uint8_t scratch[32];
  for (;;) {
    ssize_t n = ::read(pipe.read_fd, scratch, sizeof scratch);
    // Reads until read stops returning data; on the non-blocking read end that happens once it is
    // empty, so this never blocks.
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    break;
  }
}

uint8_t last_signal() noexcept { return g_last_signal.load(std::memory_order_acquire); }
bool interrupt_received() noexcept { return g_interrupt_received.load(std::memory_order_acquire); }
bool signal_pending() noexcept { return g_signal_pending.load(std::memory_order_acquire); }

// A moved-from pipe has both descriptors at -1 and installed false, so restoring it here does
// nothing.
SignalPipe::~SignalPipe() { console_restore_signals(*this); }

SignalPipe::SignalPipe(SignalPipe&& other) noexcept
    : previous_hup(other.previous_hup),
      previous_int(other.previous_int),
      previous_term(other.previous_term),
      read_fd(std::exchange(other.read_fd, -1)),
      write_fd(std::exchange(other.write_fd, -1)),
      installed(std::exchange(other.installed, false)) {}

SignalPipe& SignalPipe::operator=(SignalPipe&& other) noexcept {
  if (this != &other) {
    // This pipe's own actions are reinstated and its descriptors closed before it takes over the
    // other's, so neither is lost.
    console_restore_signals(*this);
    previous_hup = other.previous_hup;
    previous_int = other.previous_int;
    previous_term = other.previous_term;
    read_fd = std::exchange(other.read_fd, -1);
    write_fd = std::exchange(other.write_fd, -1);
    installed = std::exchange(other.installed, false);
  }
  return *this;
}

}  // namespace zox
