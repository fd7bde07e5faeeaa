#include "installer/firmware/firmware_state.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <new>
#include <utility>

namespace zox {

namespace {

constexpr uint64_t k64KiB = 64 * 1024;
constexpr uint64_t k16KiB = 16 * 1024;
constexpr int64_t kCommandTimeoutNs = 30'000'000'000;
constexpr int64_t kStatTimeoutNs = 10'000'000'000;

constexpr std::string_view kOrderPrefix = "BootOrder: ";
constexpr std::string_view kNoOrder = "No BootOrder is set; firmware will attempt recovery";
constexpr std::string_view kCurrentPrefix = "BootCurrent: ";
constexpr std::string_view kNextPrefix = "BootNext: ";
constexpr std::string_view kTimeoutPrefix = "Timeout: ";
constexpr std::string_view kTimeoutSuffix = " seconds";
constexpr std::string_view kBootOrderVariable =
    "/sys/firmware/efi/efivars/BootOrder-8be4df61-93ca-11d2-aa0d-00e098032b8c";

// Hexadecimal digit values, -1 for every other byte.
constexpr std::array<int8_t, 256> kHexValue = [] {
  std::array<int8_t, 256> table{};
  table.fill(-1);
  for (int c = '0'; c <= '9'; ++c) table[c] = static_cast<int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) table[c] = static_cast<int8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) table[c] = static_cast<int8_t>(c - 'A' + 10);
  return table;
}();

// Four hexadecimal digits at `p`.
[[gnu::always_inline]] inline std::optional<uint16_t> boot_number_at(const char* p) noexcept {
  int a = kHexValue[static_cast<uint8_t>(p[0])], b = kHexValue[static_cast<uint8_t>(p[1])];
  int c = kHexValue[static_cast<uint8_t>(p[2])], d = kHexValue[static_cast<uint8_t>(p[3])];
  if ((a | b | c | d) < 0) return std::nullopt;
  return static_cast<uint16_t>(a << 12 | b << 8 | c << 4 | d);
}

// A decimal u16 of one or more digits.
bool parse_decimal_u16(std::string_view text, uint16_t* out) noexcept {
  if (text.empty()) return false;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 0xFFFF) return false;
  }
  *out = static_cast<uint16_t>(value);
  return true;
}

// What the parse has seen so far; the bit sets keep the duplicate checks
// linear whatever the listing's length.
struct ParseState {
  FirmwareState state;
  BootNumberSet entry_numbers;
  BootNumberSet order_numbers;
  bool order_seen = false;
};

bool take_number_line(std::string_view rest, std::optional<uint16_t>& slot) {
  if (slot.has_value()) return false;
  auto number = parse_boot_number(rest);
  if (!number) return false;
  slot = *number;
  return true;
}

// Boot numbers separated by ","; each piece exactly four hex digits, so
// n numbers take exactly 5n - 1 bytes and every fifth byte is a comma.
bool take_order_line(ParseState& parse, std::string_view rest) {
  if (parse.order_seen) return false;
  parse.order_seen = true;
  if (rest.empty()) return true;
  if ((rest.size() + 1) % 5 != 0) return false;
  const size_t count = (rest.size() + 1) / 5;
  parse.state.order.resize(count);
  uint16_t* out = parse.state.order.data();
  const char* piece = rest.data();
  for (size_t i = 0; i < count; ++i, piece += 5) {
    if (i != 0 && piece[-1] != ',') return false;
    auto number = boot_number_at(piece);
    if (!number || !parse.order_numbers.insert(*number)) return false;
    out[i] = *number;
  }
  return true;
}

bool take_timeout_line(ParseState& parse, std::string_view rest) {
  if (parse.state.timeout.has_value() || !rest.ends_with(kTimeoutSuffix)) return false;
  uint16_t seconds = 0;
  if (!parse_decimal_u16(rest.substr(0, rest.size() - kTimeoutSuffix.size()), &seconds)) return false;
  parse.state.timeout = seconds;
  return true;
}

// "Boot" + four hex digits + "*" or " " + " " + label + tab + device path,
// at `line` (at least eleven bytes before the end). Returns the line feed
// that ends it, or null when the line is not a whole entry.
//
// The line's end is found first and from nothing but its start: where the
// next line begins then waits on one memchr, as in a bare split, while the
// checks of this line (its tab, its number, the list) run beside the search
// for the next one instead of ahead of it.
const char* take_entry_line(ParseState& parse, const char* line, const char* end, uint16_t number) {
  const char* newline = static_cast<const char*>(std::memchr(line + 10, '\n', end - line - 10));
  if ((line[8] != '*' && line[8] != ' ') || line[9] != ' ') return nullptr;
  if (std::memchr(line + 10, '\t', newline - line - 10) == nullptr) return nullptr;
  if (!parse.entry_numbers.insert(number)) return nullptr;
  parse.state.entries.emplace_back(std::string_view(line, newline - line), number, uint8_t{line[8] == '*'});
  return newline;
}

