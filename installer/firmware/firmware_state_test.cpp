/*
 * Exercises the efibootmgr listing parser, boot number parsing, state comparison, the ownership of
 * entry texts across copies and moves, the choice of a free boot number, and read_firmware_state.
 * The parser tests feed listings built from a few fixed entry lines and check either each field or
 * the exact error. The read tests use a scripted runner that answers the listing command and, only
 * when the listing has no order line or is empty, the stat of the BootOrder variable; the calls it
 * records show which commands ran and with what caps.
 */
#include "installer/firmware/firmware_state.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fakes/scripted_runner.h"

namespace zox {
namespace {

using fakes::ScriptedReply;
using fakes::ScriptedRunner;

// An active entry (its ninth byte is "*") numbered 0000, with a label, a tab and a device path;
// the literal is split only to fit the line.
constexpr std::string_view kWindows =
    "Boot0000* Windows Boot Manager\tHD(1,GPT,6d1a5c2e-8f0b-4a51-9c3e-2b7d4e9f1a60,0x800,0x32000)"
    "/File(\\EFI\\Microsoft\\Boot\\bootmgfw.efi)";
constexpr std::string_view kUsb = "Boot0001* UEFI: Zox live\tPciRoot(0x0)/Pci(0x14,0x0)/USB(16,0)";
// The mark here is a space, so the entry is inactive; 0002 is not in typical()'s order, since an
// entry needs no place in the order.
constexpr std::string_view kShell = "Boot0002  EFI Shell\tFvFile(7c04a583-9e3e-4f1c-ad65-e05268d0b4d1)";

// Every line, the last included, gets its newline, because a listing whose final line lacks one is
// refused.
std::string listing(std::vector<std::string_view> lines) {
  std::string out;
  for (std::string_view line : lines) out.append(line).append("\n");
  return out;
}

// Both order numbers have entries, and with no BootNext line boot_next stays empty.
std::string typical() {
  return listing({"BootCurrent: 0001", "Timeout: 1 seconds", "BootOrder: 0000,0001", kWindows, kUsb, kShell});
}

TEST(ParseFirmwareState, ReadsEveryFieldOfATypicalListing) {
  auto state = parse_firmware_state(typical());
  ASSERT_TRUE(state) << error_name(state.error());
  EXPECT_EQ(state->order, (std::vector<uint16_t>{0, 1}));
  EXPECT_EQ(state->boot_current, 1);
  EXPECT_FALSE(state->boot_next.has_value());
  EXPECT_EQ(state->timeout, 1);
  ASSERT_EQ(state->entries.size(), 3U);
  EXPECT_EQ(state->entries[0].text, kWindows);
  EXPECT_EQ(state->entries[0].active, 1);
  EXPECT_EQ(state->entries[2].number, 2);
  EXPECT_EQ(state->entries[2].active, 0);
  // find_firmware_entry returns a pointer into the state's own vector, so the check compares
  // addresses, not contents.
  EXPECT_EQ(find_firmware_entry(*state, 2), &state->entries[2]);
  EXPECT_EQ(find_firmware_entry(*state, 3), nullptr);
}

struct ParseCase {
  const char* name;
  std::string output;
  Error error;  // None when the parse succeeds
};

TEST(ParseFirmwareState, RefusesWhatItDoesNotFullyUnderstand) {
  // Only "no order line" expects MissingFirmwareOrder; an empty listing is
  // IncompleteFirmwareState, and the no-order sentence is accepted alone but refused beside an
  // order line. The oversized case's filler line alone is kFirmwareOutputMax bytes, so the order
  // line and newlines push it past the cap.
  const std::vector<ParseCase> cases = {
      {"empty", "", Error::IncompleteFirmwareState},
      {"no final newline", "BootOrder: \n" + std::string(kUsb), Error::IncompleteFirmwareState},
      {"empty line inside", "BootOrder: \n\n" + listing({kUsb}), Error::IncompleteFirmwareState},
      {"0000 twice in the order", listing({"BootOrder: 0000,0000", kWindows}), Error::IncompleteFirmwareState},
      {"order number without entry", listing({"BootOrder: 0000,0001", kWindows}),
       Error::IncompleteFirmwareState},
      {"two order lines", listing({"BootOrder: 0000", "BootOrder: 0000", kWindows}),
       Error::IncompleteFirmwareState},
      {"order line and the no-order sentence",
       listing({"BootOrder: ", "No BootOrder is set; firmware will attempt recovery"}),
       Error::IncompleteFirmwareState},
      {"trailing comma in the order", listing({"BootOrder: 0000,", kWindows}), Error::IncompleteFirmwareState},
      {"five-digit order number", listing({"BootOrder: 00000", kWindows}), Error::IncompleteFirmwareState},
      {"two timeouts", listing({"Timeout: 5 seconds", "Timeout: 5 seconds", "BootOrder: "}),
       Error::IncompleteFirmwareState},
      {"timeout without its unit", listing({"Timeout: 5", "BootOrder: "}), Error::IncompleteFirmwareState},
      {"timeout past u16", listing({"Timeout: 65536 seconds", "BootOrder: "}), Error::IncompleteFirmwareState},
      {"negative timeout", listing({"Timeout: -1 seconds", "BootOrder: "}), Error::IncompleteFirmwareState},
      {"two currents", listing({"BootCurrent: 0001", "BootCurrent: 0001", "BootOrder: "}),
       Error::IncompleteFirmwareState},
      {"next is not a number", listing({"BootNext: 1", "BootOrder: "}), Error::IncompleteFirmwareState},
      {"00a1 beside 00A1",
       listing({"BootOrder: ", "Boot00a1* One\tHD(1,GPT,x)/File(\\a)", "Boot00A1* Two\tHD(1,GPT,x)/File(\\b)"}),
       Error::IncompleteFirmwareState},
      {"entry without tab", listing({"BootOrder: ", "Boot0003* Label but no device path"}),
       Error::IncompleteFirmwareState},
      {"entry without the space after the mark", listing({"BootOrder: ", "Boot0003*Label\tPath"}),
       Error::IncompleteFirmwareState},
      {"entry with another mark", listing({"BootOrder: ", "Boot0003+ Label\tPath"}),
       Error::IncompleteFirmwareState},
      {"entry shorter than 11 bytes", listing({"BootOrder: ", "Boot0003*\t"}), Error::IncompleteFirmwareState},
      {"entry without tab before one with a tab",
       listing({"BootOrder: ", "Boot0003* Label but no device path", "Boot0004* Label\tPath"}),
       Error::IncompleteFirmwareState},
      {"entry of ten bytes", listing({"BootOrder: ", "Boot0003* "}), Error::IncompleteFirmwareState},
      {"entry ending the listing without tab", "BootOrder: \nBoot0003* A long label with no path\n",
       Error::IncompleteFirmwareState},
      {"order with a three-digit number", listing({"BootOrder: 0003,003", "Boot0003* A\tPath"}),
       Error::IncompleteFirmwareState},
      {"order with a semicolon", listing({"BootOrder: 0003;0004", "Boot0003* A\tP", "Boot0004* B\tP"}),
       Error::IncompleteFirmwareState},
      {"old order line without the space", listing({"BootOrder:"}), Error::IncompleteFirmwareState},
      {"unknown line", listing({"BootOrder: ", "MirroredPercentageAbove4G: 0.00"}),
       Error::IncompleteFirmwareState},
      {"no order line", listing({"BootCurrent: 0001", kUsb}), Error::MissingFirmwareOrder},
      {"over 256 KiB", "BootOrder: \n" + std::string(kFirmwareOutputMax, 'x') + "\n",
       Error::IncompleteFirmwareState},
      {"a tab at the eleventh byte", listing({"BootOrder: 0003", "Boot0003* \tPath"}), Error::None},
      // Labels of every length around the eight-byte steps of the tab's search.
      {"labels of 1 to 17 bytes",
       listing({"BootOrder: 0001,0011", "Boot0001* a\tP", "Boot0002* ab\tP", "Boot0003* abcdefg\tP",
                "Boot0004* abcdefgh\tP", "Boot0005* abcdefghi\tP", "Boot0006* abcdefghijklmno\tP",
                "Boot0007* abcdefghijklmnop\tP", "Boot0011* abcdefghijklmnopq\tP"}),
       Error::None},
      {"a label that ends the listing's last bytes", "BootOrder: \nBoot0003* abc\t\n", Error::None},
      {"timeout of 5 seconds", listing({"Timeout: 5 seconds", "BootOrder: "}), Error::None},
      {"the no-order sentence", listing({"No BootOrder is set; firmware will attempt recovery", kUsb}),
       Error::None},
  };
  for (const ParseCase& c : cases) {
    auto state = parse_firmware_state(c.output);
    // A success is only checked for being one; the fields of these states are not inspected.
    if (c.error == Error::None) {
      EXPECT_TRUE(state) << c.name << ": " << error_name(state.error());
    } else {
      ASSERT_FALSE(state) << c.name;
      EXPECT_EQ(state.error(), c.error) << c.name;
    }
  }
}

TEST(ParseFirmwareState, TimeoutOptionalDataAndEmptyOrders) {
  auto state = parse_firmware_state(listing({"Timeout: 5 seconds", "BootOrder: "}));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->timeout, 5);
  EXPECT_TRUE(state->order.empty());

