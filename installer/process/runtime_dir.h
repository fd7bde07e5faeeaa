#pragma once
// The installer's runtime directory and its single-instance lock.

#include <string_view>

#include "base/result.h"
#include "base/runtime_dir.h"
#include "base/unique_fd.h"

namespace zox {

inline constexpr std::string_view kMediaTaskLockName = "media-task.lock";

// Holds the exclusive lock on "media-task.lock" until it goes away; closing
// the file releases the lock.
class MediaTaskLock {
 public:
  MediaTaskLock() = default;
  explicit MediaTaskLock(UniqueFd fd) : fd_(std::move(fd)) {}
  bool held() const noexcept { return fd_.valid(); }
  void release() noexcept { fd_.reset(); }

 private:
  UniqueFd fd_;
};

// Takes the single-instance lock (exclusive, non-blocking): MediaTaskBusy
// when another process holds it. The lock file is opened write-only, created
// with mode 0600, never truncated and close-on-exec, so no child keeps the
// lock after the installer ends. Anything but a regular file in its place is
// refused with UnsafeRuntime without waiting.
[[nodiscard]] Result<MediaTaskLock> take_media_task_lock(std::string_view runtime_dir = kRuntimeDir);

}  // namespace zox
