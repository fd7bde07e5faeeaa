#pragma once
// The export's step that touches the chosen installed system: it proves the
// candidate is still the partition the user chose, switches it read-only,
// unlocks a LUKS2 volume read-only when needed, mounts the root without
// replaying its journal, checks that the system is one of the distribution's
// own and collects a fixed set of evidence into the bundle's "installed/" and
// "boot/" directories. Every change it makes is written into records that
// the export owns, at the moment it is made, so that the export's clean-up
// undoes exactly what happened even when this step fails half way.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "installer/diagnostics/collect/evidence_writer.h"
#include "installer/diagnostics/collect/source_protection.h"
#include "installer/diagnostics/debug_session.h"

namespace zox {

// A read-only protection this step set up; the clean-up restores it when
// `valid` is 1.
struct ProtectionRecord {
  SourceProtection protection;
  uint8_t valid = 0;
};

// The opened LUKS mapping as lsblk identified it; the clean-up closes it when
// `open` is 1 and the clean-up is still clean.
struct MappingRecord {
  SourceDevice device;
  uint8_t open = 0;
};

// Collects the installed system's evidence. The two mounted flags are set to
// 1 just before each mount is attempted, so the clean-up also looks at a
// mount point whose mount failed. The session's passphrase is wiped once the
// unlock command has run, or at once for a plain ext4 root. An error is
// returned for a refusal (identity, signature, LUKS metadata, unlock,
// mapping, provenance), for Canceled and for a failed bundle write; items
// that merely could not be read become status lines.
[[nodiscard]] Result<void> collect_installed_evidence(DebugSession& session, const DebugCandidate& candidate,
                                                      std::string_view root_mount_dir,
                                                      std::string_view esp_mount_dir,
                                                      std::string_view mapper_path, std::string_view mapper_name,
                                                      ProtectionRecord& root_protection,
                                                      ProtectionRecord& esp_protection, MappingRecord& mapping,
                                                      uint8_t& root_mounted, uint8_t& esp_mounted,
                                                      EvidenceWriter& writer);

// The parts below are the step's own phases and readers, exposed so that
// they can be checked on their own.

// The fields of a line split at runs of blanks and tabs; leading ones are
// ignored, so journalctl's right-aligned boot offsets give no empty field.
std::vector<std::string_view> blank_separated_fields(std::string_view line);

// The boot ids of a "journalctl --list-boots" listing, the last line's
// first: the second field of each line where that is 32 hexadecimal digits.
std::vector<std::string> boot_ids_newest_first(std::string_view list);

// "name version\n" from a pacman database "desc" file, whichever of the two
// comes first there; nothing when either is missing or given twice, or holds
// more than is_safe_package_text allows.
std::optional<std::string> package_line(std::string_view desc);

// The "options" arguments of a boot loader entry, one per line, those that
// could identify the machine or its users replaced by a placeholder.
std::string reduced_boot_options(std::string_view entry);

// "installed/packages.txt" from var/lib/pacman/local: stops before the
// package that would take the list past the probe bound, with the status
// "truncated: probe bound", since the filter would refuse the whole list.
[[nodiscard]] Result<void> collect_installed_packages(EvidenceWriter& writer, ConfinedRoot root);

// The persistent system journals below var/log/journal: the boot list, four
// extracts and one file per boot, newest first, while the budget lasts.
// `root_mount_dir` is where `root` is mounted, for journalctl's --file=.
[[nodiscard]] Result<void> collect_installed_journals(EvidenceWriter& writer, ConfinedRoot root,
                                                      std::string_view root_mount_dir);

}  // namespace zox
