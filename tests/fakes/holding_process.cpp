/*
 * Forks a child that opens every path, optionally with its own process group and a forked
 * grandchild, then sleeps forever. A pipe tells the parent the opens succeeded and carries the
 * grandchild's pid. The destructor kills and reaps the child.
 */
#include "tests/fakes/holding_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

namespace zox {

HoldingProcess::HoldingProcess(const std::vector<std::string>& paths, HoldOptions options)
    : own_group_(options.own_group) {
  int ready[2];
  // O_CLOEXEC keeps the pipe out of anything the child might exec.
  if (::pipe2(ready, O_CLOEXEC) != 0) return;
  // The path pointers are gathered before fork, so the child needs no allocation.
  std::vector<const char*> names;
  for (const std::string& path : paths) names.push_back(path.c_str());
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only calls that are safe after a fork of a threaded program.
    ::close(ready[0]);
    if (options.own_group && ::setpgid(0, 0) != 0) ::_exit(1);
    for (const char* name : names)
      if (::open(name, O_RDONLY) < 0) ::_exit(1);
    pid_t child = 0;
    // The grandchild inherits the open files and the process group.
    if (options.forked_child) {
      child = ::fork();
      if (child == 0) {
        ::close(ready[1]);
        for (;;) ::pause();
      }
    }
    (void)!::write(ready[1], &child, sizeof child);
    ::close(ready[1]);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  pid_t child = 0;
  ssize_t got = ::read(ready[0], &child, sizeof child);
  ::close(ready[0]);
  // If fork failed, the read above got 0 and pid_ stays -1.
  if (pid < 0) return;
  pid_ = pid;
  // A short read means the child exited on a failed setpgid or open, so it is reaped and marked
  // gone.
  if (got != sizeof child) {
    ::waitpid(pid, nullptr, 0);
    pid_ = -1;
    return;
  }
  child_ = child == 0 ? -1 : child;
}

HoldingProcess::~HoldingProcess() {
  if (pid_ <= 0) return;
  // Killing the group reaches the grandchild. Only the direct child is reaped here.
  if (own_group_) ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

bool HoldingProcess::running(pid_t pid) {
  if (pid <= 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  // The state letter follows ") " in /proc/PID/stat. rfind is used because the command name may
  // hold ')'. A missing file gives empty text and so false.
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

}  // namespace zox
