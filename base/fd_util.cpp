/*
 * Wraps descriptor system calls so each reports a named Error through Result: full writes that
 * retry after signals and short writes, a sink that remembers a failure, close-on-exec pipes,
 * switching non-blocking mode, and reading a whole file under a size cap.
 */
#include "base/fd_util.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace zox {

Result<void> write_all_fd(int fd, std::span<const std::byte> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // Only the unwritten tail is passed: a short write of 3 of 10 bytes leaves done at 3 and asks
    // for the remaining 7.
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
  // The underlying error is dropped here; the sink reports every failure as WriteFailed and keeps
  // its flag set.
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
  // The second fcntl call is skipped when O_NONBLOCK is already as wanted.
  if (next != flags && ::fcntl(fd, F_SETFL, next) != 0) return fail(error_from_errno(errno));
  return {};
}

Result<std::string> read_file_bounded(std::string_view path, size_t max) {
  UniqueFd fd(::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC));
  // UniqueFd closes the file on every return below.
  if (!fd) return fail(error_from_errno(errno));
  std::string text;
  char chunk[4096];
  while (true) {
    ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(error_from_errno(errno));
    if (got == 0) return text;
    // The size check comes before the append, so text never passes max: a file of exactly max
    // bytes is returned, one byte more is refused.
    if (text.size() + static_cast<size_t>(got) > max) return fail(Error::StreamTooLong);
    text.append(chunk, static_cast<size_t>(got));
  }
}

}  // namespace zox
