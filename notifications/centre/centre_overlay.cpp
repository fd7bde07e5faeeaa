/*
 * Runs the desktop's overlay command as a child with descriptors 0 to 2 on /dev/null, then polls
 * it every 10 ms until it exits or the time limit passes. Success needs a normal exit with status
 * 0; on the limit the child is killed and reaped before the error returns.
 */
#include "notifications/centre/centre_overlay.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>

#include "base/clock.h"

extern char** environ;

namespace zox {
namespace {

// Destroys the spawn actions only once init has succeeded, so every early return after that point
// frees them.
struct FileActions {
  posix_spawn_file_actions_t actions;
  bool ready = false;
  ~FileActions() {
    if (ready) posix_spawn_file_actions_destroy(&actions);
  }
};

void sleep_ms(long ms) {
  // Only called with 10 here; tv_nsec must stay below one second, so ms must stay under 1000.
  timespec pause{0, ms * 1'000'000};
  ::nanosleep(&pause, nullptr);
}

}  // namespace

Result<void> set_overlay_visible(OverlayWish wish) {
  FileActions files;
  if (posix_spawn_file_actions_init(&files.actions) != 0) return fail(Error::SpawnFailed);
  files.ready = true;
  for (int fd = 0; fd <= 2; ++fd) {
    if (posix_spawn_file_actions_addopen(&files.actions, fd, "/dev/null", O_RDWR, 0) != 0) {
      return fail(Error::SpawnFailed);
    }
  }
  // The desktop's command is looked up on PATH: where it lives is the
  // desktop's business, not ours.
  char program[] = "workspace";
  char overlay[] = "overlay";
  char notifications[] = "notifications";
  char show[] = "show";
  char hide[] = "hide";
  char* argv[] = {program, overlay, notifications, wish == OverlayWish::show ? show : hide, nullptr};
  pid_t child = -1;
  if (posix_spawnp(&child, program, &files.actions, nullptr, argv, environ) != 0) {
    return fail(Error::SpawnFailed);
  }

  const uint64_t start = monotonic_ms();
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) break;
    if (done < 0 && errno != EINTR) return fail(Error::WaitFailed);
    if (monotonic_ms() - start >= kOverlayCommandLimitMs) {
      ::kill(child, SIGKILL);
      // A blocking wait after the kill reaps the child so it does not stay behind as a zombie.
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      return fail(Error::WorkspaceTimeout);
    }
    sleep_ms(10);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail(Error::WorkspaceFailed);
  return {};
}

}  // namespace zox
