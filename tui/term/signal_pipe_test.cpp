#include "tui/term/signal_pipe.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zox {
namespace {

bool readable(int fd) {
  pollfd p{.fd = fd, .events = POLLIN};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

TEST(SignalPipe, TermIsRecordedAndWakesThePipe) {
  auto pipe = install_signal_pipe();
  ASSERT_TRUE(pipe);
  EXPECT_FALSE(signal_pending());
  EXPECT_FALSE(readable(pipe->read_fd));

  ::raise(SIGTERM);
  EXPECT_EQ(last_signal(), SIGTERM);
  EXPECT_TRUE(signal_pending());
  EXPECT_FALSE(interrupt_received());
  EXPECT_TRUE(readable(pipe->read_fd));

  drain_signal_pipe(*pipe);
  EXPECT_FALSE(readable(pipe->read_fd));
  EXPECT_TRUE(signal_pending()) << "only the reader consumes the flag";
  console_restore_signals(*pipe);
}

// A signal sent by another process while the wait runs ends it; without one
// the wait gives up after its time.
TEST(SignalPipe, WaitForSignalEndsWhenOneArrives) {
  auto pipe = install_signal_pipe();
  ASSERT_TRUE(pipe);
  EXPECT_FALSE(wait_for_signal(*pipe, 10));
  pid_t sender = ::fork();
  if (sender == 0) {
    ::usleep(20'000);
    ::kill(::getppid(), SIGHUP);
    ::_exit(0);
  }
  EXPECT_TRUE(wait_for_signal(*pipe, 60'000));
  EXPECT_EQ(last_signal(), SIGHUP);
  int status = 0;
  ::waitpid(sender, &status, 0);
  console_restore_signals(*pipe);
}

TEST(SignalPipe, InterruptIsRememberedAndInstallClearsIt) {
  {
    auto pipe = install_signal_pipe();
    ASSERT_TRUE(pipe);
    ::raise(SIGINT);
    ::raise(SIGHUP);
    EXPECT_EQ(last_signal(), SIGHUP);
    EXPECT_TRUE(interrupt_received());
  }
  auto pipe = install_signal_pipe();
  ASSERT_TRUE(pipe);
  EXPECT_EQ(last_signal(), 0);
  EXPECT_FALSE(interrupt_received());
  EXPECT_FALSE(signal_pending());
}

TEST(SignalPipe, RestorePutsThePreviousActionBack) {
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGHUP, &ignore, nullptr);
  auto pipe = install_signal_pipe();
  ASSERT_TRUE(pipe);
  struct sigaction now{};
  ::sigaction(SIGHUP, nullptr, &now);
  EXPECT_EQ(now.sa_handler, console_signal_handler);
  EXPECT_EQ(now.sa_flags & SA_RESTART, 0) << "a signal must interrupt poll and read";

  console_restore_signals(*pipe);
  ::sigaction(SIGHUP, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  EXPECT_EQ(pipe->read_fd, -1);
  // With no pipe installed the handler only records.
  console_signal_handler(SIGTERM);
  EXPECT_EQ(last_signal(), SIGTERM);
}

TEST(SignalPipe, SignalInterruptsABlockingPoll) {
  auto pipe = install_signal_pipe();
  ASSERT_TRUE(pipe);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::alarm(0);
  // A child sends the signal while the parent blocks in poll on a silent
  // pipe. It keeps sending until it is stopped: on a busy machine the first
  // signal may land before the parent reaches poll.
  pid_t child = ::fork();
  if (child == 0) {
    for (;;) {
      ::usleep(50 * 1000);
      ::kill(::getppid(), SIGTERM);
    }
  }
  pollfd p{.fd = fds[0], .events = POLLIN};
  int rc = ::poll(&p, 1, 5000);
  int saved = errno;
  ::kill(child, SIGKILL);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(saved, EINTR);
  EXPECT_TRUE(signal_pending());
  ::waitpid(child, nullptr, 0);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace zox