  // Optional data printed after the device path stays part of the text.
  std::string with_data = std::string(kWindows) + "57494e444f5753000100";
  state = parse_firmware_state(listing({"BootOrder: 0000", with_data}));
  ASSERT_TRUE(state);
  EXPECT_EQ(std::string_view(state->entries.at(0).text), with_data);

  // The no-order sentence gives the same empty order as "BootOrder: " with nothing after it.
  state = parse_firmware_state(listing({"No BootOrder is set; firmware will attempt recovery", kUsb}));
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->order.empty());
  EXPECT_EQ(state->entries.size(), 1U);
}

TEST(ParseBootNumber, FourHexDigitsOfEitherCase) {
  EXPECT_EQ(parse_boot_number("00a1").value(), 0xA1);
  EXPECT_EQ(parse_boot_number("FFFF").value(), 0xFFFF);
  // In turn these are empty, too short, a trailing space, a sign, a non-hex digit, a "0x" prefix
  // and five digits; each fails with IncompleteFirmwareState.
  for (std::string_view bad : {"", "1", "0001 ", "+001", "00g1", "0x01", "00001"})
    EXPECT_EQ(parse_boot_number(bad).error(), Error::IncompleteFirmwareState) << bad;
}

TEST(FirmwareStateEqual, ComparesEveryFieldAndEveryEntryByNumber) {
  FirmwareState a = parse_firmware_state(typical()).value();
  EXPECT_TRUE(firmware_state_equal(a, a));

  // The same entries listed in another order are the same state.
  FirmwareState shuffled =
      parse_firmware_state(listing({"BootCurrent: 0001", "Timeout: 1 seconds", "BootOrder: 0000,0001", kShell, kUsb,
                                    kWindows}))
          .value();
  // The order of entries in the listing does not matter, because entries are matched by number.
  EXPECT_TRUE(firmware_state_equal(a, shuffled));

  // Only an inactive entry's label differs.
  std::string relabelled(kShell);
  // Nine bytes, "EFI Shell" becoming "EFI SHELL", change only an inactive entry's text; the states
  // still differ, since texts are compared byte for byte.
  relabelled.replace(relabelled.find("EFI Shell"), 9, "EFI SHELL");
  FirmwareState b = parse_firmware_state(listing({"BootCurrent: 0001", "Timeout: 1 seconds", "BootOrder: 0000,0001",
                                                  kWindows, kUsb, relabelled}))
                        .value();
  EXPECT_FALSE(firmware_state_equal(a, b));

  // c is reset from a before each change, so each check alters exactly one field.
  FirmwareState c = a;
  c.boot_next = 0;
  EXPECT_FALSE(firmware_state_equal(a, c));
  c = a;
  c.timeout.reset();
  EXPECT_FALSE(firmware_state_equal(a, c));
  c = a;
  c.order = {1, 0};
  EXPECT_FALSE(firmware_state_equal(a, c));
  c = a;
  // Dropping the last entry removes 0002, leaving the entry counts unequal.
  c.entries.pop_back();
  EXPECT_FALSE(firmware_state_equal(a, c));
  c = a;
  c.entries[2].active = 1;
  EXPECT_FALSE(firmware_state_equal(a, c));
  c = a;
  // Renumbering 0002 to 7 leaves a without a match for 0002 and c with an extra 7.
  c.entries[2].number = 7;
  EXPECT_FALSE(firmware_state_equal(a, c));
}

