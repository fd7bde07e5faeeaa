// deps: zox_log
// Command output and bus error texts are outside input: the redaction filter
// must never crash, never write outside its buffer, and return either one of
// its constant texts or a view into the buffer no longer than the buffer.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "installer/log/redaction.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte picks the buffer size, so that the cut at every place of
  // the text is exercised; the runner's 2048 bytes and the bus layer's 192
  // are among the choices.
  size_t capacity = 2048;
  if (size > 0) {
    static constexpr size_t capacities[] = {0, 1, 2, 3, 21, 22, 23, 38, 64, 192, 2048};
    capacity = data[0] < 128 ? data[0] : capacities[data[0] % (sizeof capacities / sizeof capacities[0])];
    ++data;
    --size;
  }
  std::string_view text(reinterpret_cast<const char*>(data), size);
  constexpr size_t guard = 16;
  std::vector<char> storage(capacity + guard, '\xA5');
  bool truncated = false;
  std::string_view out = zox::redact_diagnostic_text(text, {storage.data(), capacity}, &truncated);

  bool constant = out == zox::redaction_empty_text || out == zox::redaction_sensitive_text;
  if (!constant) {
    if (out.size() > capacity) std::abort();
    if (out.size() != 0 && (out.data() < storage.data() || out.data() + out.size() != storage.data() + capacity))
      std::abort();
    for (char c : out)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) std::abort();
  }
  for (size_t i = capacity; i < storage.size(); ++i)
    if (storage[i] != '\xA5') std::abort();
  return 0;
}
