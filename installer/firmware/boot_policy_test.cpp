/*
 * Unit tests for the device-path, hex and route helpers, the boot-number text and the order
 * planner, using one ESP row and entry lines written the way efibootmgr prints them. The row is
 * partition index 0 with start 2048 and size 204800, which the expected paths show as 1, 0x800 and
 * 0x32000. Entries are built straight from line text, so the test strings must live as long as the
 * entries and routes made from them.
 */
#include "installer/firmware/boot_policy.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zox {
namespace {

constexpr std::string_view kEspUuid = "6D1A5C2E-8F0B-4A51-9C3E-2B7D4E9F1A60";

GptPartition esp_row() {
  GptPartition esp;
  // start 2048 and size 204800 print as 0x800 and 0x32000, and entry 0 prints as partition 1.
  esp.region = {.start = 2048, .size = 204800, .entry = 0, .is_partition = 1, .partuuid = partuuid_from(kEspUuid)};
  return esp;
}

// The entry views the text, which must outlive it.
FirmwareEntry entry(std::string_view text) {
  FirmwareEntry e;
  // Bytes 4..7 hold the boot number and byte 8 is '*' for an active entry; value() throws if the
  // number does not parse.
  e.number = parse_boot_number(text.substr(4, 4)).value();
  e.active = text[8] == '*';
  e.text = text;
  return e;
}

TEST(SplitDevicePath, FileFormSlashFormAndRefusals) {
  // The text after the File form's ')' is ignored.
  auto file = split_device_path("HD(1,GPT,x,0x800,0x32000)/File(\\EFI\\BOOT\\BOOTX64.EFI)trailing data");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->hd_arguments, "1,GPT,x,0x800,0x32000");
  EXPECT_EQ(file->loader, "\\EFI\\BOOT\\BOOTX64.EFI");

  // Lower-case "hd(" and the slash form give the same loader.
  auto slash = split_device_path("hd(1,GPT,x,0x800,0x32000)/\\EFI\\BOOT\\BOOTX64.EFI");
  ASSERT_TRUE(slash);
  EXPECT_EQ(slash->loader, "\\EFI\\BOOT\\BOOTX64.EFI");

  // The argument count is not checked at this step; a single argument still splits.
  auto upper = split_device_path("HD(1)/FILE(\\a)");
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->loader, "\\a");

  // These cover an empty text, no ')', no route after ')', a bare '/', a wrong byte after ')', an
  // unclosed File form, a non-HD path, and a leading space before "HD(".
  for (std::string_view bad : {"", "HD(", "HD(1,GPT", "HD(1)", "HD(1)/", "HD(1)x/\\a", "HD(1)/File(\\a",
                               "PciRoot(0x0)/Pci(0x14,0x0)/USB(16,0)", " HD(1)/\\a"})
    EXPECT_FALSE(split_device_path(bad)) << bad;
}

TEST(ParsePrefixedHex, NeedsThePrefixAndOnlyHexDigits) {
  // Either case of the x and of the digits parses, and sixteen f's is the largest 64-bit value.
  EXPECT_EQ(parse_prefixed_hex("0x800"), 0x800U);
  EXPECT_EQ(parse_prefixed_hex("0XfF"), 0xFFU);
  EXPECT_EQ(parse_prefixed_hex("0xffffffffffffffff"), UINT64_MAX);
  // Refused in turn: no prefix, prefix only, no leading 0, a minus, a plus, a non-hex digit, 17
  // digits (past 64 bits), a space, and empty text.
  for (std::string_view bad : {"800", "0x", "x800", "0x-1", "0x+1", "0x1g", "0x10000000000000000", "0x 1", ""})
    EXPECT_FALSE(parse_prefixed_hex(bad)) << bad;
}