// Every line but the entries.
bool take_line(ParseState& parse, std::string_view line) {
  if (line.starts_with(kOrderPrefix)) return take_order_line(parse, line.substr(kOrderPrefix.size()));
  if (line == kNoOrder) {
    if (parse.order_seen) return false;
    parse.order_seen = true;
    return true;
  }
  if (line.starts_with(kCurrentPrefix))
    return take_number_line(line.substr(kCurrentPrefix.size()), parse.state.boot_current);
  if (line.starts_with(kNextPrefix)) return take_number_line(line.substr(kNextPrefix.size()), parse.state.boot_next);
  if (line.starts_with(kTimeoutPrefix)) return take_timeout_line(parse, line.substr(kTimeoutPrefix.size()));
  return false;
}

// The listing at `output` is the state's own copy, so each entry's text is
// a view of its line.
Result<FirmwareState> parse_lines(ParseState& parse, std::string_view output) {
  // Entry lines are rarely shorter than 48 bytes; a listing of shorter ones
  // grows the list a few times.
  parse.state.entries.reserve(output.size() / 48 + 4);

  const char* cursor = output.data();
  const char* end = cursor + output.size();
  while (cursor < end) {
    // Entry lines are nearly all of a listing. No other line can begin with
    // "Boot" and four hex digits, so they are recognised first; such a line
    // that is no whole entry fails the parse.
    std::optional<uint16_t> number;
    if (end - cursor > 10 && std::memcmp(cursor, "Boot", 4) == 0) number = boot_number_at(cursor + 4);
    const char* newline;
    if (number) {
      newline = take_entry_line(parse, cursor, end, *number);
      if (newline == nullptr) return fail(Error::IncompleteFirmwareState);
    } else {
      newline = static_cast<const char*>(std::memchr(cursor, '\n', end - cursor));
      if (!take_line(parse, std::string_view(cursor, newline - cursor))) return fail(Error::IncompleteFirmwareState);
    }
    cursor = newline + 1;
  }
  if (!parse.order_seen) return fail(Error::MissingFirmwareOrder);
  if (!parse.order_numbers.subset_of(parse.entry_numbers)) return fail(Error::IncompleteFirmwareState);
  return std::move(parse.state);
}

bool clean_answer(const CommandResult& result) noexcept {
  return result.status == SubprocessStatus::exited && result.code == 0 && result.stderr.view().empty();
}

// A listing without an order line is believed only when the BootOrder
// variable holds nothing but its 4 attribute bytes.
Result<FirmwareState> parse_with_empty_order(const CommandRunner& runner, std::string_view listing) {
  CommandSpec spec = firmware_command_spec(OperationId::firmware_read,
                                          {"/usr/bin/stat", "--format=%s", std::string(kBootOrderVariable)});
  spec.stdout_max = 128;
  spec.stderr_max = 4096;
  spec.timeout_ns = kStatTimeoutNs;
  CommandResult stat = TRY(runner(spec));
  bool empty_order = clean_answer(stat) && stat.stdout.view() == "4\n";
  free_command_result(stat);
  if (!empty_order) return fail(Error::FirmwareUnavailable);
  std::string with_order;
  try {
    with_order.reserve(kOrderPrefix.size() + 1 + listing.size());
    with_order.append(kOrderPrefix).append("\n").append(listing);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  return parse_firmware_state(with_order);
}

}  // namespace

CommandSpec firmware_command_spec(OperationId operation, std::vector<std::string> argv) {
  CommandSpec spec;
  spec.operation = operation;
  spec.argv = std::move(argv);
  spec.stdin_max = k64KiB;
  spec.stdout_max = kFirmwareOutputMax;
  spec.stderr_max = k16KiB;
  spec.timeout_ns = kCommandTimeoutNs;
  spec.minimal_environment = true;
  spec.reap_group = true;
  return spec;
}

FirmwareState::FirmwareState(const FirmwareState& other)
    : order(other.order),
      entries(other.entries),
      boot_current(other.boot_current),
      boot_next(other.boot_next),
      timeout(other.timeout) {
  gather_texts();
}

FirmwareState& FirmwareState::operator=(const FirmwareState& other) {
  if (this != &other) *this = FirmwareState(other);
  return *this;
}

