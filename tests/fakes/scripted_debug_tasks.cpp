/*
 * Supplies debug-export tasks that follow the process-wide DebugScript instead of touching disks:
 * discovery lists two fixed candidates, the log query succeeds or fails by a flag, and the export
 * walks the session's stage through unlocking, collecting, exporting and cleaning with a scripted
 * pause per stage, writing a fixed result unless it was cancelled.
 */
#include "tests/fakes/scripted_debug_tasks.h"

#include <chrono>
#include <cstring>
#include <string_view>
#include <thread>

namespace zox::fakes {
namespace {

bool canceled(const DebugSession& session) {
  // A set lowest bit of cancel counts as a cancel request.
  return (session.cancel.load(std::memory_order_acquire) & 1) != 0;
}

// Sleeps for one stage in short slices; false when a cancel came first.
bool wait_stage(const DebugSession& session) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(debug_script().stage_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (canceled(session)) return false;
    // Checking every 10 ms notices a cancel within about one slice rather than after the whole
    // stage.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return !canceled(session);
}

DebugCandidate candidate(const char* label, const char* path, uint8_t locked) {
  DebugCandidate c;
  // The disk path drops the last character of the partition path: "/dev/vdb2" gives "/dev/vdb".
  c.disk.path = std::string(path, std::strlen(path) - 1);
  c.partition.path = path;
  c.partition.fstype = locked ? "crypto_LUKS" : "ext4";
  c.label = label;
  c.locked = locked;
  return c;
}

Result<CandidateInventory> scripted_discover(DebugSession&) {
  if (debug_script().discover_error != Error::None) return fail(debug_script().discover_error);
  CandidateInventory inventory;
  inventory.live_root.path = "/dev/sda2";
  inventory.leaf_disks = {"sda"};
  inventory.candidates = {candidate(kScriptedLockedLabel, "/dev/vdb2", 1),
                          candidate(kScriptedPlainLabel, "/dev/vdc2", 0)};
  if (debug_script().overlong_label) inventory.candidates[1].label.append(250, '.');
  return inventory;
}

Result<void> scripted_log_query(DebugSession&) {
  if (!debug_script().logs_available) return fail(Error::CommandFailed);
  return {};
}

void set_stage(DebugSession& session, DebugStage stage) {
  session.stage.store(static_cast<uint8_t>(stage), std::memory_order_release);
}

Result<void> scripted_export(DebugSession& session) {
  const DebugCandidate& chosen = session.candidates[session.selected_index];
  if (chosen.locked) {
    set_stage(session, DebugStage::unlocking);
    // A wrong passphrase fails before any stage pause or clean-up.
    if (session.passphrase.view() != debug_script().passphrase) return fail(Error::UnlockFailed);
  }
  session.result.cleanup_clean = debug_script().cleanup_fails ? 0 : 1;
  bool ok = wait_stage(session);
  for (DebugStage stage : {DebugStage::collecting, DebugStage::exporting}) {
    if (!ok) break;
    set_stage(session, stage);
    // The outcome turns partial as soon as collecting starts, so a cancel after that leaves
    // partial behind.
    session.result.outcome = DebugExportOutcome::partial;
    ok = wait_stage(session);
  }
  // The clean-up always runs, cancelled or not.
  set_stage(session, DebugStage::cleaning);
  std::this_thread::sleep_for(std::chrono::milliseconds(debug_script().stage_ms));
  // The clean-up pause has no cancel check, so a cancelled export still waits that whole stage
  // before returning Canceled.
  if (!ok) return fail(Error::Canceled);

  session.result.outcome = DebugExportOutcome::collected;
  session.result.saved = 1;
  std::string_view name = kScriptedZipName;
  std::memcpy(session.result.zip_name.data(), name.data(), name.size());
  session.result.zip_name_len = name.size();
  session.result.zip_size = 4096;
  std::memcpy(session.result.sha256.data(), kScriptedDigest, session.result.sha256.size());
  session.result.receipt_ok = 1;
  return {};
}

}  // namespace

DebugScript& debug_script() {
  // One instance shared by all three tasks, so what a test sets here is what they read on their
  // next call.
  static DebugScript script;
  return script;
}

constinit const DebugTaskOps kScriptedDebugTasks = {
    .discover_candidates = scripted_discover,
    .query_log_partition = scripted_log_query,
    .run_debug_export = scripted_export,
};

}  // namespace zox::fakes