TEST(ParseHdRoute, FileFormAndSlashFormGiveTheSameRoute) {
  // The route's loader is a view into its entry's text, which must outlive it.
  const FirmwareEntry file_entry = entry("Boot0003* Zox\tHD(1,GPT,6D1A5C2E-8F0B-4A51-9C3E-2B7D4E9F1A60,0x800,0x32000)"
                                         "/File(\\EFI\\Zox\\grubx64.efi)0100");
  // Lower-case scheme and UUID, the slash form, and no trailing data after the loader.
  const FirmwareEntry slash_entry = entry("Boot0003* Zox\tHD(1,gpt,6d1a5c2e-8f0b-4a51-9c3e-2b7d4e9f1a60,0x800,0x32000)"
                                          "/\\EFI\\Zox\\grubx64.efi");
  auto file = parse_hd_route(file_entry);
  auto slash = parse_hd_route(slash_entry);
  for (const HdRoute& route : {file, slash}) {
    ASSERT_TRUE(route.present);
    EXPECT_EQ(route.partition, 1U);
    EXPECT_EQ(route.start, 0x800U);
    EXPECT_EQ(route.size, 0x32000U);
    EXPECT_EQ(route.loader, "\\EFI\\Zox\\grubx64.efi");
    // Both forms give the lower-cased UUID, whether the line printed it in upper or lower case.
    EXPECT_EQ(std::string_view(route.partuuid.data(), 36), "6d1a5c2e-8f0b-4a51-9c3e-2b7d4e9f1a60");
  }
}

TEST(ParseHdRoute, AnyDeviationGivesNoRoute) {
  const std::string uuid = "6d1a5c2e-8f0b-4a51-9c3e-2b7d4e9f1a60";
  for (const std::string& text : std::vector<std::string>{
           "Boot0003  Zox\tHD(1,GPT," + uuid + ",0x800,0x32000)/File(\\a)",  // inactive
           "Boot0003* Zox\tHD(1,GPT," + uuid + ",800,0x32000)/File(\\a)",    // start without 0x
           "Boot0003* Zox\tHD(1,GPT," + uuid + ",0x800)/File(\\a)",          // four fields
           "Boot0003* Zox\tHD(1,GPT," + uuid + ",0x800,0x1,0x2)/File(\\a)",  // six fields
           "Boot0003* Zox\tHD(1,MBR," + uuid + ",0x800,0x32000)/File(\\a)",
           "Boot0003* Zox\tHD(1,GPT,not-a-uuid,0x800,0x32000)/File(\\a)",
           "Boot0003* Zox\tHD(one,GPT," + uuid + ",0x800,0x32000)/File(\\a)",
           "Boot0003* Zox\tHD(,GPT," + uuid + ",0x800,0x32000)/File(\\a)",
           "Boot0003* Zox\tPciRoot(0x0)/Pci(0x14,0x0)/USB(16,0)",
       })
    EXPECT_FALSE(parse_hd_route(entry(text)).present) << text;
}

TEST(WriteBootNumber, FourUpperCaseDigits) {
  std::string out;
  // Each call appends, so the two numbers run together as "00A1FFFF".
  write_boot_number(out, 0xa1);
  write_boot_number(out, 0xFFFF);
  EXPECT_EQ(out, "00A1FFFF");
  EXPECT_EQ(std::string_view(BootNumberText(7)), "0007");
}

TEST(MatchEntryRoute, NamesTheFirstReasonInOrder) {
  const GptPartition esp = esp_row();
  const std::string good = "HD(1,GPT,6d1a5c2e-8f0b-4a51-9c3e-2b7d4e9f1a60,0x800,0x32000)";
  struct Case {
    std::string text;
    bool grub;
    std::optional<RouteMismatch> reason;
  };
  const std::vector<Case> cases = {
      {"Boot0007* Other label\t" + good + "/File(\\EFI\\systemd\\systemd-bootx64.efi)", false, std::nullopt},
      {"Boot0007* Zox\t" + good + "/\\efi\\zox\\GRUBX64.EFI", true, std::nullopt},
      {"Boot0007  Zox\t" + good + "/File(\\EFI\\systemd\\systemd-bootx64.efi)", false, RouteMismatch::inactive},
      {"Boot0007* Zox\tPciRoot(0x0)", false, RouteMismatch::malformed},
      {"Boot0007* Zox\tHD(1,GPT,x,0x800)/File(\\a)", false, RouteMismatch::malformed},
      {"Boot0007* Zox\tHD(2,GPT,6d1a5c2e-8f0b-4a51-9c3e-2b7d4e9f1a60,0x800,0x32000)/File(\\a)", false,
       RouteMismatch::partition},
      {"Boot0007* Zox\tHD(1,MBR,6d1a5c2e-8f0b-4a51-9c3e-2b7d4e9f1a60,0x800,0x32000)/File(\\a)", false,
       RouteMismatch::scheme},
      {"Boot0007* Zox\tHD(1,GPT,00000000-8f0b-4a51-9c3e-2b7d4e9f1a60,0x800,0x32000)/File(\\a)", false,
       RouteMismatch::partuuid},
      {"Boot0007* Zox\tHD(1,GPT,6d1a5c2e-8f0b-4a51-9c3e-2b7d4e9f1a60,800,0x32000)/File(\\a)", false,
       RouteMismatch::start},
      {"Boot0007* Zox\tHD(1,GPT,6d1a5c2e-8f0b-4a51-9c3e-2b7d4e9f1a60,0x800,0x32001)/File(\\a)", false,
       RouteMismatch::size},
      {"Boot0007* Zox\t" + good + "/File(\\EFI\\Zox\\grubx64.efi)", false, RouteMismatch::loader},
      {"Boot0007* Zox\t" + good + "/File(\\EFI\\BOOT\\BOOTX64.EFI)", true, RouteMismatch::loader},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(match_entry_route(entry(c.text), esp, c.grub), c.reason) << c.text;
    EXPECT_EQ(entry_matches_route(entry(c.text), esp, c.grub), !c.reason.has_value()) << c.text;
  }
  EXPECT_EQ(route_mismatch_name(RouteMismatch::loader), "loader");
  EXPECT_EQ(preservation_fault_name(PreservationFault::prior_changed), "prior_changed");
  EXPECT_EQ(cleanup_reason_name(CleanupReason::removed_target), "removed_target");
}

