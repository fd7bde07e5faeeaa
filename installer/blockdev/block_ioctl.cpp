/*
 * Wraps the block-device ioctls in Result-returning functions. query zero-initialises the answer,
 * issues the request and converts errno on failure.
 */
#include "installer/blockdev/block_ioctl.h"

#include <linux/fs.h>
#include <sys/ioctl.h>

#include <cerrno>

#ifndef BLKGETDISKSEQ
// Fallback for kernel headers that lack this request.
#define BLKGETDISKSEQ _IOR(0x12, 128, __u64)
#endif

namespace zox {
namespace {

template <typename T>
Result<T> query(int fd, unsigned long request) {
  T value{};
  if (ioctl(fd, request, &value) != 0) return fail(error_from_errno(errno));
  return value;
}

}  // namespace

Result<uint64_t> block_disk_seq(int fd) { return query<uint64_t>(fd, BLKGETDISKSEQ); }

Result<uint64_t> block_size_bytes(int fd) { return query<uint64_t>(fd, BLKGETSIZE64); }

Result<uint32_t> block_logical_sector_size(int fd) {
  int size = TRY(query<int>(fd, BLKSSZGET));
  // A negative size becomes InvalidIdentity instead of wrapping to a huge unsigned value.
  if (size < 0) return fail(Error::InvalidIdentity);
  return static_cast<uint32_t>(size);
}

Result<int> block_read_only_flag(int fd) { return query<int>(fd, BLKROGET); }

Result<void> block_set_read_only_flag(int fd, bool read_only) {
  int value = read_only ? 1 : 0;
  if (ioctl(fd, BLKROSET, &value) != 0) return fail(error_from_errno(errno));
  return {};
}

}  // namespace zox
