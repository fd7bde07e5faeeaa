// deps: zox_notify_protocol zox_base
// The notification text sanitizer against a strict UTF-8 decoder written from
// the table of well-formed byte sequences: the sanitizer must refuse exactly
// the ill-formed inputs, keep the byte length, blank exactly the control,
// separator and bidirectional code points, and leave everything else alone.
// The origin grammar and the argument check ride along on the same bytes.

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "notifications/protocol/notify_protocol.h"

namespace {

struct CodePoint {
  uint32_t value;
  size_t offset;
  size_t length;
};

bool in(unsigned char byte, unsigned char low, unsigned char high) {
  return byte >= low && byte <= high;
}

// Well-formed UTF-8 byte sequences, range by range; false on the first
// ill-formed one.
bool reference_decode(std::string_view text, std::vector<CodePoint>& out) {
  size_t i = 0;
  while (i < text.size()) {
    auto at = [&](size_t k) -> int {
      return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : -1;
    };
    auto b = [&](size_t k) { return static_cast<unsigned char>(at(k)); };
    unsigned char b0 = b(0);
    size_t length;
    if (b0 <= 0x7F) {
      length = 1;
    } else if (in(b0, 0xC2, 0xDF)) {
      if (at(1) < 0 || !in(b(1), 0x80, 0xBF)) return false;
      length = 2;
    } else if (in(b0, 0xE0, 0xEF)) {
      unsigned char low = b0 == 0xE0 ? 0xA0 : 0x80;
      unsigned char high = b0 == 0xED ? 0x9F : 0xBF;
      if (at(1) < 0 || !in(b(1), low, high)) return false;
      if (at(2) < 0 || !in(b(2), 0x80, 0xBF)) return false;
      length = 3;
    } else if (in(b0, 0xF0, 0xF4)) {
      unsigned char low = b0 == 0xF0 ? 0x90 : 0x80;
      unsigned char high = b0 == 0xF4 ? 0x8F : 0xBF;
      if (at(1) < 0 || !in(b(1), low, high)) return false;
      if (at(2) < 0 || !in(b(2), 0x80, 0xBF)) return false;
      if (at(3) < 0 || !in(b(3), 0x80, 0xBF)) return false;
      length = 4;
    } else {
      return false;
    }
    uint32_t value = length == 1 ? b0 : b0 & (0xFF >> (length + 1));
    for (size_t k = 1; k < length; ++k) value = (value << 6) | (b(k) & 0x3F);
    out.push_back({value, i, length});
    i += length;
  }
  return true;
}

bool blanked(uint32_t cp) {
  static constexpr uint32_t kSingles[] = {0x061C, 0x200E, 0x200F, 0x2028, 0x2029};
  for (uint32_t single : kSingles)
    if (cp == single) return true;
  return cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<CodePoint> code_points;
  bool valid = reference_decode(text, code_points);

  check(zox::is_valid_utf8(text) == valid);
  auto sanitized = zox::sanitize_display_text(text);
  check(sanitized.has_value() == valid);
  if (!valid) {
    check(sanitized.error() == zox::Error::InvalidUtf8);
  } else {
    check(sanitized->size() == text.size());
    for (const CodePoint& cp : code_points) {
      std::string_view before = text.substr(cp.offset, cp.length);
      std::string_view after = std::string_view(*sanitized).substr(cp.offset, cp.length);
      if (blanked(cp.value)) {
        check(after.find_first_not_of(' ') == std::string_view::npos);
      } else {
        check(after == before);
      }
    }
  }

  bool has_nul = text.find('\0') != std::string_view::npos;
  check(zox::check_string_arg(text, 256).has_value() == (valid && !has_nul && size <= 256));

  if (auto origin = zox::parse_origin(text)) {
    check(size >= 4 && size <= 128 && text.starts_with("v1/:"));
    check(origin->source_id != 0);
    check(origin->name().starts_with(':') && origin->name().size() <= zox::kOriginNameLimit);
    check(text.substr(3, origin->name().size()) == origin->name());
  }
  return 0;
}
