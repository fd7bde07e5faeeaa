/*
 * Tests the installer's input validators and text helpers. Each NameCase pairs an input with
 * whether it should pass. expect_rule also checks that a failing Result-returning rule reports its
 * own Error, and each mismatch prints the input. One test runs every zone and link name of the
 * installed tz database through the timezone rule. The rest pin orderings, trimming, splitting and
 * ASCII case folding.
 */
#include "installer/model/validators.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "installer/model/choice_entry.h"
#include "installer/model/timezone_catalogue.h"

namespace zox {
namespace {

// `name` holds whatever text is under test, passphrases and clock strings included; `valid` is the
// expected outcome.
struct NameCase {
  std::string name;
  bool valid;
};

// Checks a name rule against a table: valid names pass, the others fail with
// the rule's own error.
template <size_t N>
void expect_rule(Result<void> (*rule)(std::string_view) noexcept, const NameCase (&cases)[N], Error error) {
  for (const auto& c : cases) {
    auto result = rule(c.name);
    EXPECT_EQ(result.has_value(), c.valid) << c.name;
    // Only a failed result carries an error, so the Error is checked only for the cases expected
    // to fail.
    if (!result) {
      EXPECT_EQ(result.error(), error) << c.name;
    }
  }
}

TEST(Validators, TimezoneNames) {
  // 255 bytes pass and 256 fail. Empty names, names with leading, trailing or doubled slashes,
  // names with "." or ".." components, whitespace, control bytes or non-ASCII letters all fail,
  // while '+', '-' and '_' pass.
  const NameCase cases[] = {
      {"Etc/UTC", true},
      {"America/Argentina/Buenos_Aires", true},
      {"Etc/GMT+5", true},
      {"Etc/GMT-14", true},
      {"UTC", true},
      {std::string(255, 'a'), true},
      {std::string(256, 'a'), false},
      {"", false},
      {"/Etc/UTC", false},
      {"Etc/UTC/", false},
      {"Etc//UTC", false},
      {"Etc/./UTC", false},
      {"../etc/passwd", false},
      {"Etc/..", false},
      {"Etc/U TC", false},
      {"Etc/UTC\n", false},
      {"Europe/Zürich", false},
      {".", false},
  };
  expect_rule(validate_timezone_name, cases, Error::InvalidTimezone);
}

// Every zone and every link name of the installed tz database is accepted:
// discovery lists them all and must not fail on a real name.
TEST(Validators, EveryInstalledZoneNamePasses) {
  std::ifstream in("/usr/share/zoneinfo/tzdata.zi");
  // Skipping rather than failing lets the suite pass where the tz source file is absent.
  if (!in) GTEST_SKIP() << "tzdata.zi is not installed";
  std::string line;
  size_t names = 0;
  // A "Z" line names a zone in its second field; an "L" line gives a link's target then its alias.
  // Lines with any other tag add no names.
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string tag;
    fields >> tag;
    std::vector<std::string> zone_names;
    if (tag == "Z") {
      std::string name;
      fields >> name;
      zone_names.push_back(name);
    } else if (tag == "L") {
      std::string target, alias;
      fields >> target >> alias;
      zone_names.push_back(target);
      zone_names.push_back(alias);
    }
    for (const auto& name : zone_names) {
      EXPECT_TRUE(validate_timezone_name(name).has_value()) << name;
      ++names;
    }
  }
  // Requiring more than 400 names makes a file that yielded few or none fail instead of passing
  // with nothing checked.
  EXPECT_GT(names, 400u);
}

TEST(Validators, KeymapNames) {
  // Keymap names allow up to 64 bytes, including dots, underscores and hyphens, but no slash,
  // whitespace, or name made only of dots.
  const NameCase cases[] = {
      {"de-latin1", true},   {"us", true},           {"lt.baltic", true},
      {"defkeymap_V1.0", true}, {"ANSI-dvorak", true}, {std::string(64, 'k'), true},
      {std::string(65, 'k'), false}, {"", false},     {".", false},
      {"..", false},         {"../us", false},       {"us/dvorak", false},
      {"us intl", false},    {"us\t", false},
  };
  expect_rule(validate_keymap_name, cases, Error::InvalidKeymap);
}

TEST(Validators, WifiPassphrases) {
  // Length must be 8 to 63. Space passes, but tab, DEL and bytes above 0x7f fail. The DEL case is
  // split into two literals so "e" is not read as part of the hex escape.
  const NameCase cases[] = {
      {"1234567", false},
      {"12345678", true},
      {"with spaces ok", true},
      {std::string(63, '~'), true},
      {std::string(64, 'p'), false},
      {"tab\there!", false},
      {"del\x7f" "erase", false},
      {"caf\xc3\xa9 latte", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_wifi_passphrase(c.name), c.valid) << c.name;
}

TEST(Validators, SecretTexts) {
  // A single space is enough. The NUL case is built with an explicit length of 8, since a plain
  // literal would end at the NUL.
  const NameCase cases[] = {
      {" ", true},
      {"correct horse", true},
      {"", false},
      {"line\nbreak", false},
      {"carriage\r", false},
      {std::string("nul\0byte", 8), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_secret_text(c.name), c.valid) << c.name;
}

TEST(Validators, OptionTokens) {
  // Empty is accepted. Letters, digits and , / : + - _ . pass; space, '=', '@' and high bytes
  // fail.
  const NameCase cases[] = {
      {"", true},
      {"ttyS0,115200n8", true},
      {"tty0", true},
      {"/dev/ttyS1:9600+a-b_c.d", true},
      {"tty0 quiet", false},
      {"ttyS0=1", false},
      {"user@host", false},
      {"tty\xc3\xa9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_safe_option_token(c.name), c.valid) << c.name;
}

TEST(Validators, ClockTexts) {
  // Both fields need exactly two digits, with hour 0–23 and minute 0–59.
  const NameCase hh_mm[] = {{"00:00", true}, {"23:59", true}, {"24:00", false}, {"12:60", false},
                            {"1:30", false}, {"12-30", false}, {"ab:cd", false}, {"12:301", false}};
  for (const auto& c : hh_mm) EXPECT_EQ(is_valid_hh_mm(c.name), c.valid) << c.name;

  // Seconds may reach 60 (a leap second) but not 61.
  const NameCase hh_mm_ss[] = {{"23:59:60", true}, {"00:00:00", true}, {"23:59:61", false},
                               {"24:00:00", false}, {"12:00-00", false}, {"12:00:0", false}};
  for (const auto& c : hh_mm_ss) EXPECT_EQ(is_valid_hh_mm_ss(c.name), c.valid) << c.name;

  // Only the layout and ranges are checked: month 1–12 and day 1–31, so 2025-02-31 passes. Year
  // 0000 is allowed, but the year must have four digits.
  const NameCase dates[] = {{"2025-02-31", true},  {"0000-01-01", true},  {"2025-13-01", false},
                            {"2025-00-10", false}, {"2025-01-00", false}, {"2025-01-32", false},
                            {"2025/01/01", false}, {"25-01-01", false},   {"2025-1a-01", false}};
  for (const auto& c : dates) EXPECT_EQ(is_valid_date_text(c.name), c.valid) << c.name;
}

TEST(Validators, AllDigits) {
  // An empty string counts as all digits.
  EXPECT_TRUE(is_all_digits(""));
  EXPECT_TRUE(is_all_digits("0123456789"));
  EXPECT_FALSE(is_all_digits("12a"));
  // The second argument limits how many leading characters are checked: "12a" with 2 checks only
  // "12", and a count of 0 checks nothing. A count past the end fails.
  EXPECT_TRUE(is_all_digits("12a", 2));
  EXPECT_TRUE(is_all_digits("x", 0));
  EXPECT_FALSE(is_all_digits("12", 3));
}

TEST(Validators, UtcOffsetsAndZoneOrder) {
  // Minutes are signed: "-03:30" is -(3*60+30) = -210, and "+05:45" is 5*60+45 = 345.
  EXPECT_EQ(parse_utc_offset_minutes("-03:30"), -210);
  EXPECT_EQ(parse_utc_offset_minutes("+00:00"), 0);
  EXPECT_EQ(parse_utc_offset_minutes("+14:00"), 840);
  EXPECT_EQ(parse_utc_offset_minutes("+05:45"), 345);

  // Entries order by offset first, then by name at equal offsets: Atlantic/Azores precedes Etc/UTC
  // at +00:00, and Africa/Lagos precedes Europe/Berlin at +01:00. The order is strict, so an entry
  // is not less than itself.
  TimezoneEntry minus3{.name = "America/Bahia", .utc_offset = "-03:00"};
  TimezoneEntry utc{.name = "Etc/UTC", .utc_offset = "+00:00"};
  TimezoneEntry azores{.name = "Atlantic/Azores", .utc_offset = "+00:00"};
  TimezoneEntry kolkata{.name = "Asia/Kolkata", .utc_offset = "+05:30"};
  TimezoneEntry berlin{.name = "Europe/Berlin", .utc_offset = "+01:00"};
  TimezoneEntry lagos{.name = "Africa/Lagos", .utc_offset = "+01:00"};
  EXPECT_TRUE(timezone_less_than(minus3, utc));
  EXPECT_TRUE(timezone_less_than(utc, kolkata));
  EXPECT_TRUE(timezone_less_than(azores, utc));
  EXPECT_FALSE(timezone_less_than(utc, azores));
  EXPECT_TRUE(timezone_less_than(utc, lagos));
  EXPECT_TRUE(timezone_less_than(lagos, berlin));
  EXPECT_FALSE(timezone_less_than(berlin, berlin));
}

TEST(Validators, KeymapRowOrderIsByteOrder) {
  // Uppercase 'A' (0x41) sorts before 'a' (0x61), and a prefix sorts before any longer id that
  // starts with it.
  ChoiceEntry upper{.id = "ANSI-dvorak"};
  ChoiceEntry lower{.id = "adnw"};
  ChoiceEntry prefix{.id = "fr"};
  ChoiceEntry longer{.id = "fr-latin1"};
  ChoiceEntry high{.id = "\xc3\xa9"};
  EXPECT_TRUE(keymap_row_less_than(upper, lower));
  EXPECT_TRUE(keymap_row_less_than(prefix, longer));
  EXPECT_FALSE(keymap_row_less_than(longer, prefix));
  EXPECT_TRUE(keymap_row_less_than(lower, high));  // bytes compare unsigned
}

TEST(Validators, TrimWhitespace) {
  // Only space, tab, CR and LF are trimmed; \v and \f stay. The result views the caller's storage,
  // as the pointer check shows.
  EXPECT_EQ(trim_whitespace(" \t Etc/UTC\r\n"), "Etc/UTC");
  EXPECT_EQ(trim_whitespace("a b"), "a b");
  EXPECT_EQ(trim_whitespace(" \r\n\t"), "");
  EXPECT_EQ(trim_whitespace("\vx\f"), "\vx\f");
  std::string_view text = "  x ";
  EXPECT_EQ(trim_whitespace(text).data(), text.data() + 2);
}

TEST(Validators, Hostnames) {
  // 1 to 63 letters, digits and hyphens, with no hyphen at either end. Uppercase passes; dots,
  // underscores and spaces fail.
  const NameCase cases[] = {
      {"a", true},       {"Zox-Laptop1", true},         {std::string(63, 'h'), true},
      {std::string(64, 'h'), false}, {"", false},       {"-zox", false},
      {"zox-", false},   {"zox.local", false},          {"zox_box", false},
      {"zox box", false},
  };
  expect_rule(validate_hostname, cases, Error::InvalidHostname);
}

TEST(Validators, Usernames) {
  // 1 to 32 characters starting with a lowercase letter, then lowercase letters, digits, '_' or
  // '-'. Any uppercase letter fails. "root" fails while "rooty" passes, so that exclusion matches
  // the exact name only.
  const NameCase cases[] = {
      {"a", true},          {"ada_l-1", true},      {std::string(32, 'u'), true},
      {std::string(33, 'u'), false}, {"", false},   {"root", false},
      {"rooty", true},      {"Ada", false},         {"adA", false},
      {"1ada", false},      {"-ada", false},        {"_ada", false},
      {"ada.l", false},     {"ada l", false},
  };
  expect_rule(validate_username, cases, Error::InvalidUsername);
}

}  // namespace
}  // namespace zox

namespace zox {
namespace {

TEST(Validators, TextHelpers) {
  // Folding covers ASCII letters only, and inputs of different lengths never compare equal.
  EXPECT_TRUE(equal_ignoring_ascii_case("0FC63DAF-abc", "0fc63daf-ABC"));
  EXPECT_FALSE(equal_ignoring_ascii_case("swap", "swap2"));
  EXPECT_FALSE(equal_ignoring_ascii_case("\xc3\x89", "\xc3\xa9"));  // only ASCII letters fold
  using Parts = std::vector<std::string_view>;
  // Every separator splits, so adjacent separators give an empty part. Empty input gives one empty
  // part, and separators at the ends give empty first and last parts.
  EXPECT_EQ(split_text("a\tb\t\tc", '\t'), (Parts{"a", "b", "", "c"}));
  EXPECT_EQ(split_text("", '/'), (Parts{""}));
  EXPECT_EQ(split_text("/x/", '/'), (Parts{"", "x", ""}));
}

}  // namespace
}  // namespace zox
