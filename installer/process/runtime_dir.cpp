#include "installer/process/runtime_dir.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zox {

namespace {

// A failed open of the lock file: something other than a regular file in its
// place (a symbolic link, a directory, a FIFO without a reader, a socket) is
// an unsafe runtime directory rather than an ordinary open error.
bool is_regular_or_absent(int dir, const std::string& name) {
  struct stat st{};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return true;
  return S_ISREG(st.st_mode);
}

}  // namespace

Result<MediaTaskLock> take_media_task_lock(std::string_view runtime_dir) {
  UniqueFd dir = TRY(open_runtime_dir(runtime_dir));
  std::string name(kMediaTaskLockName);
  // O_NONBLOCK keeps a FIFO planted in place of the lock file from holding
  // the open until a reader appears; the type check below then refuses it.
  int fd = ::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) {
    int open_errno = errno;
    if (!is_regular_or_absent(dir.get(), name)) return fail(Error::UnsafeRuntime);
    return fail(error_from_errno(open_errno));
  }
  UniqueFd lock(fd);
  struct stat st{};
  if (::fstat(lock.get(), &st) != 0) return fail(error_from_errno(errno));
  if (!S_ISREG(st.st_mode)) return fail(Error::UnsafeRuntime);
  int flags = ::fcntl(lock.get(), F_GETFL);
  if (flags < 0 || ::fcntl(lock.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(error_from_errno(errno));
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return fail(Error::MediaTaskBusy);
  return MediaTaskLock(std::move(lock));
}

}  // namespace zox
