#pragma once
// Small helpers over file descriptors that return results.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"

namespace zox {

// Writes every byte, resuming after EINTR and short writes. EAGAIN on a
// non-blocking descriptor is returned as WouldBlock; a write that moves
// nothing is WriteFailed.
[[nodiscard]] Result<void> write_all_fd(int fd, std::span<const std::byte> bytes);
[[nodiscard]] Result<void> write_all_fd(int fd, std::string_view text);

// A descriptor that output leaves through, with a sticky failed flag: once a
// write fails, the owner sees it after every later write. The terminal's
// output and the renderer's frame sink are one of these.
struct FdSink {
  int fd = -1;
  bool failed = false;
};

// Writes every byte as above; a failure sets the flag and is WriteFailed.
[[nodiscard]] Result<void> write_all_fd(FdSink& sink, std::string_view bytes);

// A pipe whose ends are close-on-exec; `nonblocking` applies to both ends.
struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};
enum class Blocking : bool { blocking, nonblocking };
[[nodiscard]] Result<Pipe> make_pipe(Blocking mode);

[[nodiscard]] Result<void> set_nonblocking(int fd, bool nonblocking);

// The whole file, refused with StreamTooLong past `max` bytes.
[[nodiscard]] Result<std::string> read_file_bounded(std::string_view path, size_t max);

}  // namespace zox
