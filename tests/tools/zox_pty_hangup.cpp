// deps: zox_fakes_base
// Test-only: runs a program on a fresh pseudo-terminal, waits until it has
// written a given text, then hangs the terminal up by closing the master.
//   zox-pty-hangup lead-session TEXT PROGRAM [ARGS...]
//     the program leads the terminal's session, so the kernel sends it SIGHUP
//   zox-pty-hangup keep-session TEXT PROGRAM [ARGS...]
//     a wrapper that ignores SIGHUP leads the session and the program runs as
//     its child: the program gets no signal, only a terminal that is gone
// Prints "status=<exit status>" and the program's standard error (kept off
// the terminal) after "stderr:". Exits 0 when the text appeared, else 1.

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/fakes/pty_child.h"

namespace {

int exit_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Reads until the program has written nothing for `quiet_ms`: the text can
// show in the first part of a frame, and a hang-up before the rest is
// written would fail that write instead of reaching the program's poll.
void wait_until_quiet(int master, int quiet_ms) {
  for (;;) {
    pollfd p{.fd = master, .events = POLLIN};
    if (::poll(&p, 1, quiet_ms) <= 0) return;
    char buffer[1024];
    if (::read(master, buffer, sizeof buffer) <= 0) return;
  }
}

int keep_session(char** program) {
  ::signal(SIGHUP, SIG_IGN);
  pid_t pid = ::fork();
  if (pid < 0) return 125;
  if (pid == 0) {
    ::signal(SIGHUP, SIG_DFL);
    ::execv(program[0], program);
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return exit_status(status);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: zox-pty-hangup lead-session|keep-session TEXT PROGRAM [ARGS...]\n");
    return 2;
  }
  std::string how = argv[1];
  std::string text = argv[2];
  char** program = argv + 3;
  if (how != "lead-session" && how != "keep-session") {
    std::fprintf(stderr, "unknown way %s\n", how.c_str());
    return 2;
  }
  int errors[2];
  if (::pipe2(errors, O_CLOEXEC) != 0) return 1;

  bool appeared = false;
  std::string seen;
  auto run = zox::fakes::run_on_pty(
      [&] {
        ::dup2(errors[1], STDERR_FILENO);
        if (how == "keep-session") return keep_session(program);
        ::execv(program[0], program);
        return 127;
      },
      winsize{24, 80, 0, 0},
      [&](int& master) {
        ::close(errors[1]);
        appeared = zox::fakes::wait_for_output(master, seen, text, 10000);
        if (appeared) wait_until_quiet(master, 300);
        ::close(master);
        master = -1;
      });

  std::string stderr_text;
  char buffer[1024];
  ssize_t n;
  while ((n = ::read(errors[0], buffer, sizeof buffer)) > 0) stderr_text.append(buffer, static_cast<size_t>(n));
  std::printf("status=%d\nstderr:\n%s", exit_status(run.status), stderr_text.c_str());
  if (!appeared) std::printf("text never appeared: %s\n", text.c_str());
  return appeared ? 0 : 1;
}
