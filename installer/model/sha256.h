#pragma once
// SHA-256 digests as 64 lowercase hexadecimal digits, the form sha256sum
// prints, so a digest computed here compares directly with one read from a
// file on the target.

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

struct evp_md_ctx_st;

namespace zox {

inline constexpr size_t kSha256HexSize = 64;

// A digest fed in pieces (a file read in blocks, say). After finish() the
// hasher starts over.
class Sha256Hasher {
 public:
  // OutOfMemory when the digest context cannot be made.
  [[nodiscard]] static Result<Sha256Hasher> create();

  [[nodiscard]] Result<void> update(std::span<const std::byte> bytes);
  [[nodiscard]] Result<void> update(std::string_view text);
  [[nodiscard]] Result<std::string> finish();

 private:
  struct ContextFree {
    void operator()(evp_md_ctx_st* context) const noexcept;
  };
  explicit Sha256Hasher(std::unique_ptr<evp_md_ctx_st, ContextFree> context) : context_(std::move(context)) {}

  std::unique_ptr<evp_md_ctx_st, ContextFree> context_;
};

// The digest of the bytes as 64 lowercase hexadecimal digits.
[[nodiscard]] Result<std::string> sha256_hex(std::string_view bytes);

}  // namespace zox
