#pragma once
// Threads with an explicit stack size and guard page. A Thread joins in its
// destructor, so no thread outlives the object that started it.

#include <cstddef>
#include <functional>
#include <pthread.h>

#include "base/result.h"

namespace zox {

struct ThreadOptions {
  size_t stack_size = 0;  // 0: the system default
  size_t guard_size = 4096;
};

class Thread {
 public:
  Thread() = default;
  ~Thread() { join(); }
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;

  // Starts `body` on a new thread. Failures: SystemResources when the system
  // refuses a thread (EAGAIN), OutOfMemory, Unexpected otherwise.
  [[nodiscard]] static Result<Thread> start(std::function<void()> body, ThreadOptions options = {});

  bool joinable() const noexcept { return started_; }
  void join() noexcept;

 private:
  pthread_t handle_{};
  bool started_ = false;
};

}  // namespace zox
