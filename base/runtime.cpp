/*
 * Holds the out-of-line parts of the runtime layer: the sliced condition wait, parsing and lookup
 * of the environment map, and process set-up. The wait loop checks readiness, then cancel, then
 * the deadline each time it wakes, so a spurious wake or a flag set without a notify costs at most
 * one slice.
 */
#include "base/runtime.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>

#include "base/clock.h"

namespace zox {

CancellableCondition::WaitResult CancellableCondition::wait(std::unique_lock<std::mutex>& lock,
                                                            const std::function<bool()>& ready,
                                                            const std::atomic<uint8_t>* cancel,
                                                            uint64_t deadline_ms,
                                                            uint64_t slice_ms) {
  // A predicate that holds wins over a cancel set at the same moment, and a cancel wins over a
  // deadline that has passed.
  for (;;) {
    if (ready()) return WaitResult::ready;
    if (cancel_requested(cancel)) return WaitResult::canceled;
    uint64_t slice = slice_ms;
    if (deadline_ms != 0) {
      uint64_t left = ms_until(deadline_ms);
      if (left == 0) return WaitResult::timed_out;
      // With a 10 ms slice and 4 ms left, the last sleep is 4 ms, so the deadline is not overshot
      // by a whole slice.
      if (left < slice) slice = left;
    }
    // wait_for releases the lock while sleeping and takes it again before returning, so ready()
    // always runs with the lock held.
    cv_.wait_for(lock, std::chrono::milliseconds(slice));
  }
}

Result<EnvMap> EnvMap::parse(const char* const* envp) {
  EnvMap map;
  if (envp == nullptr) return map;
  try {
    for (const char* const* entry = envp; *entry != nullptr; ++entry) {
      std::string_view text(*entry);
      size_t eq = text.find('=');
      // Only the first '=' splits, so "A=b=c" gives name A and value "b=c"; an empty value, as in
      // "B=", is allowed.
      if (eq == std::string_view::npos || eq == 0) return fail(Error::InvalidArgument);
      // Entries keep their input order and duplicates are kept, which get relies on to return the
      // first.
      map.entries_.emplace_back(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
    }
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  return map;
}

Result<EnvMap> EnvMap::from_pairs(std::vector<std::pair<std::string, std::string>> pairs) {
  EnvMap map;
  for (const auto& [name, value] : pairs)
    if (name.empty() || name.find('=') != std::string::npos) return fail(Error::InvalidArgument);
  map.entries_ = std::move(pairs);
  return map;
}

std::optional<std::string_view> EnvMap::get(std::string_view name) const noexcept {
  // The first entry wins, as getenv does.
  for (const auto& [key, value] : entries_)
    if (key == name) return std::string_view(value);
  return std::nullopt;
}

Result<void> runtime_init(RuntimeOptions options) {
  rlimit limit{};
  // The stack limit is only ever raised; an unlimited soft limit, or one already large enough, is
  // left alone.
  if (getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur < options.stack_limit_bytes) {
    rlim_t wanted = options.stack_limit_bytes;
    // The soft limit cannot exceed a finite hard limit, so the request is clamped to it.
    if (limit.rlim_max != RLIM_INFINITY && wanted > limit.rlim_max) wanted = limit.rlim_max;
    limit.rlim_cur = wanted;
    setrlimit(RLIMIT_STACK, &limit);  // a refusal keeps the old limit, ignoring
  }

  // An alternate stack lets a handler run even after a stack overflow.
  static char* alt_stack = nullptr;
  // The static pointer makes a second call skip this step; sigaltstack applies to the calling
  // thread, which is why this runs before other threads exist.
  if (alt_stack == nullptr) {
    size_t size = 64 * 1024;
    alt_stack = static_cast<char*>(std::malloc(size));
    if (alt_stack == nullptr) return fail(Error::OutOfMemory);
    stack_t ss{};
    ss.ss_sp = alt_stack;
    ss.ss_size = size;
    if (sigaltstack(&ss, nullptr) != 0) return fail(error_from_errno(errno));
  }

  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  // With SIGPIPE ignored, a write to a closed pipe fails with EPIPE, which maps to BrokenPipe,
  // instead of ending the process.
  if (sigaction(SIGPIPE, &ignore, nullptr) != 0) return fail(error_from_errno(errno));
  return {};
}

}  // namespace zox
