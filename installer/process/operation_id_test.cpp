/*
 * Checks the OperationId name table. Sampled values must map to their names, every name must be
 * distinct and round-trip through operation_from_name, out-of-range values must read as unknown or
 * wrap through the seven-bit mask, and exactly values 1 to 4 must count as quiet.
 */
#include "installer/process/operation_id.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace zox {
namespace {

TEST(OperationId, NamesByValue) {
  struct Case {
    unsigned value;
    std::string_view name;
  };
  // The samples pin names at both ends of the table and around the selected_zox_esp block, so a
  // member inserted in the middle shifts them and fails here.
  const Case cases[] = {
      {0, "inventory_keymaps"},        {4, "inventory_timezone_clock"},
      {22, "repart_execute"},          {31, "selected_zox_esp_prepare"},
      {32, "selected_zox_esp_mount"},  {36, "selected_zox_esp_remove_directory"},
      {60, "target_password_configure"}, {79, "debug_inventory"},
      {87, "test_fixture"},
      {89, "startup_release_close"},
  };
  for (const Case& c : cases) EXPECT_EQ(operation_name(static_cast<OperationId>(c.value)), c.name);
}

TEST(OperationId, NamesAreDistinctAndRoundTrip) {
  std::set<std::string_view> seen;
  // Every value below the count must have a unique name that maps back to the same value, which
  // catches a table entry that is missing or repeated.
  for (unsigned v = 0; v < operation_id_count; ++v) {
    std::string_view name = operation_name(static_cast<OperationId>(v));
    EXPECT_TRUE(seen.insert(name).second) << name;
    OperationId back{};
    ASSERT_TRUE(operation_from_name(name, &back));
    EXPECT_EQ(static_cast<unsigned>(back), v);
  }
  EXPECT_EQ(operation_name(static_cast<OperationId>(operation_id_count)), "unknown");
  EXPECT_EQ(operation_name(static_cast<OperationId>(128)), "inventory_keymaps");  // masked to 7 bits
}

TEST(OperationId, OnlyTheFourClockAndZoneQueriesAreQuiet) {
  for (unsigned v = 0; v < operation_id_count; ++v)
    EXPECT_EQ(operation_is_quiet(static_cast<OperationId>(v)), v >= 1 && v <= 4) << v;
}

}  // namespace
}  // namespace zox
