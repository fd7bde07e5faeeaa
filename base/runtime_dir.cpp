#include "base/runtime_dir.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace zox {

Result<UniqueFd> open_runtime_dir(std::string_view path) {
  std::string dir(path);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(error_from_errno(errno));
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A symbolic link or a non-directory in place of the directory.
    if (errno == ELOOP || errno == ENOTDIR) return fail(Error::UnsafeRuntime);
    return fail(error_from_errno(errno));
  }
  UniqueFd handle(fd);
  struct stat st{};
  if (::fstat(handle.get(), &st) != 0) return fail(error_from_errno(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0077) != 0)
    return fail(Error::UnsafeRuntime);
  return handle;
}

}  // namespace zox
