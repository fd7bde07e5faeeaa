#pragma once
// The real export of the diagnostics mode: it asks the medium's log program
// for room, builds a private staging tree under the runtime directory, lets
// the installed-system step protect, unlock, mount and read the chosen
// source, adds the live system's evidence, packs the bundle into one ZIP,
// hands it to the log program and checks its receipt against the file, then
// undoes every change it made. Its whole report is the session's
// DebugExportResult and, inside the ZIP, status.txt: it writes no log lines.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/random.h"
#include "base/result.h"
#include "installer/diagnostics/collect/evidence_writer.h"
#include "installer/diagnostics/collect/installed_evidence.h"
#include "installer/diagnostics/debug_session.h"

namespace zox {

// The step that touches the installed system, with collect_installed_evidence's
// arguments; tests put their own in its place.
using InstalledEvidenceStep = Result<void> (*)(DebugSession& session, const DebugCandidate& candidate,
                                               std::string_view root_mount_dir, std::string_view esp_mount_dir,
                                               std::string_view mapper_path, std::string_view mapper_name,
                                               ProtectionRecord& root_protection, ProtectionRecord& esp_protection,
                                               MappingRecord& mapping, uint8_t& root_mounted,
                                               uint8_t& esp_mounted, EvidenceWriter& writer);

// Exports the selected candidate; the caller has reset the result, cleared
// cancel and set the stage as start_debug_export does. Fills the result
// (outcome, name, size, digest, saved, cleanup_clean and the error of a
// failed installed-system step) and returns the error that ended the export.
// Run from a thread of its own: where the process shares the live system's
// mount namespace (the --media screens), this thread leaves it for a private
// one, and every command of the export runs there.
[[nodiscard]] Result<void> run_debug_export(DebugSession& session);

// Where an export's id comes from: 32 lower-case hex digits of secure random
// bytes. Tests name one of their own to meet a path that is already there.
using ExportIdSource = Result<std::string> (*)();

[[nodiscard]] Result<void> run_debug_export_with(DebugSession& session, InstalledEvidenceStep installed_step,
                                                 ExportIdSource export_id = random_name_string);

}  // namespace zox
