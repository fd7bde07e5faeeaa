/*
 * Keeps the error names in one table built from the same list as the Error enum, so an error's
 * numeric code is its index into the table. The functions translate between codes, names and errno
 * values. error_from_errno also records the errno it mapped in a per-thread slot that last_errno
 * reads back, so a caller must read it on the same thread before the next mapping overwrites it.
 */
#include "base/error.h"

#include <cerrno>

namespace zox {
namespace {

constexpr std::string_view kNames[] = {
    "None",
#define ZOX_ERROR(name) #name,
#include "base/error_list.h"
#undef ZOX_ERROR
};

// Index 0 is None and each listed error follows in order, so the table and the enum must grow
// together or the build stops here.
static_assert(std::size(kNames) == static_cast<size_t>(Error::Count_));

thread_local int t_last_errno = 0;

}  // namespace

std::string_view error_name(Error error) noexcept {
  auto index = static_cast<size_t>(error);
  if (index >= std::size(kNames)) return "Unknown";
  return kNames[index];
}

Error error_from_code(uint16_t code) noexcept {
  // A stored code of 60000, for example, lies past Count_ and reads as Unexpected rather than
  // becoming a value the enum does not name.
  if (code >= static_cast<uint16_t>(Error::Count_)) return Error::Unexpected;
  return static_cast<Error>(code);
}

Error error_from_name(std::string_view name) noexcept {
  // Starting at 1 skips the name "None", so an unknown name and "None" both come back as None.
  for (size_t i = 1; i < std::size(kNames); ++i)
    if (kNames[i] == name) return static_cast<Error>(i);
  return Error::None;
}

Error error_from_errno(int errnum) noexcept {
  t_last_errno = errnum;
  // EPERM and EACCES, ENXIO and ENODEV, and EMFILE and ENFILE each share one name, so only
  // last_errno tells them apart; any errno not listed is Unexpected.
  switch (errnum) {
    case EPERM:
    case EACCES: return Error::AccessDenied;
    case ENOENT: return Error::FileNotFound;
    case ESRCH: return Error::ProcessNotFound;
    case EINTR: return Error::Interrupted;
    case EIO: return Error::InputOutput;
    case ENXIO:
    case ENODEV: return Error::NoDevice;
    case EAGAIN: return Error::WouldBlock;
    case ENOMEM: return Error::OutOfMemory;
    case EBUSY: return Error::Busy;
    case EEXIST: return Error::PathAlreadyExists;
    case ENOTDIR: return Error::NotDir;
    case EISDIR: return Error::IsDir;
    case EINVAL: return Error::InvalidArgument;
    case ENOTTY: return Error::NotATerminal;
    case EFBIG: return Error::FileTooLarge;
    case ENOSPC: return Error::NoSpaceLeft;
    case EROFS: return Error::ReadOnlyFileSystem;
    case EPIPE: return Error::BrokenPipe;
    case ENAMETOOLONG: return Error::NameTooLong;
    case ELOOP: return Error::SymLinkLoop;
    case ETIMEDOUT: return Error::Timeout;
    case EOPNOTSUPP: return Error::NotSupported;
    case ECANCELED: return Error::Canceled;
    case EMFILE:
    case ENFILE: return Error::SystemResources;
    default: return Error::Unexpected;
  }
}

int last_errno() noexcept { return t_last_errno; }

}  // namespace zox
