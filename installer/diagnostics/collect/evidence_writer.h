#pragma once
// Every piece of evidence an export keeps passes through here: raw bytes go
// through the medium's filter and are never stored themselves, every read
// and every output has a bound, the bundle stays within the export's budget
// and the staging file system's free space, installed files are opened
// below their root without following links or crossing mounts, and every
// item leaves at least one line in the bundle's status.txt. An item that was
// merely not collected becomes a status line, not an error.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"
#include "installer/diagnostics/debug_session.h"
#include "installer/process/command_runner.h"

namespace zox {

inline constexpr uint64_t kEvidenceProbeBound = 512 * 1024;
inline constexpr uint64_t kSmallFileLimit = 8192;

struct EvidenceWriter {
  DebugSession& session;
  // The bundle directory, for the free-space check before each file.
  std::string bundle_path;
  uint64_t budget = 0;
  uint64_t used = 0;  // evidence files and status lines so far
  UniqueFd bundle_dir;
  uint8_t partial = 0;  // some item is not complete
  // Filtered files the budget or the free space refused so far.
  uint64_t refused = 0;
};

// A directory (an installed root, an ESP) below which relative paths are
// resolved; the descriptor stays the caller's.
struct ConfinedRoot {
  int dir_fd = -1;
};

// Appends "name: status\n" to status.txt; any status but "available" marks
// the export partial.
[[nodiscard]] Result<void> append_status_line(EvidenceWriter& writer, std::string_view name,
                                              std::string_view status);
// Filters `raw` and stores the result as the new file `name` (mode 0600).
// Like every operation that makes an evidence file, it does no work once the
// budget is spent: the item gets the budget's status line instead.
[[nodiscard]] Result<void> write_evidence_file(EvidenceWriter& writer, std::string_view name,
                                               std::string_view raw);
// The limits every evidence command runs with: the diagnostics' private run
// and cancel rules, a standard output cut at the probe bound instead of
// failing, and a small error output.
CommandSpec evidence_command_spec(EvidenceWriter& writer, std::vector<std::string> argv,
                                  std::optional<std::string_view> stdin);
// Runs a live command and keeps its filtered output, with an "-errors.txt"
// companion when it failed or wrote to its error output.
[[nodiscard]] Result<void> capture_live_command(EvidenceWriter& writer, std::string_view name,
                                                std::vector<std::string> argv);

enum class WantKind : bool { file, directory };
// Opens `path` below the root without following symbolic links (only
// "etc/os-release" may be a link, resolved inside the root) and without
// crossing into another mount. UnsafePath, FileNotFound, NameTooLong,
// ConfinedOpenFailed, NotRegularFile.
[[nodiscard]] Result<UniqueFd> open_confined(ConfinedRoot root, std::string_view path, WantKind kind);
// A whole confined file of at most kSmallFileLimit bytes; StreamTooLong for
// a larger one.
[[nodiscard]] Result<std::string> read_small_file(ConfinedRoot root, std::string_view path);

// The value of `key` in os-release style text: exactly one line "key=value",
// one pair of matching quotes around the value removed. Nothing for a text
// with a NUL byte, a missing key or a key given twice.
std::optional<std::string_view> parse_env_value(std::string_view text, std::string_view key) noexcept;
// "key=value\n" for each key, "unknown" for an absent value, as one file.
[[nodiscard]] Result<void> write_key_values(EvidenceWriter& writer, std::string_view name, std::string_view text,
                                            std::span<const std::string_view> keys);

// A record of the file's path, size and SHA-256 in place of its content.
[[nodiscard]] Result<void> write_file_hash_record(EvidenceWriter& writer, ConfinedRoot root, std::string_view path,
                                                  std::string_view name);
// The hash record of a unit that old images carried, or a note that it is
// absent or is the known alias of the kiosk unit.
[[nodiscard]] Result<void> collect_legacy_unit_policy(EvidenceWriter& writer, ConfinedRoot root,
                                                      std::string_view path, std::string_view name);
// The last kEvidenceProbeBound bytes of a log file.
[[nodiscard]] Result<void> collect_log_tail(EvidenceWriter& writer, ConfinedRoot root, std::string_view path,
                                            std::string_view name);
// The names in a confined directory, in directory order; names with other
// bytes than is_safe_package_text allows are skipped, counted in `skipped`
// when given, and mark the export partial. DirectoryListingTruncated past
// min(budget, kEvidenceProbeBound).
[[nodiscard]] Result<std::vector<std::string>> list_confined_directory(EvidenceWriter& writer, ConfinedRoot root,
                                                                       std::string_view path,
                                                                       uint64_t* skipped = nullptr);
// One log tail per retained kernel record: prefix/pstore-0.txt onward. Once
// the budget is spent, or a record did not fit, the rest of the records are
// left out, with one status line for prefix/pstore that counts them.
[[nodiscard]] Result<void> collect_pstore(EvidenceWriter& writer, ConfinedRoot root, std::string_view directory,
                                          std::string_view prefix);
void close_bundle_dir(EvidenceWriter& writer) noexcept;

// Letters, digits and "._-@~+:", not empty and neither "." nor "..".
bool is_safe_package_text(std::string_view text) noexcept;

}  // namespace zox
