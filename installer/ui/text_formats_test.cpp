/*
 * Checks the three text formatters against fixed expected texts, including writers too small to
 * hold the result.
 */
#include "installer/ui/text_formats.h"

#include <gtest/gtest.h>

namespace zox {
namespace {

TEST(TextFormats, SizeText) {
  struct Case {
    uint64_t bytes;
    std::string_view text;
  };
  // Values on both sides of each unit: 1048575 is one byte short of 1 MiB, and 1073741824 is
  // exactly 1 GiB.
  const Case cases[] = {
      {0, "0 MiB"},
      {1048575, "0 MiB"},
      {1048576, "1 MiB"},
      {1073741823, "1023 MiB"},
      {1073741824, "1 GiB"},
      {512110190592, "476 GiB"},
      {UINT64_MAX, "17179869183 GiB"},
  };
  for (const Case& c : cases) {
    FixedText<24> text;
    ASSERT_TRUE(format_size_text(text, c.bytes).has_value());
    EXPECT_EQ(text.text(), c.text) << c.bytes;
  }
}

TEST(TextFormats, UtcLineAndAFullWriter) {
  FixedText<16> line;
  ASSERT_TRUE(format_utc_line(line, "-07:00", "MST").has_value());
  EXPECT_EQ(line.text(), "UTC -07:00 - MST");
  // "UTC -07:00 - MST" is 16 characters, so a writer that holds 15 must report NoSpaceLeft.
  FixedText<15> short_line;
  auto result = format_utc_line(short_line, "-07:00", "MST");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), Error::NoSpaceLeft);
  // "5 MiB" needs five characters, one more than this writer holds.
  FixedText<4> tiny;
  EXPECT_EQ(format_size_text(tiny, 5ull << 20).error(), Error::NoSpaceLeft);
}

TEST(TextFormats, KeyDescription) {
  struct Case {
    std::string_view character, description;
  };
  // Covers a friendlier name, a stripped latin prefix, a kept script prefix, one-letter rows, and
  // strings not in the table, which come back as given.
  const Case cases[] = {
      {"é", "e with / accent"},
      {"è", "e with \\ accent"},
      {"ß", "sharp s"},
      {"γ", "greek gamma"},
      {"x", "x"},
      {"b", "b"},
      {"¨", "two dots"},
      {"º", "small raised o"},
      {"ภ", "Thai pho samphao"},
      {"г", "cyrillic ghe"},
      {"£", "pound sign"},
      {"", ""},
      {"éé", "éé"},
  };
  for (const Case& c : cases) EXPECT_EQ(key_description(c.character), c.description) << c.character;
}

}  // namespace
}  // namespace zox
