#include "installer/diagnostics/collect/export_pipeline.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "base/runtime_dir.h"
#include "base/unique_fd.h"
#include "installer/diagnostics/collect/debug_bundle.h"
#include "installer/diagnostics/collect/debug_commands.h"
#include "installer/model/delete_tree.h"
#include "installer/model/target_texts.h"
#include "installer/process/mount_namespace.h"

namespace zox {
namespace {

constexpr std::string_view kLogProgram = "/usr/lib/zox/installer-log";
// The staging file system always keeps this much free for everyone else.
constexpr uint64_t kStagingReserve = 1024 * 1024;
// Room beside the bundle for what the ZIP adds beyond the bundle's own bytes.
constexpr uint64_t kArchiveHeadroom = 512 * 1024;

struct LiveEvidence {
  std::string_view name;
  std::array<std::string_view, 7> argv;  // ends at the first empty entry
};

constexpr std::array<LiveEvidence, 12> kLiveEvidence = {{
    {"live/kernel.txt", {"/usr/bin/uname", "-srvm"}},
    {"live/storage.txt",
     {"/usr/bin/lsblk", "--bytes", "--output", "NAME,TYPE,SIZE,RO,RM,FSTYPE,MODEL,TRAN"}},
    {"live/cpu.txt", {"/usr/bin/lscpu"}},
    {"live/image.txt", {"/usr/bin/zox-support", "--debug-live-identity"}},
    {"live/hardware.txt", {"/usr/bin/zox-support", "--debug-hardware"}},
    {"live/tools.txt", {"/usr/bin/journalctl", "--version"}},
    {"live/crypto-version.txt", {"/usr/bin/cryptsetup", "--version"}},
    {"live/mount-version.txt", {"/usr/bin/mount", "--version"}},
    {"live/archive-version.txt", {"/usr/bin/bsdtar", "--version"}},
    {"live/export-version.txt", {"/usr/bin/mv", "--version"}},
    {"live/network.txt", {"/usr/bin/ip", "-statistics", "link", "show"}},
    {"live/kernel-journal.txt",
     {"/usr/bin/journalctl", "--boot", "--dmesg", "--no-pager", "--reverse", "--output=short-iso-precise"}},
}};

// Everything one export makes and must undo; the clean-up reads only this.
struct ExportRun {
  explicit ExportRun(DebugSession& s) : session(s) {}

