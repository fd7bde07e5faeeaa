#include "installer/process/mount_namespace.h"

#include <cerrno>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <unistd.h>

#include "base/fd_util.h"

namespace zox {
namespace {

constexpr size_t kMountinfoLimit = 2u << 20;

Result<std::string> read_link(const char* path) {
  char target[128];
  ssize_t n = ::readlink(path, target, sizeof target);
  if (n < 0) return fail(error_from_errno(errno));
  if (static_cast<size_t>(n) >= sizeof target) return fail(Error::NameTooLong);
  return std::string(target, static_cast<size_t>(n));
}

}  // namespace

Result<void> check_private_mount_namespace() {
  // thread-self, not self: the namespace belongs to each thread, and only a
  // look at the caller's own proves that the caller is inside it.
  std::string mountinfo = TRY(read_file_bounded("/proc/thread-self/mountinfo", kMountinfoLimit));
  if (mountinfo.find(" shared:") != std::string::npos) return fail(Error::SharedMountNamespace);
  std::string own = TRY(read_link("/proc/thread-self/ns/mnt"));
  std::string init = TRY(read_link("/proc/1/ns/mnt"));
  if (own == init) return fail(Error::SharedMountNamespace);
  return {};
}

Result<void> make_mount_namespace_private() {
  if (::unshare(CLONE_NEWNS) != 0) return fail(Error::MountNamespaceUnavailable);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return fail(Error::PrivatePropagationFailed);
  return {};
}

}  // namespace zox
