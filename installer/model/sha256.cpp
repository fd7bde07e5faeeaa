/*
 * Computes SHA-256 through an OpenSSL EVP digest context owned by Sha256Hasher and returns it as
 * lowercase hex. create allocates the context and initialises it for SHA-256, update may be called
 * any number of times, and finish writes the digest, re-initialises the same context and formats
 * the hex. sha256_hex chains all three for one buffer.
 */
#include "installer/model/sha256.h"

#include <openssl/evp.h>

namespace zox {

void Sha256Hasher::ContextFree::operator()(evp_md_ctx_st* context) const noexcept { EVP_MD_CTX_free(context); }

Result<Sha256Hasher> Sha256Hasher::create() {
  std::unique_ptr<evp_md_ctx_st, ContextFree> context(EVP_MD_CTX_new());
  if (!context) return fail(Error::OutOfMemory);
  // Without this initialisation no update can be taken, so a failure is reported as Unexpected.
  if (EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return fail(Error::Unexpected);
  return Sha256Hasher(std::move(context));
}

Result<void> Sha256Hasher::update(std::span<const std::byte> bytes) {
  if (EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) != 1) return fail(Error::Unexpected);
  return {};
}

Result<void> Sha256Hasher::update(std::string_view text) {
  return update(std::as_bytes(std::span(text.data(), text.size())));
}

Result<std::string> Sha256Hasher::finish() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  // SHA-256 yields 32 bytes, so any size other than 64 hex digits fails here.
  if (EVP_DigestFinal_ex(context_.get(), digest.data(), &size) != 1 || size * 2 != kSha256HexSize)
    return fail(Error::Unexpected);
  // Re-initialising here is what lets the hasher start over after finish.
  if (EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) return fail(Error::Unexpected);
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string hex(kSha256HexSize, '\0');
  for (unsigned int i = 0; i < size; ++i) {
    // High nibble first: a byte 0xba becomes "b" then "a".
    hex[2 * i] = kDigits[digest[i] >> 4];
    hex[2 * i + 1] = kDigits[digest[i] & 0x0f];
  }
  return hex;
}

Result<std::string> sha256_hex(std::string_view bytes) {
  Sha256Hasher hasher = TRY(Sha256Hasher::create());
  TRY(hasher.update(bytes));
  return hasher.finish();
}

}  // namespace zox
