#pragma once
// The datagram socket through which systemd-repart reports its phases and
// percentages (NOTIFY_SOCKET). The runner creates one per command that asks
// for progress and removes its path again when the command ends.

#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"

namespace zox {

struct ProgressCallback;

// Usable socket paths are 1 to 107 bytes without a NUL byte.
bool notify_path_usable(std::string_view path) noexcept;

class NotifySocket {
 public:
  NotifySocket() = default;
  ~NotifySocket() { close(); }
  NotifySocket(NotifySocket&& other) noexcept = default;
  NotifySocket& operator=(NotifySocket&& other) noexcept = default;

  // Creates a non-blocking, close-on-exec AF_UNIX datagram socket bound to
  // `path`. Only datagrams from root or from this process's own user are
  // taken: anyone else who can reach the path could otherwise feed the
  // progress display.
  [[nodiscard]] static Result<NotifySocket> bind(std::string_view path);

  // One pass over what is waiting: up to 128 datagrams of at most 1024
  // bytes (longer ones are dropped), each handed to `callback` when it
  // parses as progress.
  void drain(const ProgressCallback& callback) noexcept;

  bool valid() const noexcept { return fd_.valid(); }
  // Closes the socket and removes its path (only a path this socket bound).
  void close() noexcept;

 private:
  UniqueFd fd_;
  std::string path_;
};

}  // namespace zox
