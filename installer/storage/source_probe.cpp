/*
 * Asks blkid and blockdev about the live source device through the command runner, with fixed
 * stream limits, and turns their one-line answers into checked numbers. engine_run_command sets
 * the limits: a 128-byte answer, and 64 KiB each for standard error and standard input. It then
 * hands the query to run_discovery_query. probe_source_device accepts a size only after the TYPE
 * tag reads ext4. probe_source_block_size reads the BLOCK_SIZE tag. check_sector_size_fits
 * compares that block size with a disk's logical sector size.
 */
#include "installer/storage/source_probe.h"

#include <charconv>
#include <string_view>

#include "installer/model/validators.h"
#include "installer/storage/discovery_query.h"

namespace zox {
namespace {

// Caps standard output; the runner refuses a longer answer, so the test's 129-byte reply fails
// with StreamTooLong.
constexpr uint64_t kAnswerMax = 128;
constexpr uint64_t kStdinMax = 64 * 1024;
constexpr uint64_t kStderrMax = 64 * 1024;

// Strips only CR and LF at both ends, so "ext4\r\n" becomes "ext4" while "ext4 \n" keeps its blank
// and fails the comparison.
std::string_view trim_line_ends(std::string_view text) {
  while (!text.empty() && (text.front() == '\r' || text.front() == '\n')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  return text;
}

}  // namespace

Result<std::string> engine_run_command(const CommandRunner& runner, OperationId operation,
                                       std::vector<std::string> argv, int64_t timeout_ns) {
  // No standard input text is given here; stdin_max only bounds it.
  return run_discovery_query(runner, {.argv = std::move(argv),
                                      .operation = operation,
                                      .stdout_max = kAnswerMax,
                                      .stderr_max = kStderrMax,
                                      .timeout_ns = timeout_ns,
                                      .stdin_max = kStdinMax});
}

Result<uint64_t> probe_source_device(const CommandRunner& runner, const DiskInventory& inventory) {
  const std::string& path = inventory.source.path;
  std::string type = TRY(engine_run_command(
      runner, OperationId::selected_source,
      {"/usr/bin/blkid", "--probe", "--output", "value", "--match-tag", "TYPE", path}, kSourceProbeTimeoutNs));
  // Only the exact text ext4 passes; any other type, or one with a blank, is SourceIsNotExt4.
  if (trim_line_ends(type) != "ext4") return fail(Error::SourceIsNotExt4);

  std::string size_text = TRY(engine_run_command(runner, OperationId::selected_source,
                                                 {"/usr/bin/blockdev", "--getsize64", path}, kSourceProbeTimeoutNs));
  std::string_view digits = trim_whitespace(size_text);
  uint64_t size = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
  // Checked before the general parse failure, so that a number like 18446744073709551616 (one past
  // the largest uint64_t) reports Overflow rather than InvalidSourceSize.
  if (error == std::errc::result_out_of_range) return fail(Error::Overflow);
  // from_chars takes no sign for an unsigned number, but neither blanks nor
  // a trailing word may pass.
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
    return fail(Error::InvalidSourceSize);
  // The size must be whole 512-byte sectors, so 1000 fails (1000 % 512 = 488). The largest
  // accepted size is 18446744073709551104, which is 2^64 - 512.
  if (size == 0 || size % 512 != 0) return fail(Error::InvalidSourceSize);
  return size;
}

Result<uint64_t> probe_source_block_size(const CommandRunner& runner, const DiskInventory& inventory) {
  std::string text = TRY(engine_run_command(
      runner, OperationId::selected_source,
      {"/usr/bin/blkid", "--probe", "--output", "value", "--match-tag", "BLOCK_SIZE", inventory.source.path},
      kSourceProbeTimeoutNs));
  std::string_view digits = trim_whitespace(text);
  uint64_t size = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
  // Clearing the lowest set bit leaves zero only for a power of two: 4096 & 4095 = 0, but 3000 &
  // 2999 != 0. A failed parse leaves size at 0, which fails here as well.
  bool power_of_two = size != 0 && (size & (size - 1)) == 0;
  // The block size must lie from 512 to 65536, so 256 and 131072 are refused even though each is a
  // power of two.
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || !power_of_two ||
      size < 512 || size > 65536)
    return fail(Error::InvalidSourceBlockSize);
  return size;
}

Result<void> check_sector_size_fits(uint64_t logical_sector_size, uint64_t source_block_size) {
  // A sector size of 0 stands for an unknown size and is refused. Equal sizes pass, so 1024-byte
  // sectors under 1024-byte blocks fit, while 4096-byte sectors under 1024-byte blocks do not.
  if (logical_sector_size == 0 || logical_sector_size > source_block_size) return fail(Error::SectorSizeUnsupported);
  return {};
}

}  // namespace zox
