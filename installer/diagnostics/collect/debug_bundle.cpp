/*
 * Builds and checks the pieces of a debug export. create_bundle_skeleton prepares an open bundle
 * directory, debug_zip_name and debug_archive_argv name the ZIP and the bsdtar call that makes it,
 * and read_zip_facts measures the resulting file. parse_export_receipt accepts the log program's
 * reply only if it matches those facts. parse_count underlies the free-space, du and receipt
 * parsers, so the same number syntax holds in all three.
 */
#include "installer/diagnostics/collect/debug_bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "base/unique_fd.h"
#include "installer/model/sha256.h"

namespace zox {

const std::string_view kDebugSummaryText =
    "Zox offline diagnostics. Not a health check or complete backup.\n"
    "Source: selected GPT root candidate, not identified by label alone.\n"
    "Read-only access without journal recovery; newest data may be missing.\n"
    "Redaction is best-effort: review before sharing. Anyone holding this USB can read it.\n"
    "Live, installed, boot and installation-media evidence are separate.\n"
    "Saved does not mean safe to unplug. No upload or repair.\n";

const std::string_view kInstallationMediaReadme =
    "Automatic logs from this boot USB, possibly other targets/attempts.\n"
    "Snapshot cutoff is the writer-lock acquisition, not a guarantee that native/FIFO queues "
    "drained.\n";

namespace {

// Shared by split_tokens and parse_du_bytes; parse_zoxlogs_free_bytes deliberately uses a set
// without the tab.
constexpr std::string_view kTokenSeparators = " \t\r\n";

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

bool is_hex_digit(char c) noexcept {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// ASCII-only and independent of locale, so that receipt comparison does not vary with the
// environment.
char lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Runs of separators count as one and no empty tokens are produced; for example, " a\t\tb\n" gives
// {"a", "b"}. The tokens are views into text, so text must outlive them.
std::vector<std::string_view> split_tokens(std::string_view text) {
  std::vector<std::string_view> tokens;
  size_t at = text.find_first_not_of(kTokenSeparators);
  while (at != std::string_view::npos) {
    size_t end = text.find_first_of(kTokenSeparators, at);
    if (end == std::string_view::npos) end = text.size();
    tokens.push_back(text.substr(at, end - at));
    at = text.find_first_not_of(kTokenSeparators, end);
  }
  return tokens;
}

}  // namespace

// The id is not checked; the result is kDebugZipNameSize long only for a 32-character id (10 + 32
// + 4).
std::string debug_zip_name(std::string_view export_id) {
  std::string name = "zox-debug-";
  name += export_id;
  name += ".zip";
  return name;
}

std::vector<std::string> debug_archive_argv(std::string_view zip_path, std::string_view bundle_dir) {
  // -C makes every member path relative to bundle_dir. The "--" before the members keeps any of
  // them from being read as an option.
  std::vector<std::string> argv = {"/usr/bin/bsdtar", "--no-acls", "--format=zip", "-cf",
                                   std::string(zip_path), "-C", std::string(bundle_dir), "--"};
  for (std::string_view member : kBundleMembers) argv.emplace_back(member);
  return argv;
}

// Directories are created first and then status.txt. On failure, whatever was already created
// stays in place. Because of O_EXCL, an existing status.txt fails with EEXIST, which
// error_from_errno maps. The descriptor is closed as soon as status goes out of scope.
Result<void> create_bundle_skeleton(int bundle_fd) {
  for (std::string_view directory : kBundleDirectories) {
    if (mkdirat(bundle_fd, std::string(directory).c_str(), 0700) != 0) {
      return fail(error_from_errno(errno));
    }
  }
  UniqueFd status(openat(bundle_fd, "status.txt", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!status) return fail(error_from_errno(errno));
  return {};
}

// Trace for "+18_432": the sign is removed, the first and last characters are digits, and the
// underscore is skipped, giving 18432. The first-and-last check rejects "_1", "1_" and "+_1" but
// allows "1__0".
std::optional<uint64_t> parse_count(std::string_view text) noexcept {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || !is_digit(text.front()) || !is_digit(text.back())) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c == '_') continue;
    if (!is_digit(c)) return std::nullopt;
    auto digit = static_cast<uint64_t>(c - '0');
    // Overflow is checked before multiplying. For "18446744073709551616", the last step has value
    // 1844674407370955161 and digit 6, and (UINT64_MAX - 6) / 10 = 1844674407370955160 is smaller,
    // so the text is rejected. With a final 5 instead, the limit is 1844674407370955161 and the
    // text is accepted.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  // "-0" and "-00" yield 0, while any other negative value is rejected.
  if (negative && value != 0) return std::nullopt;
  return value;
}

Result<uint64_t> parse_zoxlogs_free_bytes(std::string_view output) noexcept {
  constexpr std::string_view kTrimmed = " \r\n";
  size_t first = output.find_first_not_of(kTrimmed);
  if (first == std::string_view::npos) return fail(Error::ZOXLOGSUnavailable);
  size_t last = output.find_last_not_of(kTrimmed);
  // Only the span between the first and last non-blank is parsed, so a tab anywhere leaves a
  // non-digit that fails.
  std::optional<uint64_t> free_bytes = parse_count(output.substr(first, last - first + 1));
  if (!free_bytes) return fail(Error::ZOXLOGSUnavailable);
  if (*free_bytes == 0) return fail(Error::OutputFull);
  return *free_bytes;
}

Result<uint64_t> parse_du_bytes(std::string_view output) noexcept {
  // Only the first token is parsed; du's path after the tab is ignored.
  size_t first = output.find_first_not_of(kTokenSeparators);
  if (first == std::string_view::npos) return fail(Error::StagingFull);
  size_t end = output.find_first_of(kTokenSeparators, first);
  if (end == std::string_view::npos) end = output.size();
  std::optional<uint64_t> bytes = parse_count(output.substr(first, end - first));
  if (!bytes) return fail(Error::StagingFull);
  return *bytes;
}

Result<ZipFacts> read_zip_facts(int fd) {
  // The hasher is created before any read, so its failure costs no I/O.
  Sha256Hasher hasher = TRY(Sha256Hasher::create());
  // A quarter megabyte keeps the read count low without passing the
  // export's largest buffer.
  std::vector<std::byte> block(256 * 1024);
  ZipFacts facts;
  for (;;) {
    // pread at the running total reads the file from offset 0 regardless of the descriptor's
    // position, and leaves that position unchanged. EINTR is retried.
    ssize_t got = pread(fd, block.data(), block.size(), static_cast<off_t>(facts.size));
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(error_from_errno(errno));
    }
    if (got == 0) break;
    TRY(hasher.update(std::span<const std::byte>(block.data(), static_cast<size_t>(got))));
    facts.size += static_cast<uint64_t>(got);
  }
  struct stat status {};
  if (fstat(fd, &status) != 0) return fail(error_from_errno(errno));
  // A file that changes while it is read has no single size and digest.
  if (static_cast<uint64_t>(status.st_size) != facts.size) return fail(Error::UnexpectedEndOfFile);
  facts.sha256 = TRY(hasher.finish());
  return facts;
}

