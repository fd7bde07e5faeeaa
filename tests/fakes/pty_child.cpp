#include "tests/fakes/pty_child.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zox::fakes {
namespace {

// A terminal starts its program with every signal unblocked and the
// termination signals at their defaults, whatever the terminal itself
// inherited: a test run started with SIGHUP blocked or ignored must still
// see the child get the hang-up like it would under a real terminal.
void reset_signals_like_a_terminal() {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int signal_number : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) {
    struct sigaction now{};
    if (::sigaction(signal_number, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) {
      ::signal(signal_number, SIG_DFL);
    }
  }
}

}  // namespace

PtyRun run_on_pty(const std::function<int()>& child, winsize size,
                  const std::function<void(int& master)>& driver) {
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid == 0) {
    reset_signals_like_a_terminal();
    ::_exit(child());
  }
  PtyRun run;
  if (pid < 0) return run;
  if (driver) driver(master);
  char buffer[4096];
  while (master >= 0) {
    ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n > 0) {
      run.output.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // EIO once the child has closed its last descriptor of the pty
  }
  ::waitpid(pid, &run.status, 0);
  if (master >= 0) ::close(master);
  return run;
}

bool wait_for_output(int master, std::string& seen, const std::string& text, int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (seen.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{.fd = master, .events = POLLIN};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[1024];
    ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) return false;
    seen.append(buffer, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace zox::fakes
