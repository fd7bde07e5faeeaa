/*
 * Checks the notification protocol's helpers against tables of inputs: parsing origin strings,
 * composing correlation text, sanitizing display text, checking string arguments, and mapping
 * errors to and from D-Bus error names. Each failing case is checked for its specific error, not
 * just for failure.
 */
#include "notifications/notify_protocol.h"

#include <gtest/gtest.h>

#include <string>

namespace zox {
namespace {

// One origin string and, when valid, the bus name and source id it should parse into; invalid
// cases leave the last two empty.
struct OriginCase {
  std::string value;
  bool valid;
  std::string name;
  uint64_t source_id;
};

TEST(Origin, Grammar) {
  const std::string long_tail(101, 'a');  // ":" + 101 + ".bcd" is a name of 106 bytes
  // An origin is v1/, then a name of a colon and dot-separated segments with at least one dot,
  // here filled with digits, letters, - and _, then /0x and exactly 16 lowercase hex digits that
  // are not all zero. The invalid cases break each part: missing pieces, no dot, empty segments, a
  // space, upper case, 15 or 17 digits, a trailing slash, another version, a missing colon and a
  // non-hex digit.
  const OriginCase cases[] = {
      {"v1/:1.42/0x000000000000002a", true, ":1.42", 42},
      {"v1/:a-b.c_d/0xffffffffffffffff", true, ":a-b.c_d", UINT64_MAX},
      {"v1/:1.2.3/0x0000000000000001", true, ":1.2.3", 1},
      {"v1/:" + long_tail + ".bcd/0x0000000000000001", true, ":" + long_tail + ".bcd", 1},
      {"v1/:" + long_tail + ".bcde/0x0000000000000001", false, "", 0},
      {"v1/:", false, "", 0},
      {"v1/", false, "", 0},
      {"v1/:1.42", false, "", 0},
      {"v1/:42/0x000000000000002a", false, "", 0},
      {"v1/:1..42/0x000000000000002a", false, "", 0},
      {"v1/:.42/0x000000000000002a", false, "", 0},
      {"v1/:1.42./0x000000000000002a", false, "", 0},
      {"v1/:1.4 2/0x000000000000002a", false, "", 0},
      {"v1/:1.42/0x000000000000002A", false, "", 0},
      {"v1/:1.42/0X000000000000002a", false, "", 0},
      {"v1/:1.42/0x0000000000000000", false, "", 0},
      {"v1/:1.42/0x00000000000002a", false, "", 0},
      {"v1/:1.42/0x0000000000000002a", false, "", 0},
      {"v1/:1.42/0x000000000000002a/", false, "", 0},
      {"v2/:1.42/0x000000000000002a", false, "", 0},
      {"v1/1.42/0x000000000000002a", false, "", 0},
      {"v1/:1.42/0x00000000000000g1", false, "", 0},
      {"v1/:1.42/" + std::string(110, '0'), false, "", 0},
  };
  // A valid origin must give back both the name and the source id; an invalid one must fail with
  // InvalidOrigin.
  for (const OriginCase& c : cases) {
    auto origin = parse_origin(c.value);
    ASSERT_EQ(origin.has_value(), c.valid) << c.value;
    if (!c.valid) {
      EXPECT_EQ(origin.error(), Error::InvalidOrigin);
      continue;
    }
    EXPECT_EQ(origin->name(), c.name);
    EXPECT_EQ(origin->source_id, c.source_id);
  }
}

TEST(Origin, LengthBounds) {
  // 128 bytes is the longest origin; one byte more fails whatever it holds.
  std::string name = ":" + std::string(50, 'a') + "." + std::string(55, 'b');  // 107 bytes
  // 3 + 106 + 3 + 16 = 128 bytes: the prefix, the name cut to 106 bytes, /0x and the 16 digits.
  std::string at_limit = "v1/" + name.substr(0, 106) + "/0x0000000000000001";
  ASSERT_EQ(at_limit.size(), 128u);
  EXPECT_TRUE(parse_origin(at_limit).has_value());
  // The full 107-byte name makes it 129.
  EXPECT_FALSE(parse_origin("v1/" + name + "/0x0000000000000001").has_value());
}

TEST(Correlation, ComposesAndBounds) {
  // The parts are joined by / in order: the name, then three numbers in decimal.
  auto text = build_correlation_text(":1.7", 123456, 0, 3);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->view(), ":1.7/123456/0/3");
  // 95 bytes fit, 96 do not.
  std::string name(95 - std::string_view("/1/2/3").size(), 'n');
  auto fits = build_correlation_text(name, 1, 2, 3);
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(fits->length, 95u);
  auto too_long = build_correlation_text(name + "n", 1, 2, 3);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error(), Error::NoSpaceLeft);
  // The largest values still fit: 4 name bytes, 3 slashes and 20 + 10 + 20 digits make 57 bytes.
  auto max = build_correlation_text(":1.1", UINT64_MAX, UINT32_MAX, UINT64_MAX);
  ASSERT_TRUE(max.has_value());
  EXPECT_EQ(max->view(), ":1.1/18446744073709551615/4294967295/18446744073709551615");
}