TEST(OwnEntryText, TheLineEfibootmgrPrintsForTheOwnEntry) {
  // 0x1A is written as "001A", and UUID and hex are lower-case in the built line.
  EXPECT_EQ(own_entry_text(0x1A, esp_row(), true).value(),
            "Boot001A* Zox\tHD(1,GPT,6d1a5c2e-8f0b-4a51-9c3e-2b7d4e9f1a60,0x800,0x32000)"
            "/File(\\EFI\\Zox\\grubx64.efi)");
  // Round trip: the built line, parsed back as an entry, is accepted by the matcher.
  EXPECT_TRUE(entry_matches_route(entry(own_entry_text(3, esp_row(), false).value()), esp_row(), false));
  // The line is far longer than 40 characters, so it does not fit.
  EXPECT_FALSE(own_entry_text(3, esp_row(), false, 40).has_value());
}

// One planner case: review and current orders, own number, keep_existing flag, selected routes and
// the expected order.
struct OrderCase {
  const char* name;
  std::vector<uint16_t> review;
  std::vector<uint16_t> current;
  uint16_t own;
  bool keep;
  std::vector<uint16_t> selected;
  std::vector<uint16_t> wanted;
};

TEST(PlanBootOrder, PutsTheOwnEntryWhereTheUserAsked) {
  const std::vector<OrderCase> cases = {
      {"zox first", {3, 1, 0}, {3, 1, 0}, 4, false, {1, 0}, {3, 4, 1, 0}},
      {"keep existing", {3, 1, 0}, {3, 1, 0}, 4, true, {1, 0}, {3, 1, 0, 4}},
      {"0009 appeared since the review", {3, 1, 0}, {3, 1, 0, 9}, 4, false, {1, 0}, {3, 4, 1, 0, 9}},
      {"new entry before the own one", {3, 1, 0}, {9, 4, 3, 1, 0}, 4, true, {1, 0}, {3, 1, 0, 4, 9}},
      {"no selected route in the order", {3, 1}, {3, 1}, 4, false, {}, {3, 1, 4}},
      {"selected route no longer ordered", {3}, {3}, 4, true, {1}, {3, 4}},
      {"own number already ordered", {4, 3, 1}, {4, 3, 1}, 4, true, {3}, {3, 4, 1}},
      {"empty orders", {}, {}, 0, false, {}, {0}},
      {"already wanted", {3, 4, 1, 0}, {3, 4, 1, 0}, 4, false, {1, 0}, {3, 4, 1, 0}},
  };
  for (const OrderCase& c : cases) {
    auto wanted = plan_boot_order(c.review, c.current, c.own, c.keep, c.selected);
    ASSERT_TRUE(wanted) << c.name;
    EXPECT_EQ(*wanted, c.wanted) << c.name;
  }
  std::vector<uint16_t> order{3, 1};
  // keep_existing with no selected route is refused whatever the orders hold.
  EXPECT_EQ(plan_boot_order(order, order, 4, true, {}).error(), Error::NoExistingBootDefault);
}

}  // namespace
}  // namespace zox
