/*
 * Keeps one process-wide list of held "major:minor" texts behind a mutex; publishing replaces the
 * whole list, and each look-up scans it under the same lock.
 */
#include "installer/blockdev/held_devices.h"

#include <algorithm>
#include <mutex>

namespace zox {
namespace {

std::mutex g_lock;
std::vector<std::string> g_held;

}  // namespace

void publish_held_devices(std::vector<std::string> maj_mins) {
  std::lock_guard guard(g_lock);
  g_held = std::move(maj_mins);
}

bool is_held_device(std::string_view maj_min) {
  std::lock_guard guard(g_lock);
  return std::ranges::find(g_held, maj_min) != g_held.end();
}

}  // namespace zox
