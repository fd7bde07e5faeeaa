#pragma once
// The offline diagnostics' session, built by the entry point in every mode
// and shared by the plain-terminal front end, the screens and the
// diagnostics tasks. The bytes that a task and the front end share (stage,
// cancel, done, the log-partition flag) are atomics.

#include <array>
#include <atomic>
#include <cstdint>

namespace zox {

enum class DebugStage : uint8_t {
  idle = 0,
  discovering = 1,
  protecting = 2,
  unlocking = 3,
  collecting = 4,
  exporting = 5,
  cleaning = 6,
  finished = 7,
};

enum class DebugExportOutcome : uint8_t { not_started = 0, partial = 1, collected = 2, canceled = 3 };

struct DebugExportResult {
  uint64_t zip_name_len = 0;
  uint64_t zip_size = 0;
  uint16_t error = 0;
  DebugExportOutcome outcome = DebugExportOutcome::not_started;
  uint8_t saved = 0;
  uint8_t cleanup_clean = 1;
  std::array<char, 96> zip_name{};
  std::array<char, 64> sha256{};
  uint8_t receipt_ok = 0;
};

inline constexpr size_t kDebugPassphraseCapacity = 128;

struct DebugSession {
  DebugExportResult result;
  uint64_t selected_index = 0;
  uint64_t passphrase_len = 0;
  uint8_t is_demo = 0;
  std::atomic<uint8_t> stage{static_cast<uint8_t>(DebugStage::idle)};
  std::atomic<uint8_t> cancel{0};
  std::atomic<uint8_t> done{0};
  std::atomic<uint8_t> zoxlogs_available{0};
  std::array<char, kDebugPassphraseCapacity> passphrase{};
};

enum class SessionKind : bool { real, demo };

// Puts a session into its initial state: no task, no candidates, the
// result's defaults, an empty passphrase; the demo flag exactly in --demo.
void debug_session_init(DebugSession& session, SessionKind kind);

// Asks a running task to stop, waits for it, zero-fills the passphrase and
// releases what the session holds. Called once at the end of every mode.
void debug_session_shutdown(DebugSession& session);

}  // namespace zox