Result<std::array<char, 64>> parse_export_receipt(std::string_view output,
                                                  const ZipFacts& zip) noexcept {
  std::vector<std::string_view> tokens;
  // split_tokens can throw on allocation, and this function is noexcept, so the exception becomes
  // OutOfMemory.
  try {
    tokens = split_tokens(output);
  } catch (...) {
    return fail(Error::OutOfMemory);
  }
  if (tokens.size() != 2) return fail(Error::InvalidExportReceipt);
  std::optional<uint64_t> size = parse_count(tokens[0]);
  // The size goes through parse_count, so "+18_432" matches a 18432-byte ZIP.
  if (!size || *size != zip.size) return fail(Error::InvalidExportReceipt);
  std::string_view digits = tokens[1];
  // Checking zip.sha256's length keeps the indexing below within bounds. Only the received digit
  // is lowercased, so the stored digest must be lowercase.
  if (digits.size() != 64 || zip.sha256.size() != 64) return fail(Error::InvalidExportReceipt);
  std::array<char, 64> received{};
  for (size_t i = 0; i < digits.size(); ++i) {
    if (!is_hex_digit(digits[i]) || lower(digits[i]) != zip.sha256[i]) {
      return fail(Error::InvalidExportReceipt);
    }
    received[i] = digits[i];
  }
  return received;
}

}  // namespace zox
