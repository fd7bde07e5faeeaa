/*
 * Formats the text layer's fatal messages into a stack buffer, appending each piece with silent
 * truncation at the buffer's end, and passes the bytes to fatal_stop, which does not return.
 */
#include "tui/text/text_panic.h"

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <unistd.h>

#include "base/fatal.h"

namespace zox {
namespace {

// Formatted into a fixed buffer: the heap may be what failed.
constexpr size_t kPanicBufferSize = 4096;

// Copies as much of text as still fits. For example, with 4090 bytes already used, a 10-byte text
// adds only 6.
void append(char* buffer, size_t& used, std::string_view text) {
  const size_t n = std::min(text.size(), kPanicBufferSize - used);
  std::memcpy(buffer + used, text.data(), n);
  used += n;
}

}  // namespace

void panic_tracker_failure(std::string_view message, Error error) noexcept {
  char buffer[kPanicBufferSize];
  size_t used = static_cast<size_t>(
      std::snprintf(buffer, sizeof buffer, "thread %ld panic: ", static_cast<long>(::gettid())));
  append(buffer, used, message);
  // The caller's message must end with its own separator, because "error." follows it directly.
  append(buffer, used, "error.");
  append(buffer, used, error_name(error));
  fatal_stop({buffer, used});
}

void panic_no_grapheme_bytes(Gid gid, Error error) noexcept {
  char buffer[kPanicBufferSize];
  size_t used = static_cast<size_t>(std::snprintf(
      buffer, sizeof buffer, "Fatal: no grapheme bytes in pool for gid %u: error.", gid));
  append(buffer, used, error_name(error));
  fatal_stop({buffer, used});
}

}  // namespace zox
