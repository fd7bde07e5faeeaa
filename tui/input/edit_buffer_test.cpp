/*
 * Checks the EditBuffer rules through its free functions: a character is appended only when all
 * its bytes fit, backspace removes one whole character at a time, and clear empties the buffer.
 * After every removal, the bytes past the length must be zero.
 */
#include "tui/input/edit_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace zox {
namespace {

// Builds a text key the way the decoder hands one out: present, with the UTF-8 bytes copied in and
// the rest of the 4-byte array left zero. Callers pass at most 4 bytes.
DecodedKey text_key(std::string_view utf8) {
  DecodedKey key{.kind = DecodedKeyKind::text, .present = 1};
  std::copy(utf8.begin(), utf8.end(), key.text_bytes.begin());
  key.text_length = static_cast<uint8_t>(utf8.size());
  return key;
}

bool zero_past_length(const EditBuffer& buffer) {
  return std::all_of(buffer.bytes.begin() + buffer.length, buffer.bytes.end(),
                     [](uint8_t b) { return b == 0; });
}

// Appends count one-byte characters; once the buffer holds 128 bytes, further appends are refused,
// so the length stops there.
void fill(EditBuffer& buffer, size_t count) {
  for (size_t i = 0; i < count; ++i) edit_buffer_append(buffer, text_key("x"));
}

TEST(EditBuffer, FourByteCharacterNeedsFourFreeBytes) {
  const DecodedKey grin = text_key("\xf0\x9f\x98\x80");
  struct {
    size_t held;
    uint8_t length_after;
  } cases[] = {{125, 125}, {124, 128}, {0, 4}};
  for (const auto& c : cases) {
    EditBuffer buffer;
    fill(buffer, c.held);
    edit_buffer_append(buffer, grin);
    EXPECT_EQ(buffer.length, c.length_after) << "holding " << c.held;
  }
}

TEST(EditBuffer, BackspaceRemovesWholeCharacterAndZeroFills) {
  EditBuffer buffer;
  for (std::string_view ch : {"a", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"})
    edit_buffer_append(buffer, text_key(ch));
  ASSERT_EQ(buffer.view(), "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");

  // The buffer holds 1+2+3+4 = 10 bytes; each backspace removes the last character's 4, 3, 2 and 1
  // bytes in turn, and the fifth, on an empty buffer, keeps the length at 0.
  const uint8_t lengths[] = {6, 3, 1, 0, 0};
  for (uint8_t expected : lengths) {
    edit_buffer_backspace(buffer);
    EXPECT_EQ(buffer.length, expected);
    EXPECT_TRUE(zero_past_length(buffer));
  }
}

TEST(EditBuffer, ClearWipesEverything) {
  EditBuffer buffer;
  fill(buffer, 128);
  // The buffer is full, so this append is refused and the length stays 128.
  edit_buffer_append(buffer, text_key("y"));
  EXPECT_EQ(buffer.length, 128);
  edit_buffer_clear(buffer);
  EXPECT_EQ(buffer.length, 0);
  EXPECT_TRUE(zero_past_length(buffer));
}

}  // namespace
}  // namespace zox
