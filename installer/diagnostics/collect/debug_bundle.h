#pragma once
// What one export leaves in its bundle directory and what its ZIP holds: the
// fixed texts, the directory skeleton, the archive's name and members, the
// log program's numeric answers and its receipt for the stored ZIP.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zox {

// The first evidence file of every bundle.
extern const std::string_view kDebugSummaryText;
// Written into installation-media after the log program's snapshot.
extern const std::string_view kInstallationMediaReadme;

// The bundle's subdirectories, created in this order.
inline constexpr std::array<std::string_view, 4> kBundleDirectories = {
    "live", "installed", "boot", "installation-media"};
// Exactly the archive's members, in archive order; the ZIP itself lies in the
// bundle directory too and so must never be named here.
inline constexpr std::array<std::string_view, 6> kBundleMembers = {
    "summary.txt", "status.txt", "live", "installed", "boot", "installation-media"};

inline constexpr size_t kExportIdSize = 32;
inline constexpr size_t kDebugZipNameSize = 46;

// "zox-debug-" + the 32 hex digits of the export id + ".zip".
[[nodiscard]] std::string debug_zip_name(std::string_view export_id);

// The archiver's complete argument vector: a ZIP without access control
// lists, made from inside the bundle directory of exactly kBundleMembers.
[[nodiscard]] std::vector<std::string> debug_archive_argv(std::string_view zip_path,
                                                          std::string_view bundle_dir);

// Creates the four subdirectories (mode 0700) and the empty status.txt (mode
// 0600, which must not exist yet) in the open bundle directory.
[[nodiscard]] Result<void> create_bundle_skeleton(int bundle_fd);

// A decimal number as the log program and du print it: one leading "+",
// underscores between digits, and "-" only in front of a zero. Nothing for
// anything else, an empty text or a value beyond 64 bits.
[[nodiscard]] std::optional<uint64_t> parse_count(std::string_view text) noexcept;

// The free bytes that "debug-info" printed: blanks, carriage returns and
// line feeds around the number are dropped (tabs are not).
// ZOXLOGSUnavailable without a number, OutputFull for 0.
[[nodiscard]] Result<uint64_t> parse_zoxlogs_free_bytes(std::string_view output) noexcept;

// The first token of du's "--summarize" line; StagingFull when there is none
// or it is not a number.
[[nodiscard]] Result<uint64_t> parse_du_bytes(std::string_view output) noexcept;

// Size and SHA-256 of the ZIP as the export handed it over.
struct ZipFacts {
  uint64_t size = 0;
  std::string sha256;  // 64 lowercase hexadecimal digits
};

// Reads the file once for both, through the descriptor, so that the digest
// belongs to the very bytes whose size is checked.
[[nodiscard]] Result<ZipFacts> read_zip_facts(int fd);

// The log program's receipt: exactly two tokens, the size equal to the ZIP's
// and 64 hexadecimal digits equal (ignoring case) to the ZIP's own digest. A
// receipt for any other file would report a foreign file as saved.
// InvalidExportReceipt otherwise. The digits come back as received.
[[nodiscard]] Result<std::array<char, 64>> parse_export_receipt(std::string_view output,
                                                                const ZipFacts& zip) noexcept;

}  // namespace zox
