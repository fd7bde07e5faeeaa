#include "base/fatal.h"

#include <atomic>
#include <cstdlib>
#include <unistd.h>

namespace zox {
namespace {
std::atomic<FatalHook> g_hook{nullptr};
std::atomic<bool> g_stopping{false};
}  // namespace

void set_fatal_hook(FatalHook hook) noexcept { g_hook.store(hook, std::memory_order_release); }

void fatal_stop(std::string_view message) noexcept {
  if (!g_stopping.exchange(true)) {
    if (FatalHook hook = g_hook.load(std::memory_order_acquire)) hook();
    // Plain writes: the process is about to end and nothing may allocate.
    [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, message.data(), message.size());
    ignored = ::write(STDERR_FILENO, "\n", 1);
  }
  std::abort();
}

}  // namespace zox
