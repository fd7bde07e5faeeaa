#include "base/fd_util.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace zox {

Result<void> write_all_fd(int fd, std::span<const std::byte> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(error_from_errno(errno));
    }
    // A descriptor that takes nothing would be asked again for ever.
    if (n == 0) return fail(Error::WriteFailed);
    done += static_cast<size_t>(n);
  }
  return {};
}

Result<void> write_all_fd(int fd, std::string_view text) {
  return write_all_fd(fd, std::as_bytes(std::span(text.data(), text.size())));
}

Result<void> write_all_fd(FdSink& sink, std::string_view bytes) {
  if (!write_all_fd(sink.fd, bytes)) {
    sink.failed = true;
    return fail(Error::WriteFailed);
  }
  return {};
}

Result<Pipe> make_pipe(Blocking mode) {
  int fds[2];
  int flags = O_CLOEXEC | (mode == Blocking::nonblocking ? O_NONBLOCK : 0);
  if (::pipe2(fds, flags) != 0) return fail(error_from_errno(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Result<void> set_nonblocking(int fd, bool nonblocking) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return fail(error_from_errno(errno));
  int next = nonblocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (next != flags && ::fcntl(fd, F_SETFL, next) != 0) return fail(error_from_errno(errno));
  return {};
}

}  // namespace zox
