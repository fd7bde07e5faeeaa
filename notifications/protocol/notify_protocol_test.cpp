/*
 * Unit tests for the protocol helpers, mostly table-driven. The origin and correlation tests probe
 * exact byte bounds. The sanitizer cases check both the output and that the byte length is
 * unchanged. The error tests build the expected D-Bus names from interface and member parts and
 * loop over every Error code, so a new code is checked against the jump and rejection mappings
 * without editing the tests. The pass-through test ties the service's jump replies to how the
 * centre classifies them.
 */
#include "notifications/protocol/notify_protocol.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zox {
namespace {

// One parse_origin case; name and source_id are compared only when valid is true.
struct OriginCase {
  std::string value;
  bool valid;
  std::string name;
  uint64_t source_id;
};

TEST(Origin, Grammar) {
  const std::string long_tail(101, 'a');  // ":" + 101 + ".bcd" is a name of 106 bytes
  // The valid cases reach a 106-byte name and UINT64_MAX. Each invalid case breaks one rule: name
  // length, a missing part or slash, an empty or wrongly charactered tail part, upper-case hex, a
  // zero id, a wrong digit count, a trailing slash, another version or a missing colon.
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
  // ASSERT stops at the first case with the wrong validity, so that case's value is printed and
  // the accessors below never run on the wrong state.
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
  // substr(0, 106) drops one 'b', giving 3 + 106 + 19 = 128 bytes; the full 107-byte name makes
  // 129, past the total limit.
  std::string at_limit = "v1/" + name.substr(0, 106) + "/0x0000000000000001";
  ASSERT_EQ(at_limit.size(), 128u);
  EXPECT_TRUE(parse_origin(at_limit).has_value());
  EXPECT_FALSE(parse_origin("v1/" + name + "/0x0000000000000001").has_value());
}

TEST(Correlation, ComposesAndBounds) {
  auto text = build_correlation_text(":1.7", 123456, 0, 3);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->view(), ":1.7/123456/0/3");
  // 95 bytes fit, 96 do not.
  std::string name(95 - std::string_view("/1/2/3").size(), 'n');
  // 89 'n' bytes plus "/1/2/3" make exactly 95, all of the 96-byte buffer that may be written.
  auto fits = build_correlation_text(name, 1, 2, 3);
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(fits->length, 95u);
  auto too_long = build_correlation_text(name + "n", 1, 2, 3);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error(), Error::NoSpaceLeft);
  // The widest numbers still fit: 4 + 1 + 20 + 1 + 10 + 1 + 20 = 57 bytes.
  auto max = build_correlation_text(":1.1", UINT64_MAX, UINT32_MAX, UINT64_MAX);
  ASSERT_TRUE(max.has_value());
  EXPECT_EQ(max->view(), ":1.1/18446744073709551615/4294967295/18446744073709551615");
}

// expected is compared only for valid inputs.
struct SanitizeCase {
  std::string input;
  std::string expected;  // empty with valid=false
  bool valid;
};

// The kept cases show what is not blanked: U+00A0, U+202F, U+200C, a four-byte emoji and U+10FFFF,
// the largest code point.
TEST(Sanitize, BlanksControlsAndBidiMarks) {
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
    // Every blanked character becomes as many spaces as it had bytes, so the sizes must match.
    EXPECT_EQ(result->size(), c.input.size());
  }
}

// Covers each rejection reason and the boundaries. Exactly at the limit passes and one byte over
// fails, a lone 0xC3 lead byte fails, and empty text passes a zero limit.
TEST(CheckStringArg, LimitsUtf8AndNul) {
  EXPECT_TRUE(check_string_arg(std::string(256, 'a'), 256).has_value());
  EXPECT_EQ(check_string_arg(std::string(257, 'a'), 256).error(), Error::InvalidArgument);
  EXPECT_EQ(check_string_arg(std::string("a\0b", 3), 256).error(), Error::InvalidArgument);
  EXPECT_EQ(check_string_arg("\xc3", 256).error(), Error::InvalidArgument);
  EXPECT_TRUE(check_string_arg("\xc3\xa9", 2).has_value());
  EXPECT_TRUE(check_string_arg("", 0).has_value());
}

// The error names as the protocol documents them: the members of the error
// namespace of each interface. Full names are joined here so that a typo in
// an interface or a member name cannot hide behind a copied literal.
constexpr std::string_view kBus = "org.freedesktop.DBus.Error";
constexpr std::string_view kPrivate = "org.zox.Notifications";
constexpr std::string_view kSource = "org.zox.Ghostty.Source";

// Joins an interface and a member with a dot; every expected error name is built this way.
std::string bus_name(std::string_view space, std::string_view member) {
  return std::string(space) + "." + std::string(member);
}

// The names of our own two interfaces, each carrying the error of the same
// name.
struct OwnName {
  std::string_view space;
  std::string_view member;
};
// Each member is passed to error_from_name, so it must spell the name of the Error that
// classify_remote_error gives for it.
constexpr OwnName kOwnNames[] = {
    {kPrivate, "NotFound"}, {kPrivate, "NoSource"}, {kPrivate, "Timeout"},
    {kSource, "Unavailable"}, {kSource, "InputBusy"}, {kSource, "Failed"},
};

// Wraps the name in a constant sd_bus_error that only borrows name's buffer, which lives through
// the call.
Error classify(const std::string& name) {
  sd_bus_error error = SD_BUS_ERROR_MAKE_CONST(name.c_str(), "text");
  return classify_remote_error(&error);
}