  DebugSession& session;
  DebugCandidate candidate;
  uint64_t zoxlogs_free = 0;
  std::string export_id;
  std::string staging_path;
  std::string root_mount;
  std::string esp_mount;
  std::string bundle_path;
  std::string mapper_name;
  std::string mapper_path;
  UniqueFd staging_dir;
  // The bundle directory until the evidence writer takes it over.
  UniqueFd bundle_dir;
  std::optional<EvidenceWriter> writer;
  ProtectionRecord root_protection;
  ProtectionRecord esp_protection;
  MappingRecord mapping;
  uint8_t root_mounted = 0;
  uint8_t esp_mounted = 0;
};

void set_stage(DebugSession& session, DebugStage stage) {
  session.stage.store(static_cast<uint8_t>(stage), std::memory_order_release);
}

bool cancel_requested(const DebugSession& session) {
  return (session.cancel.load(std::memory_order_acquire) & 1) != 0;
}

std::vector<std::string> owned_argv(std::span<const std::string_view> argv) {
  std::vector<std::string> owned;
  for (std::string_view arg : argv) {
    if (arg.empty()) break;
    owned.emplace_back(arg);
  }
  return owned;
}

// The --media screens run in the live system's own mount namespace, where
// the export's mounts would show up for everyone and could propagate back.
// Only the export's thread moves into a private namespace of its own (the
// commands it starts inherit it); the check is then made again on that very
// thread, so an unshare that did not take is never trusted.
Result<void> enter_private_mount_namespace() {
  auto checked = check_private_mount_namespace();
  if (checked || checked.error() != Error::SharedMountNamespace) return checked;
  TRY(make_mount_namespace_private());
  return check_private_mount_namespace();
}

Result<uint64_t> query_zoxlogs_free_bytes(DebugSession& session) {
  CaptureBuffer out = TRY(run_debug_command(session, OperationId::debug_export,
                                            {std::string(kLogProgram), "debug-info"}, std::nullopt,
                                            Cancellable::yes));
  return parse_zoxlogs_free_bytes(out.view());
}

// Creates the staging tree: the staging directory, whose permission bits
// must come out exactly 0700 whatever the creation mask did, and its root,
// esp and bundle directories.
Result<void> create_staging_tree(ExportRun& run, ExportIdSource export_id) {
  run.export_id = TRY(export_id());
  run.staging_path = std::string(kRuntimeDir) + "/debug-" + run.export_id;
  if (mkdir(run.staging_path.c_str(), 0700) != 0) return fail(error_from_errno(errno));
  run.staging_dir = UniqueFd(open(run.staging_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!run.staging_dir) return fail(error_from_errno(errno));
  struct stat status {};
  if (fstat(run.staging_dir.get(), &status) != 0) return fail(error_from_errno(errno));
  if ((status.st_mode & 0777) != 0700) return fail(Error::UnsafeStaging);
  for (const char* name : {"root", "esp", "bundle"}) {
    if (mkdirat(run.staging_dir.get(), name, 0700) != 0) return fail(error_from_errno(errno));
  }
  run.root_mount = run.staging_path + "/root";
  run.esp_mount = run.staging_path + "/esp";
  run.bundle_path = run.staging_path + "/bundle";
  run.mapper_name = "zox-debug-" + run.export_id;
  run.mapper_path = target_mapper_path(run.mapper_name);
  return {};
}

Result<void> open_bundle(ExportRun& run) {
  run.bundle_dir = UniqueFd(openat(run.staging_dir.get(), "bundle", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!run.bundle_dir) return fail(error_from_errno(errno));
  return create_bundle_skeleton(run.bundle_dir.get());
}

Result<uint64_t> evidence_budget(const ExportRun& run) {
  const uint64_t free_bytes = TRY(statvfs_free_bytes(run.bundle_path));
  const uint64_t above_reserve = free_bytes > kStagingReserve ? free_bytes - kStagingReserve : 0;
  return std::min(above_reserve, run.zoxlogs_free);
}

Result<void> collect_live_evidence(EvidenceWriter& writer) {
  for (const LiveEvidence& item : kLiveEvidence) {
    TRY(capture_live_command(writer, item.name, owned_argv(item.argv)));
  }
  UniqueFd pstore(open("/sys/fs/pstore", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!pstore) return append_status_line(writer, "live/pstore", error_name(error_from_errno(errno)));
  return collect_pstore(writer, ConfinedRoot{pstore.get()}, ".", "live");
}

// The log program may add what it knows about the medium; when it cannot,
// the bundle says so and the export goes on.
Result<void> snapshot_installation_media(ExportRun& run) {
  auto snapshot = run_debug_command(run.session, OperationId::debug_export,
                                    {std::string(kLogProgram), "debug-snapshot", run.bundle_path}, std::nullopt,
                                    Cancellable::yes);
  if (!snapshot) return append_status_line(*run.writer, "installation-media", error_name(snapshot.error()));
  return {};
}

// The ZIP is made beside the bundle's files, so their file system must hold
// another copy of about the bundle's size.
Result<void> check_staging_capacity(ExportRun& run) {
  CaptureBuffer out = TRY(run_debug_command(run.session, OperationId::debug_export,
                                            {"/usr/bin/du", "--bytes", "--summarize", "--", run.bundle_path},
                                            std::nullopt, Cancellable::yes));
  const uint64_t bundle_bytes = TRY(parse_du_bytes(out.view()));
  const uint64_t free_bytes = TRY(statvfs_free_bytes(run.bundle_path));
  if (bundle_bytes > UINT64_MAX - kArchiveHeadroom || free_bytes < bundle_bytes + kArchiveHeadroom) {
    return fail(Error::StagingFull);
  }
  return {};
}

// Size and digest are taken in one read before the hand-over, which may move
// the file: the receipt must then name exactly these bytes.
Result<ZipFacts> measure_zip(const ExportRun& run, std::string_view zip_name) {
  const std::string name(zip_name);
  UniqueFd zip(openat(run.writer->bundle_dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!zip) return fail(error_from_errno(errno));
  ZipFacts facts = TRY(read_zip_facts(zip.get()));
  if (facts.size == 0 || facts.size > run.zoxlogs_free) return fail(Error::OutputFull);
  return facts;
}

Result<void> archive_and_hand_over(ExportRun& run) {
  DebugExportResult& result = run.session.result;
  set_stage(run.session, DebugStage::exporting);
  const std::string zip_name = debug_zip_name(run.export_id);
  std::fill(result.zip_name.begin(), result.zip_name.end(), '\0');
  std::memcpy(result.zip_name.data(), zip_name.data(), std::min(zip_name.size(), result.zip_name.size()));
  result.zip_name_len = zip_name.size();
  const std::string zip_path = run.bundle_path + "/" + zip_name;

  TRY(check_staging_capacity(run));
  TRY(run_debug_command_discard(run.session, OperationId::debug_export,
                                debug_archive_argv(zip_path, run.bundle_path), Cancellable::yes));
  TRY(run_debug_command_discard(run.session, OperationId::debug_export, {"/usr/bin/chmod", "0600", "--", zip_path},
                                Cancellable::yes));
  const ZipFacts zip = TRY(measure_zip(run, zip_name));
  CaptureBuffer receipt = TRY(run_debug_command(run.session, OperationId::debug_export,
                                                {std::string(kLogProgram), "debug-export", zip_path},
                                                std::nullopt, Cancellable::yes));
  auto digits = parse_export_receipt(receipt.view(), zip);
  if (!digits) return fail(Error::InvalidExportReceipt);
  result.zip_size = zip.size;
  result.sha256 = *digits;
  result.receipt_ok = 1;
  result.saved = 1;
  return {};
}

// Everything from the bundle on; whatever this returns, the clean-up runs.
Result<void> collect_and_export(ExportRun& run, InstalledEvidenceStep installed_step) {
  DebugSession& session = run.session;
  TRY(open_bundle(run));
  const uint64_t budget = TRY(evidence_budget(run));
  run.writer.emplace(EvidenceWriter{.session = session,
                                    .bundle_path = run.bundle_path,
                                    .budget = budget,
                                    .bundle_dir = std::move(run.bundle_dir)});
  EvidenceWriter& writer = *run.writer;
  session.result.outcome = DebugExportOutcome::partial;
  TRY(write_evidence_file(writer, "summary.txt", kDebugSummaryText));

  auto installed = installed_step(session, run.candidate, run.root_mount, run.esp_mount, run.mapper_path,
                                  run.mapper_name, run.root_protection, run.esp_protection, run.mapping,
                                  run.root_mounted, run.esp_mounted, writer);
  // The passphrase is needed for the unlock alone, whatever came of it.
  session.passphrase.clear();
  if (!installed) {
    if (installed.error() == Error::Canceled) return fail(Error::Canceled);
    session.result.error = error_code(installed.error());
    TRY(append_status_line(writer, "installed", error_name(installed.error())));
  }
  if (cancel_requested(session)) return fail(Error::Canceled);

  set_stage(session, DebugStage::collecting);
  TRY(collect_live_evidence(writer));
  TRY(snapshot_installation_media(run));
  TRY(write_evidence_file(writer, "installation-media/README.txt", kInstallationMediaReadme));
  if (cancel_requested(session)) return fail(Error::Canceled);

  TRY(archive_and_hand_over(run));
  const bool complete = writer.partial == 0 && session.result.error == 0;
  session.result.outcome = complete ? DebugExportOutcome::collected : DebugExportOutcome::partial;
  return {};
}

// Undoes the export in reverse: mounts, mapping, read-only flags, the tree.
// A failed step only clears cleanup_clean. A mapping is closed, and the
// source made writable again, only while everything before went well: after
// a failed unmount the source stays read-only and the tree stays for a look.
void clean_up(ExportRun& run) {
  DebugSession& session = run.session;
  DebugExportResult& result = session.result;
  auto check = [&result](const Result<void>& step) {
    if (!step) result.cleanup_clean = 0;
  };
  if (run.writer) close_bundle_dir(*run.writer);
  run.bundle_dir.reset();
  set_stage(session, DebugStage::cleaning);

  if (run.esp_mounted) {
    const std::string esp_maj_min = run.candidate.esp ? run.candidate.esp->maj_min : std::string();
    check(unmount_verified(session, run.esp_mount, esp_maj_min));
  }
  if (run.root_mounted) {
    const std::string& expected = run.mapping.open ? run.mapping.device.maj_min : run.candidate.partition.maj_min;
    check(unmount_verified(session, run.root_mount, expected));
  }
  if (run.mapping.open) {
    if (result.cleanup_clean) check(close_debug_mapping(session, run.mapper_path, run.mapper_name, run.mapping.device));
    run.mapping.device = SourceDevice{};
  }
  if (result.cleanup_clean) {
    if (run.esp_protection.valid) check(restore_source_protection(session, run.candidate, run.esp_protection.protection));
    if (run.root_protection.valid) {
      check(restore_source_protection(session, run.candidate, run.root_protection.protection));
    }
  }
  if (result.cleanup_clean) {
    const int staging = run.staging_dir.get();
    check(delete_tree(staging, "bundle"));
    for (const char* name : {"root", "esp"}) {
      if (unlinkat(staging, name, AT_REMOVEDIR) != 0) result.cleanup_clean = 0;
    }
    if (rmdir(run.staging_path.c_str()) != 0) result.cleanup_clean = 0;
  }
  run.staging_dir.reset();
}

}  // namespace

Result<void> run_debug_export_with(DebugSession& session, InstalledEvidenceStep installed_step,
                                   ExportIdSource export_id) {
  TRY(enter_private_mount_namespace());
  ExportRun run(session);
  run.candidate = session.candidates[session.selected_index];
  run.zoxlogs_free = TRY(query_zoxlogs_free_bytes(session));
  // Before the bundle exists nothing has changed on the source, and what
  // was made of the staging tree stays for a look.
  TRY(create_staging_tree(run, export_id));
  Result<void> exported = collect_and_export(run, installed_step);
  clean_up(run);
  return exported;
}

Result<void> run_debug_export(DebugSession& session) {
  return run_debug_export_with(session, collect_installed_evidence);
}

}  // namespace zox
