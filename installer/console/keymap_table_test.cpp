#include "installer/console/keymap_table.h"

#include <gtest/gtest.h>

#include <string>

#include "installer/model/validators.h"

namespace zox {
namespace {

// The console keymap of each row is derived from its layout; a typo in either
// column would make keyboard detection offer a keymap that does not exist.
TEST(KeymapTable, ConsoleNamesFollowLayouts) {
  auto rows = keymap_table();
  ASSERT_EQ(rows.size(), 41u);
  for (size_t i = 0; i < rows.size(); ++i) {
    std::string expected = "zox-" + std::string(rows[i].layout);
    if (auto colon = expected.find(':'); colon != std::string::npos) expected[colon] = '-';
    EXPECT_EQ(rows[i].console_keymap, expected);
    EXPECT_TRUE(validate_keymap_name(rows[i].console_keymap).has_value());
    EXPECT_FALSE(rows[i].display_name.empty());
    if (i > 0) {
      EXPECT_LT(rows[i - 1].console_keymap, rows[i].console_keymap);
    }
  }
}

TEST(KeymapTable, LooksUpByExactColumn) {
  const KeymapRow* row = keymap_find("us:intl");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->console_keymap, "zox-us-intl");
  EXPECT_EQ(row->display_name, "English (US, intl., with dead keys)");
  EXPECT_EQ(keymap_find("us")->display_name, "English (US)");
  EXPECT_EQ(keymap_find("US"), nullptr);
  EXPECT_EQ(keymap_find("de"), nullptr);  // only the no-dead-keys variant exists
  EXPECT_EQ(keymap_find("zox-us"), nullptr);

  ASSERT_NE(keymap_find_console("zox-th-tis"), nullptr);
  EXPECT_EQ(keymap_find_console("zox-th-tis")->display_name, "Thai (TIS-820.2538)");
  EXPECT_EQ(keymap_find_console("de-latin1"), nullptr);
}

}  // namespace
}  // namespace zox