// Entries view texts their state holds: a copy outlives its source and the
// listing it came from, a move keeps the texts in place, and an added entry
// no longer depends on the caller's bytes.
TEST(FirmwareState, EntryTextsLiveAsLongAsTheirState) {
  std::string output = typical();
  auto parsed = std::make_unique<FirmwareState>(parse_firmware_state(output).value());
  // The source listing is overwritten after the parse; the state copied the listing into its own
  // block, so its texts must still read right.
  std::fill(output.begin(), output.end(), 'x');
  FirmwareState copy = *parsed;
  FirmwareState assigned;
  assigned = *parsed;
  // A move hands the block over, so the moved-to state's first text must start at this same
  // address.
  const char* before_move = parsed->entries[0].text.data();
  FirmwareState moved = std::move(*parsed);
  // Destroying the moved-from state must not free the bytes that moved now views.
  parsed.reset();
  EXPECT_EQ(moved.entries[0].text.data(), before_move);
  for (const FirmwareState* state : {&copy, &assigned, &moved}) {
    ASSERT_EQ(state->entries.size(), 3U);
    EXPECT_EQ(state->entries[0].text, kWindows);
    EXPECT_EQ(state->entries[1].text, kUsb);
    EXPECT_EQ(state->entries[2].text, kShell);
  }
  // A copy and an assignment each gather the texts into a block of their own, so their views
  // differ.
  EXPECT_NE(copy.entries[0].text.data(), assigned.entries[0].text.data());

  std::string line(kShell);
  // add_entry copies the text; overwriting the caller's line afterwards must not change entry 3.
  copy.add_entry(line, 2, 0);
  line.assign(line.size(), 'y');
  ASSERT_EQ(copy.entries.size(), 4U);
  EXPECT_EQ(copy.entries[3].text, kShell);
  // add_entry moves every text into a new block, so the earlier entries must still read right
  // after it.
  EXPECT_EQ(copy.entries[0].text, kWindows);
  // The grown state's copy holds its own block and survives resetting copy.
  FirmwareState grown_copy = copy;
  copy = FirmwareState();
  EXPECT_EQ(grown_copy.entries[3].text, kShell);
}

