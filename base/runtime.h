#pragma once
// The threaded I/O layer: concurrent tasks that can be cancelled and awaited,
// each on its own thread (the backend worker, a diagnostics task and a
// command's stdin writer all block, so a fixed pool could starve one behind
// another), condition waits that a cancel flag or a deadline can end, and the
// process environment as a map.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/thread.h"

namespace zox {

// Bit 0 of a cancel flag byte asks whoever reads it to stop. The same byte
// form serves a task's cancel request, the command runner's cancel flag and
// the diagnostics' cancel byte, so one flag can be handed from a task down
// to every command it starts.
inline constexpr uint8_t kCancelBit = 1;
inline bool cancel_requested(const std::atomic<uint8_t>* flag) noexcept {
  return flag != nullptr && (flag->load(std::memory_order_acquire) & kCancelBit) != 0;
}

// A cancel request shared between a task and whoever started it.
class CancelToken {
 public:
  CancelToken() : flag_(std::make_shared<std::atomic<uint8_t>>(0)) {}
  void cancel() const noexcept { flag_->fetch_or(kCancelBit, std::memory_order_acq_rel); }
  bool canceled() const noexcept { return cancel_requested(flag_.get()); }
  // The flag byte itself, valid while any copy of the token lives.
  const std::atomic<uint8_t>* flag() const noexcept { return flag_.get(); }

 private:
  std::shared_ptr<std::atomic<uint8_t>> flag_;
};

// A task runs `body(token)` on its own thread. await() joins it and hands
// back the result; a task never awaited is cancelled and joined when it is
// destroyed or another task is moved over it, so neither waits on a body
// that is itself waiting for its cancel.
template <typename T>
class Task {
 public:
  Task() = default;
  ~Task() { cancel_and_join(); }
  Task(Task&&) noexcept = default;
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      cancel_and_join();
      thread_ = std::move(other.thread_);
      token_ = std::move(other.token_);
      state_ = std::move(other.state_);
    }
    return *this;
  }

  [[nodiscard]] static Result<Task> spawn(std::function<T(CancelToken)> body,
                                          ThreadOptions options = {}) {
    Task task;
    task.state_ = std::make_shared<State>();
    auto state = task.state_;
    CancelToken token = task.token_;
    auto thread = Thread::start(
        [state, token, body = std::move(body)]() mutable {
          state->value.emplace(body(token));
          state->done.store(true, std::memory_order_release);
        },
        options);
    if (!thread) return fail(thread.error());
    task.thread_ = std::move(*thread);
    return task;
  }

  bool valid() const noexcept { return state_ != nullptr; }
  void cancel() const noexcept { token_.cancel(); }
  const CancelToken& token() const noexcept { return token_; }
  // True once the body has returned; the result is read only through await().
  bool done() const noexcept { return state_ && state_->done.load(std::memory_order_acquire); }

  T await() {
    thread_.join();
    T value = std::move(*state_->value);
    state_.reset();
    return value;
  }

 private:
  struct State {
    std::atomic<bool> done{false};
    std::optional<T> value;
  };
  void cancel_and_join() noexcept {
    if (!thread_.joinable()) return;
    token_.cancel();
    thread_.join();
  }
  Thread thread_;
  CancelToken token_;
  std::shared_ptr<State> state_;
};

// A condition that waiters leave when the predicate holds, bit 0 of the
// cancel flag is set or the deadline passes. Cancel flags are polled at least
// every `slice_ms` so a flag set without a notify still ends the wait.
class CancellableCondition {
 public:
  enum class WaitResult { ready, canceled, timed_out };

  // Waits with `lock` held on `mutex`. deadline_ms 0 means no deadline.
  WaitResult wait(std::unique_lock<std::mutex>& lock, const std::function<bool()>& ready,
                  const std::atomic<uint8_t>* cancel, uint64_t deadline_ms, uint64_t slice_ms = 10);
  void notify_all() noexcept { cv_.notify_all(); }
  void notify_one() noexcept { cv_.notify_one(); }

 private:
  std::condition_variable cv_;
};

// The process environment, read once at start-up.
class EnvMap {
 public:
  // Fails with InvalidArgument for an entry with no '=' or an empty name.
  [[nodiscard]] static Result<EnvMap> parse(const char* const* envp);
  [[nodiscard]] static Result<EnvMap> from_pairs(
      std::vector<std::pair<std::string, std::string>> pairs);

  std::optional<std::string_view> get(std::string_view name) const noexcept;
  bool contains(std::string_view name) const noexcept { return get(name).has_value(); }
  const std::vector<std::pair<std::string, std::string>>& entries() const noexcept {
    return entries_;
  }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// Process set-up a program does first, before any thread exists: raise the
// stack limit, install an alternate signal stack and ignore SIGPIPE (a closed
// pipe shows up as EPIPE where it is written). Threads started through
// Thread keep SIGHUP, SIGINT and SIGTERM blocked, so only the main thread
// handles them.
struct RuntimeOptions {
  uint64_t stack_limit_bytes = 64ull << 20;
};
[[nodiscard]] Result<void> runtime_init(RuntimeOptions options = {});

}  // namespace zox
