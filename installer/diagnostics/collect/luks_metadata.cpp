#include "installer/diagnostics/collect/luks_metadata.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/wiping_allocator.h"

namespace zox {

namespace {

// The parsed header: every node, key and string of the tree, and the
// lexer's buffer for the string it decodes, is allocated through the wiping
// allocator. The lexer also copies each token's raw characters into a
// buffer of its own, on the standard allocator, which is freed unwiped: the
// dump's text does stay in freed memory. That is acceptable because LUKS2
// metadata is no secret (it is plaintext on the disk, readable by whoever
// can read the partition); the wiping only keeps the tree from adding
// copies of its own.
using WipedString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;
using json = nlohmann::basic_json<std::map, std::vector, WipedString, bool, std::int64_t, std::uint64_t, double,
                                  WipingAllocator>;

constexpr size_t kMetadataLimit = 512 * 1024;

bool is_nonzero_decimal(const json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const WipedString&>();
  if (text.empty()) return false;
  bool nonzero = false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    nonzero = nonzero || c != '0';
  }
  return nonzero;
}

bool is_string(const json& object, const char* key, std::string_view expected) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const WipedString&>() == expected;
}

Result<void> check_parsed(const json& dump) {
  if (!dump.is_object()) return fail(Error::UnsupportedCrypto);
  for (const char* key : {"tokens", "keyslots", "segments", "config"}) {
    if (!dump.contains(key)) return fail(Error::UnsupportedCrypto);
  }
  const json& tokens = dump["tokens"];
  if (!tokens.is_object() || !tokens.empty()) return fail(Error::UnsupportedTokens);
  const json& keyslots = dump["keyslots"];
  if (!keyslots.is_object() || keyslots.empty()) return fail(Error::UnsupportedCrypto);
  const json& segments = dump["segments"];
  if (!segments.is_object() || segments.size() != 1) return fail(Error::UnsupportedCrypto);
  for (const auto& [id, keyslot] : keyslots.items()) {
    if (!keyslot.is_object() || !is_string(keyslot, "type", "luks2")) return fail(Error::UnsupportedReencryption);
  }
  const json& segment = segments.begin().value();
  if (!segment.is_object() || !is_string(segment, "type", "crypt") ||
      !is_string(segment, "encryption", "aes-xts-plain64") || !is_string(segment, "size", "dynamic")) {
    return fail(Error::UnsupportedCrypto);
  }
  if (!segment.contains("offset") || !is_nonzero_decimal(segment["offset"])) {
    return fail(Error::UnsupportedDetachedHeader);
  }
  for (const char* key : {"integrity", "opal", "opal_segment_number", "flags"}) {
    if (segment.contains(key)) return fail(Error::UnsupportedCrypto);
  }
  const json& config = dump["config"];
  if (config.is_object() && config.contains("requirements")) {
    const json& requirements = config["requirements"];
    if (!requirements.is_object() || !requirements.empty()) return fail(Error::UnsupportedReencryption);
  }
  return {};
}

}  // namespace

Result<void> check_luks_metadata(std::string_view text) {
  if (text.size() > kMetadataLimit) return fail(Error::MetadataTooLarge);
  json dump = json::parse(text, nullptr, /* allow_exceptions= */ false);
  if (dump.is_discarded()) return fail(Error::UnsupportedCrypto);
  return check_parsed(dump);
}

}  // namespace zox
