#pragma once
// The installed systems the diagnostics offer: one candidate per unused GPT
// root partition of the x86-64 type on every disk but the live medium's,
// with the disk's EFI system partition when exactly one qualifies; and the
// re-check, before the source is touched and again before its protection is
// undone, that neither the live medium nor the chosen disk changed.

#include <string_view>

#include "base/result.h"
#include "installer/blockdev/lsblk_json.h"
#include "installer/diagnostics/debug_session.h"

namespace zox {

inline constexpr std::string_view kRootX86_64Type = "4f68bce3-e8cd-4db1-96e7-fbcaf984b709";
inline constexpr std::string_view kEspType = "c12a7328-f81f-11d2-ba4b-00a0c93ec93b";

// Lists the candidates through the session's runner and sysfs walker.
// SourceMediaNotResolved when the live root's disks cannot be found in the
// listing; the errors of the commands, parsers and walker pass through.
[[nodiscard]] Result<CandidateInventory> discover_candidates(DebugSession& session);

// A fresh discovery compared with the session's inventory: the same live
// root and disks below it, unchanged, and the candidate's disk unchanged.
// IdentityChanged otherwise.
[[nodiscard]] Result<void> reverify_selected_source(DebugSession& session, const DebugCandidate& candidate);

// Whether the partition named `kname` of the lsblk disk node may be in use:
// the disk is mounted, its children are not plain partitions, the partition
// is missing, or something is mounted on or stacked over it.
bool partition_in_use(const JsonValue& disk, std::string_view kname);

// "/dev/" and a plain device name (letters, digits, "_.+-"), so nothing below
// a subdirectory such as /dev/mapper/.
bool is_dev_path(std::string_view text) noexcept;

}  // namespace zox
