#include "installer/log/redaction.h"

#include <gtest/gtest.h>

#include <string>

namespace zox {
namespace {

constexpr std::string_view sensitive = "[REDACTED sensitive subprocess output]";

TEST(Redaction, TableOfTexts) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  };
  const Case cases[] = {
      {"", "none"},
      {"Permission denied", "Permission denied"},
      {"open /dev/sda1", "open [REDACTED_IDENTIFIER]"},
      {"wrong PaSsWoRd given", sensitive},
      {"Enter passphrase for /dev/vda2:", sensitive},
      {"-----BEGIN OPENSSH PRIVATE KEY-----", sensitive},
      {"private data has a key", sensitive},  // "key" after "private"
      {"key before private", "key before private"},
      {"psk=abc", sensitive},
      {"psk abc", sensitive},
      {"psks are fine", "psks are fine"},
      {"token: x", sensitive},
      {"tokens are fine", "tokens are fine"},
      {"Connected to network home", sensitive},
      {"got 192.168.1.254 lease", "got [REDACTED_IDENTIFIER] lease"},
      {"(10.0.0.1),", "[REDACTED_IDENTIFIER]"},
      {"version 1.2.3.4.5", "version 1.2.3.4.5"},
      {"ip 256.1.1.1", "ip 256.1.1.1"},
      {"ip 1.2.3", "ip 1.2.3"},
      {"mac 52:54:00:ab:cd:ef", "mac [REDACTED_IDENTIFIER]"},
      {"addr [fe80::1%eth0]", "addr [fe80::1%eth0]"},  // 't','h' are not hex digits
      {"addr [fe80::1%2]", "addr [REDACTED_IDENTIFIER]"},
      {"time 12:30", "time 12:30"},
      {"id=0f8fad5b-d9cb-469f-a165-70867728950e.", "[REDACTED_IDENTIFIER]"},
      {"0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5b-d9cb-469f-a165-70867728950"},
      {"see https://example.org", "see [REDACTED_IDENTIFIER]"},
      {"mail root@example.org", "mail [REDACTED_IDENTIFIER]"},
      {"what?", "[REDACTED_IDENTIFIER]"},
      {"disk (sdb) busy", "disk [REDACTED_IDENTIFIER] busy"},
      {"dev=nvme0n1p2", "[REDACTED_IDENTIFIER]"},
      {"at:mmcblk0", "[REDACTED_IDENTIFIER]"},
      {"SDA is busy", "[REDACTED_IDENTIFIER] is busy"},
      {"Used wasd keys", "Used wasd keys"},
      {"xvda1 dm-0 mapper", "[REDACTED_IDENTIFIER] [REDACTED_IDENTIFIER] [REDACTED_IDENTIFIER]"},
      {"one two\n three four", "one two\\nthree four"},
      {"  lead\t\ttab  \r\n", "lead tab"},
      {"a\r\nb", "a\\nb"},
      {"bell\x07here del\x7f", "bell?here del?"},
      {"  \n ", ""},
  };
  for (const Case& c : cases) {
    char buffer[2048];
    bool truncated = true;
    EXPECT_EQ(redact_diagnostic_text(c.text, buffer, &truncated), c.expected) << c.text;
    EXPECT_FALSE(truncated) << c.text;
  }
}

TEST(Redaction, TextLongerThanBufferKeepsItsEnd) {
  struct Case {
    std::string_view text;
    size_t capacity;
    std::string_view expected;
    bool truncated;
  };
  const Case cases[] = {
      {"alpha beta gamma", 16, "alpha beta gamma", false},
      {"alpha beta gamma", 12, "a beta gamma", true},
      {"alpha beta gamma", 11, "beta gamma", true},  // a separator needs room after it
      {"alpha beta gamma", 10, "beta gamma", true},
      {"alpha beta gamma", 6, "gamma", true},
      {"alpha beta gamma", 3, "mma", true},
      {"alpha beta gamma", 0, "", true},
      {"alpha\nbeta", 6, "beta", true},
      {"alpha\nbeta", 7, "a\\nbeta", true},
      {"x /etc/x", 22, "[REDACTED_IDENTIFIER]", true},
      {"x /etc/x", 23, "x [REDACTED_IDENTIFIER]", false},
      {"x /etc/x", 10, "DENTIFIER]", true},
  };
  for (const Case& c : cases) {
    std::string buffer(c.capacity + 4, '#');
    // Only the first `capacity` bytes are the buffer; the rest must stay untouched.
    std::span<char> room(buffer.data(), c.capacity);
    bool truncated = !c.truncated;
    std::string_view out = redact_diagnostic_text(c.text, room, &truncated);
    EXPECT_EQ(out, c.expected) << c.text << " in " << c.capacity;
    EXPECT_EQ(truncated, c.truncated) << c.text << " in " << c.capacity;
    EXPECT_EQ(out.data() + out.size(), room.data() + room.size());
    EXPECT_EQ(buffer.substr(c.capacity), "####");
  }
}

}  // namespace
}  // namespace zox
