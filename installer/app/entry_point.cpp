#include "installer/app/entry_point.h"

#include <unistd.h>

#include "base/fd_util.h"
#include "installer/app/earlier_run.h"
#include "installer/diagnostics/collect/debug_task_ops.h"
#include "installer/diagnostics/debug_front_end.h"
#include "installer/demo/debug_demo_tasks.h"
#include "installer/demo/demo_engine.h"
#include "installer/demo/demo_fixtures.h"
#include "installer/log/diagnostic_queue.h"
#include "installer/process/command_groups.h"
#include "installer/process/mount_namespace.h"
#include "installer/ui/installer_ui.h"

namespace zox {
namespace {

constexpr std::string_view kUsage = "Usage: zox-installer (--media|--demo|--debug)\n";

Result<void> run_debug(const ProcessStart&, DebugSession& session) { return run_debug_dialogue(session); }

bool release_leftovers(DebugSession& session, std::string_view runtime_dir, bool release_mounts) {
  EarlierRunRelease outcome =
      release_earlier_run(session.runner, session.block_ops, release_mounts, {.runtime_dir = runtime_dir});
  return outcome.released != 0 || !outcome.held.empty();
}

void keep_line(void* context, const char* bytes, size_t length) noexcept {
  static_cast<std::string*>(context)->append(bytes, length);
}

// --debug keeps no log: the release's lines go to standard error when the
// earlier run had left anything, so what the start released, and what it
// could not, can be read back. A start with nothing to release says nothing.
void release_for_debug(const LeftoverRelease& leftovers, DebugSession& session) {
  std::string lines;
  auto queue = diagnostic_queue_start({&lines, keep_line});
  if (queue) diagnostic_queue_publish(**queue);
  // The diagnostics run in a private copy of the mount table: an unmount
  // there would release nothing of the live system's.
  bool left = leftovers.release(session, leftovers.runtime_dir, false);
  if (!queue) return;
  diagnostic_queue_shutdown(std::move(*queue));
  if (left) (void)write_all_fd(STDERR_FILENO, lines);
}

constexpr ModeEntries kDefaultEntries = {
    .run_screens = run_installer_ui,
    .run_media = run_media_mode,
    .run_debug = run_debug,
    .release_leftovers = release_leftovers,
};

int error_exit(Error error) {
  write_error_line({}, error);
  return 1;
}

// Runs a mode with its DebugSession, which shuts down (cancelling and awaiting
// a task still running) when the mode returns, on every path. Every session
// reaches the system through the real runner, sysfs and block devices; the
// real modes do the real diagnostics work, --demo its demonstration. The
// read-only flags are marked in `runtime_dir`, which outlives the session.
template <typename Run>
auto with_session(SessionKind kind, const std::string_view& runtime_dir, Run&& run) {
  DebugSession session(kind);
  session.runner = system_command_runner();
  session.sysfs_walker = system_sysfs_walker();
  session.block_ops = system_block_device_ops(&runtime_dir);
  if (kind == SessionKind::real) session.task_ops = &real_debug_task_ops();
  return run(session);
}

// The demonstration: the screens over the demo engine on fixture data. The
// engine is reset whatever the screens answer; their action is ignored.
Result<void> run_demo(const ModeEntries& entries, const ProcessStart& start, DebugSession& session) {
  TRY(check_demo_fixtures());
  session.task_ops = &demo_debug_task_ops();
  DemoEngine engine = make_demo_engine();
  BackendInterface backend = demo_backend_interface(engine);
  auto ran = entries.run_screens(start, backend, session);
  backend.ops->reset(backend.context);
  if (!ran) return fail(ran.error());
  return {};
}

}  // namespace

const ModeEntries& default_mode_entries() { return kDefaultEntries; }

void write_error_line(std::string_view text, Error error) {
  std::string line;
  if (::isatty(STDERR_FILENO) == 1)
    line = "\x1b[1;31merror\x1b[0m\x1b[2m:\x1b[0m ";
  else
    line = "error: ";
  line.append(text);
  line.append(error_name(error));
  line.push_back('\n');
  (void)write_all_fd(STDERR_FILENO, line);
}

int installer_run(int argc, char** argv, char** envp, const EntryOptions& options) {
  const ModeEntries& entries = options.entries ? *options.entries : default_mode_entries();

  if (auto ready = runtime_init(); !ready) return error_exit(ready.error());
  auto env = EnvMap::parse(envp);
  if (!env) {
    write_error_line("failed to parse environment variables: ", env.error());
    return 1;
  }

  ProcessStart start{std::move(*env), {}};
  try {
    for (int i = 0; i < argc; ++i) start.args.emplace_back(argv[i]);
  } catch (const std::bad_alloc&) {
    return error_exit(Error::OutOfMemory);
  }

  std::optional<InstallerMode> mode;
  if (argc == 2) mode = parse_installer_mode(argv[1]);
  if (!mode) {
    (void)write_all_fd(STDERR_FILENO, kUsage);
    return error_exit(Error::InvalidInvocation);
  }

  if (*mode == InstallerMode::debug && !check_private_mount_namespace()) {
    // No thread exists yet, so the whole process moves with this one.
    if (auto made = make_mount_namespace_private(); !made) return error_exit(made.error());
  }

  if (*mode == InstallerMode::demo) {
    auto ran = with_session(SessionKind::demo, options.runtime_dir,
                            [&](DebugSession& session) { return run_demo(entries, start, session); });
    if (!ran) return error_exit(ran.error());
    return 0;
  }

  auto lock = take_media_task_lock(options.runtime_dir);
  if (!lock) return error_exit(lock.error());
  // Only the holder of the lock records its commands' groups: the next
  // holder is the one that ends what a killed run left running.
  enable_command_group_records(options.runtime_dir);

  if (*mode == InstallerMode::media) {
    const LeftoverRelease leftovers{entries.release_leftovers, options.runtime_dir};
    auto action = with_session(SessionKind::real, options.runtime_dir, [&](DebugSession& session) {
      return entries.run_media(start, session, entries.run_screens, leftovers);
    });
    lock->release();
    if (!action) return error_exit(action.error());
    return exit_action_code(*action);
  }

  auto ran = with_session(SessionKind::real, options.runtime_dir, [&](DebugSession& session) {
    if (entries.release_leftovers) release_for_debug({entries.release_leftovers, options.runtime_dir}, session);
    return entries.run_debug(start, session);
  });
  lock->release();
  if (!ran) return error_exit(ran.error());
  return 0;
}

int installer_main(int argc, char** argv, char** envp) {
  return installer_run(argc, argv, envp, EntryOptions{});
}

}  // namespace zox