// Equality needs the same length and the same number at each position; two empty orders are equal.
TEST(BootOrderEqual, SameNumbersInTheSameOrder) {
  const std::vector<uint16_t> a{3, 1, 0};
  EXPECT_TRUE(boot_order_equal(a, std::vector<uint16_t>{3, 1, 0}));
  EXPECT_FALSE(boot_order_equal(a, std::vector<uint16_t>{3, 0, 1}));
  EXPECT_FALSE(boot_order_equal(a, std::vector<uint16_t>{3, 1}));
  EXPECT_TRUE(boot_order_equal({}, {}));
}

const std::vector<std::string> kList = {"/usr/bin/efibootmgr"};
// stat --format=%s prints the variable's size in bytes and a newline; a size of exactly 4 (its
// attribute bytes) means an empty order.
const std::vector<std::string> kStat = {
    "/usr/bin/stat", "--format=%s", "/sys/firmware/efi/efivars/BootOrder-8be4df61-93ca-11d2-aa0d-00e098032b8c"};

TEST(FirstFreeBootNumber, TheLowestNumberNoEntryUses) {
  FirmwareState state;
  EXPECT_EQ(first_free_boot_number(state), uint16_t{0});
  // Entries with empty texts suffice, since only numbers are looked at; with 0, 1 and 3 taken, the
  // lowest free number is 2.
  for (uint16_t number : {0, 1, 3}) state.entries.push_back({"", number, 1});
  EXPECT_EQ(first_free_boot_number(state), uint16_t{2});
  state.entries.clear();
  // The counter is 32-bit because a uint16_t would wrap after 0xFFFF and never reach the end test.
  for (uint32_t number = 0; number <= 0xFFFF; ++number)
    state.entries.push_back({"", static_cast<uint16_t>(number), 1});
  // With all 65536 numbers taken there is none left, so FirmwareFull.
  EXPECT_EQ(first_free_boot_number(state), fail(Error::FirmwareFull));
}

