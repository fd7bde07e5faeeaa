#include "installer/wifi/network_label.h"

#include <array>
#include <cstdio>
#include <vector>

namespace zox {
namespace {

// A name is at most 32 bytes and each escapes to 4 characters, so an invalid name of full length
// fits whole in 128.
constexpr size_t kInvalidUtf8Cap = 128;
// 125 leaves room for the 3-character "...", so the name part never exceeds 128 characters.
constexpr size_t kValidUtf8Cap = 125;

struct Range {
  char32_t first;
  char32_t last;
};

// Code points that draw nothing but change what a name appears to be.
constexpr Range kInvisible[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180B, 0x180F},   {0x200B, 0x200F},   {0x202A, 0x202E},
    {0x2060, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
};

bool is_invisible(char32_t c) {
  for (const Range& range : kInvisible)
    if (c >= range.first && c <= range.last) return true;
  return false;
}

// Strict decoding: no overlong forms, no surrogates, nothing past U+10FFFF.
// Returns the code points, or nothing when the bytes are not UTF-8.
std::optional<std::vector<std::pair<char32_t, std::string_view>>> decode_utf8(std::string_view text) {
  std::vector<std::pair<char32_t, std::string_view>> out;
  size_t i = 0;
  while (i < text.size()) {
    auto b0 = static_cast<unsigned char>(text[i]);
    size_t length;
    char32_t c;
    char32_t minimum;
    if (b0 < 0x80) {
      length = 1, c = b0, minimum = 0;
    } else if ((b0 & 0xE0) == 0xC0) {
      length = 2, c = b0 & 0x1F, minimum = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      length = 3, c = b0 & 0x0F, minimum = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      length = 4, c = b0 & 0x07, minimum = 0x10000;
    } else {
      return std::nullopt;
    }
    // A multi-byte sequence cut off at the end of the text is not UTF-8.
    if (i + length > text.size()) return std::nullopt;
    for (size_t k = 1; k < length; ++k) {
      auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) return std::nullopt;
      c = (c << 6) | (b & 0x3F);
    }
    // Example: ED A0 80 decodes to 0xD800, a surrogate, so the whole name falls back to byte
    // escapes.
    if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    out.emplace_back(c, text.substr(i, length));
    i += length;
  }
  return out;
}

// Four characters plus the terminator fit in 8 bytes, since value is at most 0xFF at every call.
std::string byte_escape(unsigned value) {
  char piece[8];
  std::snprintf(piece, sizeof piece, "\\x%02X", value);
  return piece;
}

std::string sanitise_ssid(std::string_view ssid) {
  std::string text;
  auto decoded = decode_utf8(ssid);
  if (!decoded) {
    for (char byte : ssid) {
      std::string piece = byte_escape(static_cast<unsigned char>(byte));
      if (text.size() + piece.size() > kInvalidUtf8Cap) {
        // With 32 bytes of input this branch is not reached, because 32 pieces of 4 characters
        // make exactly 128.
        if (text.size() < kInvalidUtf8Cap - 2) text += "...";
        break;
      }
      text += piece;
    }
    return text;
  }
  for (const auto& [c, bytes] : *decoded) {
    std::string piece;
    // This test runs before is_invisible, so U+00AD, although it is in kInvisible, prints as \xAD.
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0xAD) {
      piece = byte_escape(c);
    } else if (is_invisible(c)) {
      char buffer[16];
      std::snprintf(buffer, sizeof buffer, "\\u{%X}", static_cast<unsigned>(c));
      piece = buffer;
    } else {
      piece = bytes;
    }
    if (text.size() + piece.size() > kValidUtf8Cap) {
      text += "...";
      break;
    }
    text += piece;
  }
  return text;
}

}  // namespace

std::optional<WifiSecurity> parse_wifi_security(std::string_view text) noexcept {
  if (text == "open") return WifiSecurity::open;
  if (text == "psk") return WifiSecurity::psk;
  if (text == "wep") return WifiSecurity::wep;
  if (text == "8021x") return WifiSecurity::ieee8021x;
  return std::nullopt;
}

std::string_view wifi_security_id_word(WifiSecurity security) noexcept {
  switch (security) {
    case WifiSecurity::open: return "open";
    case WifiSecurity::psk: return "psk";
    case WifiSecurity::wep: return "wep";
    case WifiSecurity::ieee8021x: return "ieee8021x";
  }
  return "";
}

std::string_view wifi_security_label(WifiSecurity security) noexcept {
  switch (security) {
    case WifiSecurity::open: return "No passphrase / Open or Enhanced Open";
    case WifiSecurity::psk: return "PSK";
    case WifiSecurity::wep: return "WEP (unsupported)";
    case WifiSecurity::ieee8021x: return "802.1X (unsupported)";
  }
  return "";
}

Result<std::string> format_network_label(std::string_view ssid, WifiSecurity security, int16_t signal) {
  std::string label = sanitise_ssid(ssid);
  label += " - ";
  label += wifi_security_label(security);
  label += " - ";
  label += std::to_string(signal / 100);  // rounds toward zero: -6750 shows as -67
  label += " dBm";
  if (label.size() > kMaxNetworkLabelSize) return fail(Error::LabelTooLong);
  return label;
}

}  // namespace zox
