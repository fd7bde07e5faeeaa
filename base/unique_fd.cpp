/*
 * Closes the held descriptor unless it equals fd, then adopts fd.
 */
#include "base/unique_fd.h"

#include <unistd.h>

namespace zox {

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

}  // namespace zox
