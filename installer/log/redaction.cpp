#include "installer/log/redaction.h"

#include <array>
#include <cstddef>
#include <cstring>

namespace zox {
namespace {

// A trailing blank belongs to the keyword: "psk " must not match "psk=..."
// twice, and "token " is not "tokens".
constexpr std::array<std::string_view, 49> sensitive_keywords = {
    "password", "passphrase", "private key", "private-key", "secret", "credential",
    "pre-shared", "psk=", "key-file", "identityfile", "begin openssh", "begin rsa",
    "begin ec", "ssid", "network name", "hostname", "username", "serial", "uuid",
    "psk:", "psk ", "token=", "token:", "token ", "authorization=", "authorization:",
    "authorization ", "bearer ", "cookie=", "cookie:", "cookie ", "apikey=", "apikey:",
    "apikey ", "api_key=", "api_key:", "api_key ", "api-key=", "api-key:", "api-key ",
    "command line:", "cmdline=", "cmdline:", "cmdline ", "environment:",
    "connected to network ", "connecting to network ", "network=", "endpoint=",
};

constexpr std::array<std::string_view, 7> device_prefixes = {
    "nvme", "mmcblk", "sd", "vd", "xvd", "dm-", "mapper",
};

constexpr char lower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Position of the first case-insensitive occurrence of the lowercase `needle`
// at or after `from`, or npos.
size_t find_folded(std::string_view haystack, std::string_view needle, size_t from = 0) noexcept {
  if (needle.size() > haystack.size()) return std::string_view::npos;
  for (size_t i = from; i + needle.size() <= haystack.size(); ++i) {
    size_t j = 0;
    while (j < needle.size() && lower(haystack[i + j]) == needle[j]) ++j;
    if (j == needle.size()) return i;
  }
  return std::string_view::npos;
}

bool holds_sensitive_text(std::string_view text) noexcept {
  for (std::string_view keyword : sensitive_keywords)
    if (find_folded(text, keyword) != std::string_view::npos) return true;
  size_t priv = find_folded(text, "private");
  return priv != std::string_view::npos &&
         find_folded(text, "key", priv + std::string_view("private").size()) != std::string_view::npos;
}

constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool is_hex(char c) noexcept {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim_brackets(std::string_view token) noexcept {
  constexpr std::string_view brackets = "[](),;";
  while (!token.empty() && brackets.find(token.front()) != std::string_view::npos)
    token.remove_prefix(1);
  while (!token.empty() && brackets.find(token.back()) != std::string_view::npos)
    token.remove_suffix(1);
  return token;
}

bool is_ipv4(std::string_view text) noexcept {
  int parts = 0;
  size_t start = 0;
  for (;;) {
    size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    if (part.empty() || part.size() > 3) return false;
    unsigned value = 0;
    for (char c : part) {
      if (!is_digit(c)) return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

bool is_colon_address(std::string_view text) noexcept {
  int colons = 0;
  for (char c : text) {
    if (c == ':') ++colons;
    else if (!is_hex(c) && c != '%' && c != '.') return false;
  }
  return colons >= 2;
}

bool holds_uuid(std::string_view token) noexcept {
  constexpr size_t uuid_length = 36;
  if (token.size() < uuid_length) return false;
  for (size_t start = 0; start + uuid_length <= token.size(); ++start) {
    bool match = true;
    for (size_t i = 0; i < uuid_length && match; ++i) {
      char c = token[start + i];
      bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
      match = dash_place ? c == '-' : is_hex(c);
    }
    if (match) return true;
  }
  return false;
}

bool names_device(std::string_view token) noexcept {
  for (std::string_view prefix : device_prefixes) {
    size_t at = find_folded(token, prefix);
    if (at == std::string_view::npos) continue;
    if (at == 0) return true;
    char before = token[at - 1];
    if (before == '(' || before == ':' || before == '=') return true;
  }
  return false;
}

}  // namespace

bool is_identifier_token(std::string_view token) noexcept {
  if (token.find_first_of("/?@") != std::string_view::npos) return true;
  std::string_view trimmed = trim_brackets(token);
  if (is_ipv4(trimmed)) return true;
  if (is_colon_address(trimmed)) return true;
  if (holds_uuid(token)) return true;
  return names_device(token);
}

std::string_view redact_diagnostic_text(std::string_view text, std::span<char> buffer,
                                        bool* truncated) noexcept {
  if (truncated != nullptr) *truncated = false;
  if (text.empty()) return redaction_empty_text;
  if (holds_sensitive_text(text)) return redaction_sensitive_text;

  char* const base = buffer.data();
  size_t free_room = buffer.size();  // bytes still free at the front of the buffer
  bool placed_any = false;
  bool cut = false;
  size_t end = text.size();
  while (end > 0) {
    // The whitespace run after the current token, then the token itself.
    size_t gap_end = end;
    while (end > 0 && is_space(text[end - 1])) --end;
    if (end == 0) break;
    std::string_view gap = text.substr(end, gap_end - end);
    size_t start = end;
    while (start > 0 && !is_space(text[start - 1])) --start;
    std::string_view token = text.substr(start, end - start);
    end = start;

    if (placed_any) {
      std::string_view separator = gap.find('\n') != std::string_view::npos ? "\\n" : " ";
      if (free_room <= separator.size()) {
        cut = true;
        break;
      }
      free_room -= separator.size();
      std::memcpy(base + free_room, separator.data(), separator.size());
    }

    std::string_view output = is_identifier_token(token) ? redaction_identifier_text : token;
    size_t take = output.size();
    if (take > free_room) {
      take = free_room;
      cut = true;
    }
    free_room -= take;
    char* placed = base + free_room;
    std::memcpy(placed, output.data() + (output.size() - take), take);
    for (size_t i = 0; i < take; ++i) {
      unsigned char c = static_cast<unsigned char>(placed[i]);
      if (c < 0x20 || c == 0x7f) placed[i] = '?';
    }
    placed_any = true;
    if (cut) break;
  }
  if (truncated != nullptr) *truncated = cut;
  return {base + free_room, buffer.size() - free_room};
}

}  // namespace zox
