/*
 * Supplies the demonstration's side of the diagnostics: four fixed candidates, a discovery that
 * copies them into an inventory, a log-partition query that always succeeds, and an export that
 * either refuses at once or walks five stages. demo_debug_task_ops bundles the three task
 * functions into one static table that a session can point at in place of real tasks. The export
 * reads the session's selected index, candidates, passphrase and cancel flag, and writes only the
 * stage and the result fields.
 */
#include <array>
#include <chrono>
#include <cstring>
#include <string_view>
#include <thread>

#include "base/secret.h"
#include "installer/demo/debug_demo_tasks.h"

namespace zox {
namespace {

constexpr std::string_view kDemoZipName = "zox-debug-DEMO-preview.zip";
constexpr uint64_t kDemoZipSize = 18432;
// Positions in demo_debug_candidates: index 3 is the entry whose export always fails for want of a
// log partition, index 2 the one that ends partial.
constexpr uint64_t kDemoNoLogsIndex = 3;
constexpr uint64_t kDemoIncompleteIndex = 2;

// Every candidate shares the same fixture disk and partition; only the label and the locked flag
// tell them apart.
DebugCandidate demo_candidate(std::string_view label, uint8_t locked) {
  DebugCandidate candidate;
  candidate.disk = DiskEntry{
      .label = "Demo disk",
      .path = "/dev/fixture",
      .kname = "fixture",
      .maj_min = "0:0",
      .disk_seq = 0,
      .log_sec = 512,
  };
  candidate.partition = PartitionEntry{
      .kname = "fixture",
      .path = "/dev/fixture",
      .maj_min = "0:0",
      .parttype = "4f68bce3-e8cd-4db1-96e7-fbcaf984b709",
      .fstype = "ext4",
  };
  candidate.label = label;
  candidate.locked = locked;
  return candidate;
}

// Only bit 0 of cancel counts as a request to stop.
bool canceled(const DebugSession& session) {
  return (session.cancel.load(std::memory_order_acquire) & 1) != 0;
}

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

Result<CandidateInventory> demo_discover_candidates(DebugSession&) {
  CandidateInventory inventory;
  auto candidates = demo_debug_candidates();
  inventory.candidates.assign(candidates.begin(), candidates.end());
  return inventory;
}

// The demonstration's log partition is always there.
Result<void> demo_query_log_partition(DebugSession&) { return {}; }

}  // namespace

std::span<const DebugCandidate> demo_debug_candidates() {
  static const std::array<DebugCandidate, 4> candidates = {
      demo_candidate("Demo NVMe / p2 - plain ext4 / unverified", 0),
      demo_candidate("Demo SSD / p2 - locked LUKS2 / unverified", 1),
      demo_candidate("Demo SSD / p3 - incomplete / missing journal", 0),
      demo_candidate("Demo output error - ZOXLOGS unavailable", 0),
  };
  return candidates;
}

Result<void> demo_debug_export(DebugSession& session) {
  const uint64_t index = session.selected_index;
  if (index == kDemoNoLogsIndex) return fail(Error::ZOXLOGSUnavailable);
  // A locked candidate is refused when the passphrase has three bytes or fewer: "abc" fails,
  // "abcd" goes on. An index past the candidates skips this check.
  if (index < session.candidates.size() && session.candidates[index].locked &&
      session.passphrase.size() <= 3)
    return fail(Error::UnlockFailed);
  // The fake export never needs the passphrase past this point.
  session.passphrase.clear();

  constexpr DebugStage kStages[] = {DebugStage::protecting, DebugStage::unlocking,
                                    DebugStage::collecting, DebugStage::exporting,
                                    DebugStage::cleaning};
  // Each stage lasts ten 100 ms ticks, so an export that is never canceled takes about five
  // seconds. Cancel is checked after every tick, so it is noticed within about 100 ms; the export
  // then shows cleaning for half a second and ends canceled, with no error.
  for (DebugStage stage : kStages) {
    session.stage.store(static_cast<uint8_t>(stage), std::memory_order_release);
    for (int tick = 0; tick < 10; ++tick) {
      pause_ms(100);
      if (canceled(session)) {
        session.stage.store(static_cast<uint8_t>(DebugStage::cleaning), std::memory_order_release);
        pause_ms(500);
        session.result.outcome = DebugExportOutcome::canceled;
        return {};
      }
    }
  }

  // Only index 2 ends partial; every other index that got this far counts as collected.
  session.result.outcome = index == kDemoIncompleteIndex ? DebugExportOutcome::partial
                                                         : DebugExportOutcome::collected;
  session.result.saved = 1;
  // The name is copied without a terminator; readers take its length from zip_name_len.
  std::memcpy(session.result.zip_name.data(), kDemoZipName.data(), kDemoZipName.size());
  session.result.zip_name_len = kDemoZipName.size();
  session.result.zip_size = kDemoZipSize;
  return {};
}

const DebugTaskOps& demo_debug_task_ops() noexcept {
  static constexpr DebugTaskOps kOps{
      .discover_candidates = demo_discover_candidates,
      .query_log_partition = demo_query_log_partition,
      .run_debug_export = demo_debug_export,
  };
  return kOps;
}

}  // namespace zox
