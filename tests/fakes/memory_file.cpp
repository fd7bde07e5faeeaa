/*
 * Keeps its own read offset into a memfd: take and pending measure the end with lseek, which also
 * moves the shared file offset to the end where writes land anyway, and take reads with pread from
 * the offset. discard truncates and rewinds, so the next write starts at byte 0.
 */
#include "tests/fakes/memory_file.h"

#include <sys/mman.h>
#include <unistd.h>

namespace zox::testing {

Result<MemoryFile> MemoryFile::create(const char* name) {
  UniqueFd fd(memfd_create(name, MFD_CLOEXEC));
  if (!fd) return fail(Error::Unexpected);
  return MemoryFile(std::move(fd));
}

off_t MemoryFile::pending() const {
  off_t end = lseek(fd_.get(), 0, SEEK_END);
  return end > read_at_ ? end - read_at_ : 0;
}

std::string MemoryFile::take() {
  off_t end = lseek(fd_.get(), 0, SEEK_END);
  std::string bytes(end > read_at_ ? static_cast<size_t>(end - read_at_) : 0, '\0');
  if (!bytes.empty() && pread(fd_.get(), bytes.data(), bytes.size(), read_at_) != static_cast<ssize_t>(bytes.size()))
    bytes.clear();
  read_at_ = end;
  // Once over 1 MiB has been taken, the file is emptied; everything up to `end` was just returned,
  // so nothing pending is lost.
  if (read_at_ > (1 << 20)) discard();
  return bytes;
}

void MemoryFile::discard() {
  if (ftruncate(fd_.get(), 0) == 0) {
    lseek(fd_.get(), 0, SEEK_SET);
    read_at_ = 0;
  }
}

}  // namespace zox::testing
