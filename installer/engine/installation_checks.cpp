/*
 * Pre-installation checks and helpers. Getent queries decide whether a new account name is free
 * and whether the live account has the expected ids. Repart partition lists are looked up by type
 * and compared. A FAT volume id is drawn at random and stepped upward past ids already used by
 * partitions in the disk inventory. Commands go through the injected CommandRunner and randomness
 * through a RandomSource, so both can be scripted.
 */
#include "installer/engine/installation_checks.h"

#include "base/random.h"
#include "installer/model/target_texts.h"
#include "installer/model/validators.h"

namespace zox {
namespace {

// 30 s per query, and at most 16 KiB kept from each output stream.
constexpr int64_t kAccountQueryTimeoutNs = 30'000'000'000;
constexpr uint64_t kAccountQueryOutputMax = 16384;
// The exit code getent gives when the key is not in the database.
constexpr uint32_t kGetentNotFound = 2;

Result<CommandResult> run_getent(const CommandRunner& runner, std::string_view database, std::string_view key) {
  CommandSpec spec;
  spec.operation = OperationId::account_preflight;
  spec.argv = {"/usr/bin/getent", std::string(database), std::string(key)};
  spec.timeout_ns = kAccountQueryTimeoutNs;
  spec.stdout_max = kAccountQueryOutputMax;
  spec.stderr_max = kAccountQueryOutputMax;
  return runner(spec);
}

Result<void> check_name_unused(const CommandRunner& runner, std::string_view database, std::string_view name) {
  CommandResult result = TRY(run_getent(runner, database, name));
  // Only exit code 2 means the name is free. Code 0 means it is taken, and a signal, a timeout or
  // any other code is a query failure.
  if (result.status != SubprocessStatus::exited) return fail(Error::AccountQueryFailed);
  if (result.code == 0) return fail(Error::AccountAlreadyExists);
  if (result.code != kGetentNotFound) return fail(Error::AccountQueryFailed);
  return {};
}

std::string_view trim_account_line(std::string_view text) noexcept {
  // Strips surrounding whitespace, including the trailing newline of getent output.
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// The field `index` (0-based) of a colon-separated line, or none.
std::optional<std::string_view> field_of(std::string_view line, size_t index) noexcept {
  // Skips `index` colons. For "a:x:1000:1000" and index 2 the result is "1000"; an index past the
  // last colon gives none.
  for (size_t i = 0; i < index; ++i) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    line.remove_prefix(colon + 1);
  }
  return line.substr(0, line.find(':'));
}

bool same_fat_id(std::string_view volume_uuid, const FatVolumeId& candidate) noexcept {
  std::string_view digits(candidate.data(), candidate.size());
  // The partition uuid is read as XXXX-XXXX. Its first four characters and the four after the dash
  // are compared, ignoring case, with the candidate's digits, so "1a2b-3c4d" matches "1A2B3C4D".
  return equal_ignoring_ascii_case(volume_uuid.substr(0, 4), digits.substr(0, 4)) &&
         equal_ignoring_ascii_case(volume_uuid.substr(5, 4), digits.substr(4, 4));
}

bool fat_id_taken(const DiskInventory& inventory, const FatVolumeId& candidate) noexcept {
  for (const DiskEntry& disk : inventory.disks)
    for (const PartitionEntry& partition : disk.partitions)
      if (is_fat_volume_id(partition.uuid) && same_fat_id(partition.uuid, candidate)) return true;
  return false;
}

// The context is unused; bytes come from random_bytes.
Result<void> fill_from_system(void*, std::span<uint8_t> out) { return random_bytes(out); }

}  // namespace

Result<void> check_account_free(const CommandRunner& runner, std::string_view username) {
  // The live account exists on the system by design, so its name is never checked here.
  if (username == kLiveAccount) return {};
  // The name must be absent from both passwd and group; passwd is checked first.
  TRY(check_name_unused(runner, "passwd", username));
  return check_name_unused(runner, "group", username);
}

Result<void> check_source_account(const CommandRunner& runner) {
  CommandResult result = TRY(run_getent(runner, "passwd", kLiveAccount));
  if (result.status != SubprocessStatus::exited || result.code != 0) return fail(Error::InvalidSourceAccount);
  std::string_view line = trim_account_line(result.stdout.view());
  // Passwd fields 0, 2 and 3 are the name, the uid and the gid, and each must equal the expected
  // value.
  if (field_of(line, 0) != kLiveAccount || field_of(line, 2) != kLiveAccountId ||
      field_of(line, 3) != kLiveAccountId)
    return fail(Error::InvalidSourceAccount);
  return {};
}

const RepartPartition* find_repart_partition(const std::vector<RepartPartition>& partitions,
                                             std::string_view type_guid) noexcept {
  const RepartPartition* found = nullptr;
  for (const RepartPartition& partition : partitions) {
    if (!equal_ignoring_ascii_case(partition.type, type_guid)) continue;
    // A second match returns null, so both none and ambiguous lookups give null rather than
    // depending on order.
    if (found != nullptr) return nullptr;
    found = &partition;
  }
  return found;
}

// Order-sensitive: the same partitions in another order compare unequal. Types and uuids ignore
// case.
bool repart_partitions_equal(const std::vector<RepartPartition>& a, const std::vector<RepartPartition>& b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const RepartPartition& x = a[i];
    const RepartPartition& y = b[i];
    if (!equal_ignoring_ascii_case(x.type, y.type) || !equal_ignoring_ascii_case(x.uuid, y.uuid) ||
        x.partno != y.partno || x.node != y.node || x.offset != y.offset || x.raw_size != y.raw_size ||
        x.activity != y.activity)
      return false;
  }
  return true;
}

std::string sysfs_block_path(std::string_view kname) {
  std::string path = "/sys/class/block/";
  path += kname;
  return path;
}

RandomSource system_random_source() noexcept { return {nullptr, fill_from_system}; }

FatVolumeId fat_volume_id_text(uint32_t id) noexcept {
  constexpr char kDigits[] = "0123456789ABCDEF";
  FatVolumeId text;
  // Most significant nibble first, in upper-case hex: 0x1A2B3C4D gives "1A2B3C4D".
  for (size_t i = 0; i < text.size(); ++i) text[i] = kDigits[(id >> (28 - 4 * i)) & 0xF];
  return text;
}

Result<uint64_t> fat_id_attempts(const DiskInventory& inventory) {
  // One more than the number of partitions. Each partition can block at most one candidate, so
  // this many consecutive ids always include a free one.
  uint64_t count = 1;
  for (const DiskEntry& disk : inventory.disks)
    if (__builtin_add_overflow(count, disk.partitions.size(), &count)) return fail(Error::Overflow);
  return count;
}

Result<FatVolumeId> choose_fat_volume_id(const DiskInventory& inventory, RandomSource random, uint64_t attempts) {
  std::array<uint8_t, 4> bytes{};
  TRY(random.fill(random.context, bytes));
  uint32_t id = uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
  // Zero is never used as an id.
  if (id == 0) id = 1;
  for (uint64_t tried = 0; tried < attempts; ++tried) {
    FatVolumeId candidate = fat_volume_id_text(id);
    if (!fat_id_taken(inventory, candidate)) return candidate;
    ++id;
    // Wraps from 0xFFFFFFFF to 1, skipping zero.
    if (id == 0) id = 1;
  }
  return fail(Error::FatIdUnavailable);
}

}  // namespace zox
