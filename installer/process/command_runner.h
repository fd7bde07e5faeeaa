#pragma once
// The command runner: every external program the installer starts goes
// through subprocess_run. It starts the program by absolute path (never
// through a shell) in a process group of its own with a controlled
// environment, feeds standard input from a writer task, collects standard
// output and standard error within hard limits, enforces a deadline and a
// cancel flag, relays systemd-repart progress from a notify socket, ends the
// whole process group when it gives up, and logs one start and one end line
// per command (with redacted output tails when something went wrong).
//
// A command that exits non-zero or dies by a signal is not an error of the
// runner: the result says how it ended and the caller decides.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "installer/process/capture_buffer.h"
#include "installer/process/operation_id.h"

namespace zox {

enum class SubprocessStatus : uint8_t { exited = 0, signal = 1, stopped = 2, unknown = 3 };
std::string_view subprocess_status_name(SubprocessStatus status) noexcept;

enum class SubprocessFailureClass : uint8_t {
  invalid_request,
  spawn,
  read,
  wait,
  stdin_write,
  timeout,
  canceled,
  overflow,
  internal,
};
std::string_view failure_class_name(SubprocessFailureClass failure_class) noexcept;

// systemd-repart's phases, grouped the way the progress display shows them.
enum class NotifyPhaseGroup : uint8_t { preparing = 0, copying = 1, finishing = 2 };
std::string_view notify_phase_group_name(NotifyPhaseGroup group) noexcept;

struct NotifyProgress {
  NotifyPhaseGroup phase = NotifyPhaseGroup::preparing;
  uint8_t percent = 0;  // 0 when the datagram carried no progress line
};

struct ProgressCallback {
  void* context = nullptr;
  void (*function)(void* context, NotifyProgress progress) = nullptr;
};

struct CommandSpec {
  // Time allowed from just before the start to the end; at least 1.
  int64_t timeout_ns = 0;
  // Absolute program path, then the arguments.
  std::vector<std::string> argv;
  // Bytes for standard input; without them standard input is /dev/null. The
  // bytes stay the caller's (often a Secret) and are only read while the
  // runner runs.
  std::optional<std::string_view> stdin;
  uint64_t stdin_max = 0;
  uint64_t stdout_max = 0;
  uint64_t stderr_max = 0;
  // With `notify`: the datagram socket to create and hand to the program as
  // NOTIFY_SOCKET, and who receives its progress.
  std::string notify_path;
  ProgressCallback progress_callback;
  bool notify = false;
  // Bit 0 set (by another thread) asks the runner to stop the command.
  const std::atomic<uint8_t>* cancel = nullptr;
  OperationId operation = OperationId::test_fixture;
  // Minimal environment, working directory "/", no output tails in the log,
  // and after a termination a wait until the whole process group is gone.
  // The offline diagnostics set it on every command.
  bool private_run = false;
  // When standard output grows past stdout_max, stop the command and return
  // its first stdout_max bytes instead of failing.
  bool stop_at_stdout_max = false;
  // Only the minimal environment: PATH=/usr/bin LC_ALL=C SYSTEMD_COLORS=0
  // SYSTEMD_PAGER=cat.
  bool minimal_environment = false;
  // After a termination, wait until the whole process group is gone.
  bool reap_group = false;
};

// The outcome of a command that ran to its end. The buffers of a command that
// was given standard input, or of a private run, are sensitive: they are
// wiped whenever they grow or are freed.
struct CommandResult {
  CaptureBuffer stdout;
  CaptureBuffer stderr;
  // Exit code for exited, signal number for signal and stopped, the raw wait
  // status for unknown.
  uint32_t code = 0;
  SubprocessStatus status = SubprocessStatus::unknown;
  bool stopped_at_stdout_max = false;

  bool sensitive() const noexcept { return stdout.sensitivity() == Sensitivity::sensitive; }
};

// Runs one command on the calling thread. Errors of its own: EmptyArgv,
// InputTooLong, InvalidTimeout, Canceled, Timeout, StreamTooLong, BrokenPipe;
// besides these the system's errors (starting, reading, waiting, memory).
[[nodiscard]] Result<CommandResult> subprocess_run(const CommandSpec& spec);

// Frees (and, for a sensitive result, wipes) both captured outputs.
void free_command_result(CommandResult& result) noexcept;

// WARN "progress=unavailable cause=" and the text.
void log_progress_unavailable(std::string_view text) noexcept;

// The injected form of the runner, so that tests can swap in a fake table.
struct CommandRunner {
  void* context = nullptr;
  Result<CommandResult> (*run)(void* context, const CommandSpec& spec) = nullptr;

  [[nodiscard]] Result<CommandResult> operator()(const CommandSpec& spec) const {
    return run(context, spec);
  }
};
CommandRunner system_command_runner() noexcept;

// A cancel flag that nobody sets. A command that must run to its end
// whatever its task is asked (a clean-up that releases mounts and mappings)
// carries it, so that no runner below hands it the task's flag instead.
inline constinit const std::atomic<uint8_t> kNeverCanceled{0};

// The commands of a task that its owner may cancel: every command that
// carries no cancel flag of its own gets the task's. Callers that build
// their command requests without a flag (inventories, firmware reads,
// queries) are thereby cancelled with the task; clean-ups opt out with
// kNeverCanceled. The runner it answers refers to this object.
struct CancellableRunner {
  CommandRunner runner;
  const std::atomic<uint8_t>* cancel = nullptr;

  CommandRunner as_runner() const noexcept;
};

// How a wait status reads: exited with its code, killed by or stopped on a
// signal, or unknown with the raw status.
struct DecodedStatus {
  SubprocessStatus status;
  uint32_t code;
};
DecodedStatus decode_wait_status(uint32_t raw) noexcept;

// One notify datagram read as repart progress; nothing when it carries no
// usable phase line or is malformed.
std::optional<NotifyProgress> parse_notify_datagram(std::string_view datagram) noexcept;

}  // namespace zox