// Casts every code from 1 up to, but not including, the code of Count_.
std::vector<Error> every_error() {
  std::vector<Error> all;
  for (uint16_t code = 1; code < error_code(Error::Count_); ++code) all.push_back(static_cast<Error>(code));
  return all;
}

// Near misses must all fall through to DBusFailed: lower case, one extra character, one character
// short, and the same member under the other interface. Together they show the match is exact.
TEST(RemoteError, OwnNamesCarryTheirErrorAndNothingNearThemDoes) {
  for (const OwnName& own : kOwnNames) {
    const std::string name = bus_name(own.space, own.member);
    EXPECT_EQ(classify(name), error_from_name(own.member)) << name;
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(classify(lower), Error::DBusFailed) << lower;
    EXPECT_EQ(classify(name + "X"), Error::DBusFailed) << name;
    EXPECT_EQ(classify(name.substr(0, name.size() - 1)), Error::DBusFailed) << name;
    // A member of one interface is no error of the other.
    const std::string_view other = own.space == kPrivate ? kSource : kPrivate;
    EXPECT_EQ(classify(bus_name(other, own.member)), Error::DBusFailed) << own.member;
  }
}

TEST(RemoteError, BusNamesByMeaning) {
  const std::pair<std::string_view, Error> cases[] = {
      {"AccessDenied", Error::AccessDenied},
      // The peer is gone or does not serve the call.
      {"ServiceUnknown", Error::Unavailable},
      {"NameHasNoOwner", Error::Unavailable},
      {"UnknownObject", Error::Unavailable},
      {"UnknownMethod", Error::Unavailable},
      // What the bus answers when a call outlives its timeout.
      {"NoReply", Error::Timeout},
      {"Timeout", Error::Timeout},
      // Everything else, the service's own rejections included.
      {"InvalidArgs", Error::DBusFailed},
      {"UnknownInterface", Error::DBusFailed},
      {"NoMemory", Error::DBusFailed},
      {"LimitsExceeded", Error::DBusFailed},
  };
  for (const auto& [member, expected] : cases) {
    EXPECT_EQ(classify(bus_name(kBus, member)), expected) << member;
  }
  // An error without a name and a null pointer both classify as DBusFailed.
  sd_bus_error unnamed = SD_BUS_ERROR_NULL;
  EXPECT_EQ(classify_remote_error(&unnamed), Error::DBusFailed);
  EXPECT_EQ(classify_remote_error(nullptr), Error::DBusFailed);
}

// A failed jump as the service answers it and the centre shows it.
struct JumpRow {
  Error error;
  std::string name;
  std::string_view message;
};

// Restates the reply table independently of jump_failure, with the names built from parts.
JumpRow documented_jump(Error error) {
  switch (error) {
    case Error::InvalidArgument:
      return {error, bus_name(kBus, "InvalidArgs"), "Usage: notify jump [--json] ID|last"};
    case Error::NoSource:
      return {error, bus_name(kPrivate, "NoSource"), "No notification source is available"};
    case Error::NotFound:
      return {error, bus_name(kPrivate, "NotFound"), "Notification is no longer active"};
    case Error::Unavailable:
    case Error::Disconnected:
      return {error, bus_name(kSource, "Unavailable"), "Source is unavailable or closed"};
    case Error::InputBusy:
      return {error, bus_name(kSource, "InputBusy"), "Source input is busy; try again when ready"};
    case Error::Timeout:
      return {error, bus_name(kPrivate, "Timeout"), "Source jump timed out; focus was not confirmed"};
    default:
      return {error, bus_name(kSource, "Failed"), "Source jump failed; focus was not confirmed"};
  }
}

// Every code, including ones a jump never produces, must get its documented name and message.
TEST(JumpErrors, EveryErrorHasItsDocumentedNameAndMessage) {
  for (Error error : every_error()) {
    const JumpRow row = documented_jump(error);
    EXPECT_EQ(jump_error_name(error), row.name) << error_name(error);
    EXPECT_EQ(jump_failure_message(error), row.message) << error_name(error);
  }
}

// Classifies the name the service replies with, as the centre would, and checks the centre shows
// the same message. Errors without their own name come back as Failed and Disconnected as
// Unavailable. The message is unchanged in both cases because those errors share a reply.
TEST(JumpErrors, TheServiceNamesPassThroughTheCentreUnchanged) {
  for (Error error : every_error()) {
    const JumpRow row = documented_jump(error);
    const Error seen = classify(row.name);
    if (error == Error::InvalidArgument) {
      EXPECT_EQ(seen, Error::DBusFailed) << "a bad argument is the centre's own fault";
      continue;
    }
    if (error == Error::Disconnected) {
      EXPECT_EQ(seen, Error::Unavailable);
    } else if (row.name == bus_name(kSource, "Failed")) {
      EXPECT_EQ(seen, Error::Failed) << error_name(error);
    } else {
      EXPECT_EQ(seen, error) << row.name;
    }
    EXPECT_EQ(jump_failure_message(seen), row.message) << error_name(error);
  }
}

// Any code other than the three with their own names must map to InvalidArgs.
TEST(Rejection, EveryErrorHasItsDocumentedName) {
  for (Error error : every_error()) {
    std::string expected = bus_name(kBus, "InvalidArgs");
    if (error == Error::AccessDenied) expected = bus_name(kBus, "AccessDenied");
    if (error == Error::OutOfMemory) expected = bus_name(kBus, "NoMemory");
    if (error == Error::LimitsExceeded) expected = bus_name(kBus, "LimitsExceeded");
    EXPECT_EQ(rejection_error_name(error), expected) << error_name(error);
  }
  EXPECT_STREQ(kRejectionMessage, "Notification request rejected");
}

}  // namespace
}  // namespace zox
