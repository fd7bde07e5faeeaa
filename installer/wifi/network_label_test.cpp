/*
 * Checks that iwd's type texts parse only when they match exactly, and that labels escape each
 * class of dangerous code point. It also checks that invalid UTF-8 is escaped byte by byte, that
 * the signal is truncated toward zero, and that long names are capped.
 */
#include "installer/wifi/network_label.h"

#include <gtest/gtest.h>

#include <string>

namespace zox {
namespace {

// Case variants, a trailing space and the id word "ieee8021x" are all rejected. Only "8021x"
// parses to ieee8021x.
TEST(WifiSecurity, TypeTextsAreExact) {
  EXPECT_EQ(parse_wifi_security("open"), WifiSecurity::open);
  EXPECT_EQ(parse_wifi_security("psk"), WifiSecurity::psk);
  EXPECT_EQ(parse_wifi_security("wep"), WifiSecurity::wep);
  EXPECT_EQ(parse_wifi_security("8021x"), WifiSecurity::ieee8021x);
  for (std::string_view other : {"PSK", "sae", "", "ieee8021x", "open "})
    EXPECT_FALSE(parse_wifi_security(other)) << other;
  EXPECT_EQ(wifi_security_id_word(WifiSecurity::ieee8021x), "ieee8021x");
}

TEST(NetworkLabel, Escapes) {
  struct Case {
    std::string ssid;
    WifiSecurity security;
    int16_t signal;
    std::string label;
  };
  // -99 / 100 truncates to 0, so a signal just below zero shows as 0 dBm.
  const Case cases[] = {
      {"Home", WifiSecurity::psk, -6750, "Home - PSK - -67 dBm"},
      {"Cafe", WifiSecurity::open, -99, "Cafe - No passphrase / Open or Enhanced Open - 0 dBm"},
      {"\xFF\x41", WifiSecurity::psk, -4500, "\\xFF\\x41 - PSK - -45 dBm"},
      {"Cafe\u200B", WifiSecurity::psk, -4500, "Cafe\\u{200B} - PSK - -45 dBm"},
      {"a\tb", WifiSecurity::psk, -4500, "a\\x09b - PSK - -45 dBm"},
      {"soft\u00ADhyphen", WifiSecurity::psk, 0, "soft\\xADhyphen - PSK - 0 dBm"},
      {"del\x7F", WifiSecurity::psk, 0, "del\\x7F - PSK - 0 dBm"},
      {"c1\u0085", WifiSecurity::psk, 0, "c1\\x85 - PSK - 0 dBm"},
      {"tag\U000E0041", WifiSecurity::psk, 0, "tag\\u{E0041} - PSK - 0 dBm"},
      {"caf\u00E9 \u2603", WifiSecurity::psk, 0, "caf\u00E9 \u2603 - PSK - 0 dBm"},
      // Overlong and surrogate encodings are not UTF-8: every byte escaped.
      {"\xC0\xAF", WifiSecurity::psk, 0, "\\xC0\\xAF - PSK - 0 dBm"},
      {"\xED\xA0\x80", WifiSecurity::psk, 0, "\\xED\\xA0\\x80 - PSK - 0 dBm"},
  };
  for (const Case& c : cases) {
    auto label = format_network_label(c.ssid, c.security, c.signal);
    ASSERT_TRUE(label) << c.label;
    EXPECT_EQ(*label, c.label);
  }
}

// Each control byte becomes 4 characters. After 31 of them the text is 124 characters, and a 32nd
// would make 128 > 125. So "..." is appended instead, for 127 in total.
TEST(NetworkLabel, LongNamesAreCut) {
  std::string controls(32, '\x01');
  std::string expected;
  for (int i = 0; i < 31; ++i) expected += "\\x01";
  expected += "...";
  EXPECT_EQ(expected.size(), 127u);
  EXPECT_EQ(*format_network_label(controls, WifiSecurity::psk, 0), expected + " - PSK - 0 dBm");

  // Invalid UTF-8 fits whole: 32 bytes give 128.
  std::string invalid(32, '\xFF');
  // -32768 / 100 is -327. 32 invalid bytes give 128 escape characters, which stay below the 128
  // cap and need no "...".
  auto label = format_network_label(invalid, WifiSecurity::open, -32768);
  ASSERT_TRUE(label);
  EXPECT_EQ(label->find("..."), std::string::npos);
  EXPECT_LE(label->size(), kMaxNetworkLabelSize);
  EXPECT_TRUE(label->ends_with(" - -327 dBm"));
}

}  // namespace
}  // namespace zox
