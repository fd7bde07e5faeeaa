/*
 * Fills buffers from getrandom and turns 16 random bytes into a 32-character lowercase hex name,
 * wiping the raw bytes once they are encoded.
 */
#include "base/random.h"

#include <cerrno>
#include <sys/random.h>

#include "base/secret.h"

namespace zox {

Result<void> random_bytes(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    // getrandom may return fewer bytes than asked, so the loop asks again for the rest.
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(error_from_errno(errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

void hex_lower(std::span<const uint8_t> bytes, char* out) noexcept {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < bytes.size(); ++i) {
    // High nibble first: the byte 0x3c becomes '3' and then 'c'.
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
}

Result<RandomName> random_name() {
  std::array<uint8_t, 16> raw{};
  TRY(random_bytes(raw));
  RandomName name{};
  // RandomName has no terminator; its 32 characters are exactly two for each of the 16 raw bytes.
  hex_lower(raw, name.data());
  secure_zero(raw.data(), raw.size());
  return name;
}

Result<std::string> random_name_string() {
  RandomName name = TRY(random_name());
  return std::string(name.data(), name.size());
}

}  // namespace zox