void FirmwareState::gather_texts() {
  size_t total = 0;
  for (const FirmwareEntry& entry : entries) total += entry.text.size();
  auto block = std::make_unique_for_overwrite<char[]>(total);
  char* at = block.get();
  for (FirmwareEntry& entry : entries) {
    if (entry.text.empty()) continue;
    std::memcpy(at, entry.text.data(), entry.text.size());
    entry.text = std::string_view(at, entry.text.size());
    at += entry.text.size();
  }
  texts_ = std::move(block);
}

void FirmwareState::add_entry(std::string_view text, uint16_t number, uint8_t active) {
  // The new entry views the caller's text only until the gather, which
  // copies it with the others; a failed gather leaves the state as it was.
  entries.push_back({text, number, active});
  try {
    gather_texts();
  } catch (...) {
    entries.pop_back();
    throw;
  }
}

BootNumberSet::BootNumberSet() : bits_(65536 / 64, 0) {}

bool BootNumberSet::subset_of(const BootNumberSet& other) const noexcept {
  uint64_t missing = 0;
  for (size_t i = 0; i < bits_.size(); ++i) missing |= bits_[i] & ~other.bits_[i];
  return missing == 0;
}

bool BootNumberSet::insert(uint16_t number) noexcept {
  uint64_t& word = bits_[number >> 6];
  uint64_t bit = uint64_t{1} << (number & 63);
  if (word & bit) return false;
  word |= bit;
  return true;
}

Result<uint16_t> parse_boot_number(std::string_view text) noexcept {
  if (text.size() != 4) return fail(Error::IncompleteFirmwareState);
  auto number = boot_number_at(text.data());
  if (!number) return fail(Error::IncompleteFirmwareState);
  return *number;
}

Result<FirmwareState> parse_firmware_state(std::string_view output) {
  if (output.empty() || output.size() > kFirmwareOutputMax || output.back() != '\n')
    return fail(Error::IncompleteFirmwareState);
  try {
    ParseState parse;
    parse.state.texts_ = std::make_unique_for_overwrite<char[]>(output.size());
    std::memcpy(parse.state.texts_.get(), output.data(), output.size());
    return parse_lines(parse, std::string_view(parse.state.texts_.get(), output.size()));
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

Result<FirmwareState> read_firmware_state(const CommandRunner& runner) {
  CommandResult listing =
      TRY(runner(firmware_command_spec(OperationId::firmware_read, {"/usr/bin/efibootmgr"})));
  if (!clean_answer(listing)) {
    free_command_result(listing);
    return fail(Error::FirmwareUnavailable);
  }
  std::string_view text = listing.stdout.view();
  Result<FirmwareState> state = fail(Error::MissingFirmwareOrder);
  if (!text.empty()) state = parse_firmware_state(text);
  if (!state && state.error() == Error::MissingFirmwareOrder) state = parse_with_empty_order(runner, text);
  free_command_result(listing);
  return state;
}

const FirmwareEntry* find_firmware_entry(const FirmwareState& state, uint16_t number) noexcept {
  for (const FirmwareEntry& entry : state.entries)
    if (entry.number == number) return &entry;
  return nullptr;
}

bool boot_order_equal(std::span<const uint16_t> a, std::span<const uint16_t> b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

bool firmware_state_equal(const FirmwareState& a, const FirmwareState& b) {
  if (a.boot_current != b.boot_current || a.boot_next != b.boot_next || a.timeout != b.timeout) return false;
  if (!boot_order_equal(a.order, b.order) || a.entries.size() != b.entries.size()) return false;
  auto same = [](const FirmwareEntry& x, const FirmwareEntry& y) {
    return x.number == y.number && x.active == y.active && x.text == y.text;
  };
  // Two reads of an unchanged firmware list the entries in the same order;
  // only when they do not is an index of the second state built.
  size_t i = 0;
  while (i < a.entries.size() && a.entries[i].number == b.entries[i].number) {
    if (!same(a.entries[i], b.entries[i])) return false;
    ++i;
  }
  if (i == a.entries.size()) return true;
  std::vector<uint32_t> index_of(65536, UINT32_MAX);
  for (size_t j = 0; j < b.entries.size(); ++j) index_of[b.entries[j].number] = static_cast<uint32_t>(j);
  for (; i < a.entries.size(); ++i) {
    uint32_t j = index_of[a.entries[i].number];
    if (j == UINT32_MAX || !same(a.entries[i], b.entries[j])) return false;
  }
  return true;
}

Result<uint16_t> first_free_boot_number(const FirmwareState& firmware) {
  BootNumberSet used;
  for (const FirmwareEntry& entry : firmware.entries) used.insert(entry.number);
  for (uint32_t number = 0; number <= 0xFFFF; ++number)
    if (!used.contains(static_cast<uint16_t>(number))) return static_cast<uint16_t>(number);
  return fail(Error::FirmwareFull);
}

}  // namespace zox
