#pragma once
// The only LUKS2 volumes the diagnostics unlock are the ones the installer
// makes: one AES-XTS segment inside the same partition, plain luks2 key
// slots, no tokens (they could run external code) and no unfinished
// reencryption. Anything else is refused before a passphrase is used.

#include <string_view>

#include "base/result.h"

namespace zox {

// Checks the JSON that "cryptsetup luksDump --dump-json-metadata" prints, in
// this order: the four top-level objects (UnsupportedCrypto), no token
// (UnsupportedTokens), key slots present and one segment (UnsupportedCrypto),
// luks2 key slots only (UnsupportedReencryption), the segment's type, cipher
// and size (UnsupportedCrypto), a non-zero offset (UnsupportedDetachedHeader),
// no integrity, OPAL or flags (UnsupportedCrypto), no requirements
// (UnsupportedReencryption). MetadataTooLarge past 512 KiB.
[[nodiscard]] Result<void> check_luks_metadata(std::string_view json);

}  // namespace zox