TEST(ReadFirmwareState, RunsEfibootmgrInAMinimalEnvironmentWithItsCaps) {
  ScriptedRunner scripted;
  scripted.on(kList, {.stdout_text = typical()});
  auto state = read_firmware_state(scripted.runner());
  ASSERT_TRUE(state) << error_name(state.error());
  EXPECT_EQ(state->entries.size(), 3U);
  auto calls = scripted.calls();
  ASSERT_EQ(calls.size(), 1U);
  EXPECT_EQ(calls[0].operation, OperationId::firmware_read);
  // The 30 s timeout is given in nanoseconds.
  EXPECT_EQ(calls[0].timeout_ns, 30'000'000'000);
  EXPECT_EQ(calls[0].stdin_max, 64U * 1024);
  EXPECT_EQ(calls[0].stdout_max, 256U * 1024);
  EXPECT_EQ(calls[0].stderr_max, 16U * 1024);
  // No stdin length means the command gets no standard input.
  EXPECT_FALSE(calls[0].stdin_length.has_value());
  EXPECT_TRUE(calls[0].minimal_environment);
}

struct ReadCase {
  const char* name;
  ScriptedReply list;
  std::optional<ScriptedReply> stat;  // absent: stat must not run
  Error error;                        // None: success
  // The entry count is checked only when the case succeeds.
  size_t entries = 0;
};

TEST(ReadFirmwareState, TheBootOrderVariableDecidesAMissingOrder) {
  // Entries but no BootOrder line: the parse yields MissingFirmwareOrder, which sends the read on
  // to stat.
  const std::string no_order = listing({"BootCurrent: 0001", kWindows, kUsb});
  // stat's answer must be exactly "4\n", with exit 0 and nothing on its error output, to count as
  // an empty order; its runner errors pass through. A listing with error output, a nonzero exit or
  // a signal is FirmwareUnavailable and never reaches stat, and a parse error other than a missing
  // order is returned as it is, also without stat.
  const std::vector<ReadCase> cases = {
      {"no order line, 4-byte variable", {.stdout_text = no_order}, ScriptedReply{.stdout_text = "4\n"},
       Error::None, 2},
      {"no order line, 6-byte variable", {.stdout_text = no_order}, ScriptedReply{.stdout_text = "6\n"},
       Error::FirmwareUnavailable},
      {"empty listing, 4-byte variable", {}, ScriptedReply{.stdout_text = "4\n"}, Error::None, 0},
      {"empty listing, no variable", {},
       ScriptedReply{.stderr_text = "stat: cannot statx\n", .code = 1}, Error::FirmwareUnavailable},
      {"size without its newline", {.stdout_text = no_order}, ScriptedReply{.stdout_text = "4"},
       Error::FirmwareUnavailable},
      {"stat with error output", {.stdout_text = no_order},
       ScriptedReply{.stdout_text = "4\n", .stderr_text = "warning\n"}, Error::FirmwareUnavailable},
      {"stat timed out", {.stdout_text = no_order}, ScriptedReply{.error = Error::Timeout}, Error::Timeout},
      {"listing with error output", {.stdout_text = typical(), .stderr_text = "x\n"}, std::nullopt,
       Error::FirmwareUnavailable},
      {"listing exits 2", {.stdout_text = typical(), .code = 2}, std::nullopt, Error::FirmwareUnavailable},
      {"listing killed", {.stdout_text = typical(), .status = SubprocessStatus::signal, .code = 9}, std::nullopt,
       Error::FirmwareUnavailable},
      {"runner error", {.error = Error::Canceled}, std::nullopt, Error::Canceled},
      {"other parse errors stay", {.stdout_text = listing({"BootOrder: 0005"})}, std::nullopt,
       Error::IncompleteFirmwareState},
  };
  for (const ReadCase& c : cases) {
    ScriptedRunner scripted;
    scripted.on(kList, c.list);
    // stat is scripted only for cases that expect it, and the call count below shows it ran
    // exactly then.
    if (c.stat) scripted.on(kStat, *c.stat);
    auto state = read_firmware_state(scripted.runner());
    if (c.error == Error::None) {
      ASSERT_TRUE(state) << c.name << ": " << error_name(state.error());
      EXPECT_TRUE(state->order.empty()) << c.name;
      EXPECT_EQ(state->entries.size(), c.entries) << c.name;
    } else {
      ASSERT_FALSE(state) << c.name;
      EXPECT_EQ(state.error(), c.error) << c.name;
    }
    auto calls = scripted.calls();
    EXPECT_EQ(calls.size(), c.stat ? 2U : 1U) << c.name;
    // The size check guards the index, so a wrong call count does not read past the recorded
    // calls.
    if (c.stat && calls.size() == 2) {
      EXPECT_EQ(calls[1].operation, OperationId::firmware_read);
      // stat runs with tighter caps than the listing: 10 s, 128 bytes of output and 4096 of
      // errors.
      EXPECT_EQ(calls[1].timeout_ns, 10'000'000'000);
      EXPECT_EQ(calls[1].stdout_max, 128U);
      EXPECT_EQ(calls[1].stderr_max, 4096U);
      EXPECT_TRUE(calls[1].minimal_environment);
    }
  }
}

}  // namespace
}  // namespace zox
