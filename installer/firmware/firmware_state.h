#pragma once
// The firmware's boot configuration as efibootmgr prints it. The installer
// never acts on a partial picture: every line of the output must be
// understood, every number of the boot order must have its entry, and a
// missing BootOrder is accepted only when the EFI variable itself shows an
// empty order. The review records one state, and every later change to the
// firmware is checked against a fresh read.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "installer/process/command_runner.h"

namespace zox {

// One "Boot####" line of the listing.
struct FirmwareEntry {
  // The whole line without its newline: "Boot", four hex digits, "*" or " ",
  // " ", the label, a tab, the device path (and any optional data). The
  // bytes belong to the state that holds the entry, which keeps them in one
  // block: they live as long as the state and move with it. An entry copied
  // out of its state does not keep them; copy the state, or the text.
  std::string_view text;
  uint16_t number = 0;
  uint8_t active = 0;  // 1 when the line's ninth byte is "*"
};

// Entry numbers are unique, order numbers are unique and every order number
// has an entry.
struct FirmwareState {
  std::vector<uint16_t> order;  // BootOrder in firmware order; empty when unset
  std::vector<FirmwareEntry> entries;  // in output order
  std::optional<uint16_t> boot_current;
  std::optional<uint16_t> boot_next;
  std::optional<uint16_t> timeout;  // seconds

  FirmwareState() = default;
  // A copy gathers the entries' texts into one block of its own.
  FirmwareState(const FirmwareState& other);
  FirmwareState& operator=(const FirmwareState& other);
  // A move hands the block over: the entries' views stay where they point.
  FirmwareState(FirmwareState&& other) noexcept = default;
  FirmwareState& operator=(FirmwareState&& other) noexcept = default;
  ~FirmwareState() = default;

  // Appends an entry with a copy of the text, held by the state. Every
  // text moves into one new block, so each call costs the whole state's
  // texts: for building small states, not for growing a parsed listing.
  void add_entry(std::string_view text, uint16_t number, uint8_t active);

 private:
  friend Result<FirmwareState> parse_firmware_state(std::string_view output);

  // Copies every entry's text into one new block and points the entries
  // there.
  void gather_texts();

  // The bytes every entry's text views. A parse copies the whole listing
  // here once, so thousands of entries cost one allocation and nothing to
  // release one by one.
  std::unique_ptr<char[]> texts_;
};

// The largest listing read or parsed: 256 KiB.
inline constexpr size_t kFirmwareOutputMax = 256 * 1024;

// The request every efibootmgr command runs with: no standard input, 64 KiB
// input, 256 KiB output and 16 KiB error caps, 30 s, the minimal
// environment, and the whole process group reaped after a termination.
CommandSpec firmware_command_spec(OperationId operation, std::vector<std::string> argv);

// Runs /usr/bin/efibootmgr and parses its listing. When the listing has no
// order line (or is empty), the BootOrder variable's size decides: exactly
// its 4 attribute bytes is an empty order, anything else FirmwareUnavailable.
// A listing that fails its parse otherwise returns that error; a program
// that did not answer cleanly is FirmwareUnavailable; runner errors pass
// through.
[[nodiscard]] Result<FirmwareState> read_firmware_state(const CommandRunner& runner);

// The whole listing: IncompleteFirmwareState for anything unexpected,
// duplicated or malformed, MissingFirmwareOrder without an order line,
// OutOfMemory.
[[nodiscard]] Result<FirmwareState> parse_firmware_state(std::string_view output);

// Exactly four hexadecimal digits of either case.
[[nodiscard]] Result<uint16_t> parse_boot_number(std::string_view text) noexcept;

// The first entry with the number, or null.
const FirmwareEntry* find_firmware_entry(const FirmwareState& state, uint16_t number) noexcept;

// Same current, next and timeout, same order, and the same entries (number,
// active flag and text byte for byte), in any listing order.
bool firmware_state_equal(const FirmwareState& a, const FirmwareState& b);

bool boot_order_equal(std::span<const uint16_t> a, std::span<const uint16_t> b) noexcept;

// A set of boot numbers with constant-time tests, for the duplicate and
// membership checks over listings of thousands of entries.
class BootNumberSet {
 public:
  BootNumberSet();
  bool contains(uint16_t number) const noexcept { return (bits_[number >> 6] >> (number & 63)) & 1; }
  // False when the number was already there.
  bool insert(uint16_t number) noexcept;
  void erase(uint16_t number) noexcept { bits_[number >> 6] &= ~(uint64_t{1} << (number & 63)); }
  // Every number of this set is in `other`.
  bool subset_of(const BootNumberSet& other) const noexcept;

 private:
  std::vector<uint64_t> bits_;
};

// The lowest number no entry of the state uses: the number a new entry gets.
// FirmwareFull when all 65536 are taken.
[[nodiscard]] Result<uint16_t> first_free_boot_number(const FirmwareState& firmware);

}  // namespace zox
