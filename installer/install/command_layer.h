#pragma once
// The one door through which the installation pipeline and the boot setup
// run programs, and the few command-shaped helpers they need again and
// again. Every command carries its OperationId, goes to the context's runner
// with reap_group set, and any ending other than a clean exit is one error.
// Secrets (passwords, passphrases) reach programs only as standard input.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "installer/install/installer_context.h"
#include "installer/model/install_plan.h"
#include "installer/process/command_runner.h"

namespace zox {

inline constexpr int64_t kCommandTimeoutNs = 30'000'000'000;
inline constexpr int64_t kLongCommandTimeoutNs = 1'800'000'000'000;

using Argv = std::vector<std::string>;

// Refuses an empty vector and a program ending in "/sh", "/bash" or "/env"
// (UnsafeCommand, before the runner is asked); otherwise runs the request
// with reap_group set and, unless cancellation is blocked, the context's
// cancel flag, and returns the runner's answer unchanged. The caller frees
// the result with free_command_result.
[[nodiscard]] Result<CommandResult> spawn_guarded(const InstallerContext& context, CommandSpec spec);

// Blocks the cancellation of the context's commands for its lifetime and
// then restores what was there before, so blocks nest.
class CancelBlock {
 public:
  explicit CancelBlock(InstallerContext& context) noexcept
      : context_(context), previous_(context.cancel_blocked) {
    context.cancel_blocked = true;
  }
  ~CancelBlock() { context_.cancel_blocked = previous_; }
  CancelBlock(const CancelBlock&) = delete;
  CancelBlock& operator=(const CancelBlock&) = delete;

 private:
  InstallerContext& context_;
  bool previous_;
};

// A command that sets up something the clean-up must release (a mount, an
// opened mapping). A pending cancel request ends it before it
// starts (Canceled, nothing set up); once started it runs to its end
// whatever is asked meanwhile, so that its caller always learns that it
// took effect and records what to release. The cancel is honoured at the
// next command that may be cancelled.
[[nodiscard]] Result<CommandResult> spawn_setup(InstallerContext& context, CommandSpec spec);

// run_command for such a set-up command.
[[nodiscard]] Result<void> run_setup_command(InstallerContext& context, OperationId operation, Argv argv,
                                             std::string_view input = {}, int64_t timeout_ns = kCommandTimeoutNs);

// The context's runner as a CommandRunner that goes through spawn_guarded,
// for libraries that take a runner of their own (the firmware entries).
CommandRunner guarded_runner(const InstallerContext& context) noexcept;

// The request run_capture makes, for callers that read the ending
// themselves or set flags of their own before spawn_guarded.
CommandSpec capture_spec(OperationId operation, Argv argv, int64_t timeout_ns, uint64_t stdout_max);

// Standard output of a command that must exit with status 0 (CommandFailed
// otherwise).
[[nodiscard]] Result<std::string> run_capture(const InstallerContext& context, OperationId operation,
                                              Argv argv, int64_t timeout_ns, uint64_t stdout_max);

// A command that must exit with status 0; `input` (empty for none) is its
// standard input and the only way a secret reaches it.
[[nodiscard]] Result<void> run_command(const InstallerContext& context, OperationId operation, Argv argv,
                                       std::string_view input, int64_t timeout_ns);

// run_command without input and with 30 s; a failure is also logged as one
// ERROR line naming the operation and the cause.
[[nodiscard]] Result<void> run_cleanup_command(const InstallerContext& context, OperationId operation,
                                               Argv argv);

// SHA-256 of a file as sha256sum prints it: 64 lowercase hexadecimal digits.
[[nodiscard]] Result<std::string> hash_file(const InstallerContext& context, std::string_view path);

// The live system's graphics variant from /etc/zox/variant.
[[nodiscard]] Result<HardwareProfile> read_hardware_profile(const InstallerContext& context);

// `root` followed by `path`, which must begin with "/", hold at least two
// bytes and no ".." anywhere (InvalidTargetPath).
[[nodiscard]] Result<std::string> target_path(std::string_view root, std::string_view path);

// The file-system UUID of a device, or its LUKS UUID with `luks`;
// InvalidBootIdentity when the output is not UUID text.
[[nodiscard]] Result<std::string> read_identity_uuid(const InstallerContext& context,
                                                     std::string_view device, bool luks);

// Creates or replaces `destination` with `content` and exactly `mode`
// (four octal digits) by one install call.
[[nodiscard]] Result<void> write_target_file(const InstallerContext& context, std::string_view destination,
                                             std::string_view mode, std::string_view content);

// The text without CRs and LFs at both ends, as command output is read.
std::string_view trim_line_ends(std::string_view text) noexcept;

// The engine's hooks: a progress report is skipped when the hook is absent;
// either hook's error counts as the step's.
[[nodiscard]] Result<void> report_progress(const InstallerHooks& hooks, WorkItem item, bool done);
[[nodiscard]] Result<void> report_stage(const InstallerHooks& hooks, InstallPhase phase);

// Whether the firmware variables may be written.
bool efivars_writable(const InstallerContext& context);

// What the pipeline has set up on the target; cleanup_target clears each
// flag as it undoes that step, so a second call repeats nothing.
struct TargetMounts {
  std::string root_directory;
  std::string esp_directory;
  std::string mapper_name;
  bool root_mounted = false;
  bool esp_mounted = false;
  bool encryption_open = false;
};

// Syncs, unmounts (ESP before root), closes the mapping and removes the root
// directory, trying every release even after one failed (TargetCleanupFailed
// at the end). An unmount or close that fails is tried again up to four
// times, half a second apart, each retry logged, before it counts failed. With hooks, reports its work items until the first failed
// release; an error a report answers is ignored.
[[nodiscard]] Result<void> cleanup_target(const InstallerContext& context, TargetMounts& target,
                                          const InstallerHooks* hooks);

}  // namespace zox
