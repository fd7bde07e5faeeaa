#pragma once
// Whether an incomplete boot setup can be retried, as the retry_status event
// carries it to the failure screen.

#include <cstdint>

namespace zox {

struct RetryStatus {
  uint8_t boot_files_ready = 0;
  uint8_t retry_possible = 0;
  uint8_t passphrase_required = 0;
};

}  // namespace zox