// An input and its sanitized form; input that is not UTF-8 makes the whole call fail with no
// output.
struct SanitizeCase {
  std::string input;
  std::string expected;  // empty with valid=false
  bool valid;
};

TEST(Sanitize, BlanksControlsAndBidiMarks) {
  // Blanked characters become one space per byte, so a three-byte mark turns into three spaces and
  // the output is always as long as the input; characters that are not blanked, including some
  // outside ASCII, pass through unchanged.
  const SanitizeCase cases[] = {
      {"plain text", "plain text", true},
      {"a\nb\tc\r", "a b c ", true},
      {std::string("nul\0x", 5), "nul x", true},
      {"\x7f", " ", true},
      {"C1 \xc2\x80 \xc2\x9f end", "C1       end", true},
      {"keep \xc2\xa0 nbsp", "keep \xc2\xa0 nbsp", true},
      {"rlm \xe2\x80\x8f!", "rlm    !", true},
      {"lrm \xe2\x80\x8e alm \xd8\x9c", "lrm     alm   ", true},
      {"\xe2\x80\xa8\xe2\x80\xa9", "      ", true},
      {"\xe2\x80\xaa\xe2\x80\xae", "      ", true},
      {"\xe2\x80\xa9\xe2\x80\xab", "      ", true},
      {"\xe2\x81\xa6x\xe2\x81\xa9", "   x   ", true},
      {"\xe2\x80\xaf zwnj \xe2\x80\x8c", "\xe2\x80\xaf zwnj \xe2\x80\x8c", true},
      {"emoji \xf0\x9f\x98\x80", "emoji \xf0\x9f\x98\x80", true},
      {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf", true},
      {"", "", true},
      // Not UTF-8: stray continuation, overlong, surrogate, above U+10FFFF,
      // truncated, invalid lead bytes.
      {"\x80", "", false},
      {"\xc0\xaf", "", false},
      {"\xc1\xbf", "", false},
      {"\xe0\x80\xaf", "", false},
      {"\xf0\x80\x80\xaf", "", false},
      {"\xed\xa0\x80", "", false},
      {"\xed\xbf\xbf", "", false},
      {"\xf4\x90\x80\x80", "", false},
      {"\xf8\x88\x80\x80\x80", "", false},
      {"ok \xe2\x80", "", false},
      {"\xff", "", false},
  };
  for (const SanitizeCase& c : cases) {
    auto result = sanitize_display_text(c.input);
    ASSERT_EQ(result.has_value(), c.valid) << testing::PrintToString(c.input);
    if (!c.valid) {
      EXPECT_EQ(result.error(), Error::InvalidUtf8);
      continue;
    }
    EXPECT_EQ(*result, c.expected) << testing::PrintToString(c.input);
    EXPECT_EQ(result->size(), c.input.size());
  }
}

// Limits count bytes: 256 bytes pass a limit of 256, a two-byte sequence passes a limit of 2, and
// an empty string passes a limit of 0. An embedded NUL, one byte too many or text that is not
// UTF-8 each fail with InvalidArgument.
TEST(CheckStringArg, LimitsUtf8AndNul) {
  EXPECT_TRUE(check_string_arg(std::string(256, 'a'), 256).has_value());
  EXPECT_EQ(check_string_arg(std::string(257, 'a'), 256).error(), Error::InvalidArgument);
  EXPECT_EQ(check_string_arg(std::string("a\0b", 3), 256).error(), Error::InvalidArgument);
  EXPECT_EQ(check_string_arg("\xc3", 256).error(), Error::InvalidArgument);
  EXPECT_TRUE(check_string_arg("\xc3\xa9", 2).has_value());
  EXPECT_TRUE(check_string_arg("", 0).has_value());
}

// Names are matched exactly and case-sensitively: a suffixed or lower-case spelling falls through
// to DBusFailed, as do InvalidArgs and UnknownInterface.
TEST(RemoteError, Classification) {
  const std::pair<const char*, Error> cases[] = {
      {"org.freedesktop.DBus.Error.AccessDenied", Error::AccessDenied},
      {"org.zox.Ghostty.Source.Unavailable", Error::Unavailable},
      {"org.freedesktop.DBus.Error.ServiceUnknown", Error::Unavailable},
      {"org.freedesktop.DBus.Error.NameHasNoOwner", Error::Unavailable},
      {"org.freedesktop.DBus.Error.UnknownObject", Error::Unavailable},
      {"org.freedesktop.DBus.Error.UnknownMethod", Error::Unavailable},
      {"org.zox.Ghostty.Source.InputBusy", Error::InputBusy},
      {"org.zox.Ghostty.Source.Failed", Error::Failed},
      {"org.zox.Notifications.NotFound", Error::NotFound},
      {"org.zox.Notifications.NoSource", Error::NoSource},
      {"org.zox.Notifications.Timeout", Error::Timeout},
      {"org.freedesktop.DBus.Error.NoReply", Error::Timeout},
      {"org.freedesktop.DBus.Error.Timeout", Error::Timeout},
      {"org.freedesktop.DBus.Error.InvalidArgs", Error::DBusFailed},
      {"org.freedesktop.DBus.Error.UnknownInterface", Error::DBusFailed},
      {"org.zox.Ghostty.Source.InputBusyX", Error::DBusFailed},
      {"org.zox.ghostty.source.inputbusy", Error::DBusFailed},
  };
  for (const auto& [name, expected] : cases) {
    sd_bus_error error = SD_BUS_ERROR_MAKE_CONST(name, "text");
    EXPECT_EQ(classify_remote_error(&error), expected) << name;
  }
  // An error with no name and a null pointer both classify as DBusFailed.
  sd_bus_error unnamed = SD_BUS_ERROR_NULL;
  EXPECT_EQ(classify_remote_error(&unnamed), Error::DBusFailed);
  EXPECT_EQ(classify_remote_error(nullptr), Error::DBusFailed);
}

TEST(JumpErrors, NamesAndMessages) {
  // Each error the jump path can report, the D-Bus name sent for it and the message shown to the
  // user.
  struct Row {
    Error error;
    const char* name;
    const char* message;
  };
  const Row rows[] = {
      {Error::InvalidArgument, "org.freedesktop.DBus.Error.InvalidArgs",
       "Usage: notify jump [--json] ID|last"},
      {Error::NoSource, "org.zox.Notifications.NoSource", "No notification source is available"},
      {Error::NotFound, "org.zox.Notifications.NotFound", "Notification is no longer active"},
      {Error::Unavailable, "org.zox.Ghostty.Source.Unavailable", "Source is unavailable or closed"},
      {Error::Disconnected, "org.zox.Ghostty.Source.Unavailable",
       "Source is unavailable or closed"},
      {Error::InputBusy, "org.zox.Ghostty.Source.InputBusy",
       "Source input is busy; try again when ready"},
      {Error::Timeout, "org.zox.Notifications.Timeout",
       "Source jump timed out; focus was not confirmed"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(jump_error_name(row.error), row.name) << error_name(row.error);
    EXPECT_EQ(jump_failure_message(row.error), row.message) << error_name(row.error);
  }
  // These other errors all share one name and one message.
  for (Error other : {Error::Failed, Error::AccessDenied, Error::DBusFailed, Error::OwnerChanged,
                      Error::NoSpaceLeft, Error::InvalidUtf8, Error::OutOfMemory}) {
    EXPECT_EQ(jump_error_name(other), "org.zox.Ghostty.Source.Failed") << error_name(other);
    EXPECT_EQ(jump_failure_message(other), "Source jump failed; focus was not confirmed");
  }
  // The service's names pass through the centre's classification unchanged,
  // except the bad-argument answer.
  for (const Row& row : rows) {
    sd_bus_error error = SD_BUS_ERROR_MAKE_CONST(row.name, row.message);
    Error seen = classify_remote_error(&error);
    // The service answers a bad argument with the standard InvalidArgs name, which classification
    // turns into DBusFailed rather than InvalidArgument.
    if (row.error == Error::InvalidArgument) {
      EXPECT_EQ(seen, Error::DBusFailed);
    } else if (row.error == Error::Disconnected) {
      EXPECT_EQ(seen, Error::Unavailable);
    } else {
      EXPECT_EQ(seen, row.error) << row.name;
    }
  }
}

// Rejections use standard D-Bus names: three errors keep their own, the listed others fall back to
// InvalidArgs, and the message is one fixed text.
TEST(Rejection, Names) {
  EXPECT_EQ(rejection_error_name(Error::AccessDenied), "org.freedesktop.DBus.Error.AccessDenied");
  EXPECT_EQ(rejection_error_name(Error::OutOfMemory), "org.freedesktop.DBus.Error.NoMemory");
  EXPECT_EQ(rejection_error_name(Error::LimitsExceeded),
            "org.freedesktop.DBus.Error.LimitsExceeded");
  for (Error other : {Error::InvalidArgument, Error::DBusFailed, Error::InvalidUtf8, Error::NotFound})
    EXPECT_EQ(rejection_error_name(other), "org.freedesktop.DBus.Error.InvalidArgs");
  EXPECT_STREQ(kRejectionMessage, "Notification request rejected");
}

}  // namespace
}  // namespace zox
