#pragma once
// The real installation from the live medium: the log queue, the console
// options of the live kernel, the application context and the backend proxy
// handed to the screens, and the teardown in reverse order. The backend
// worker is started by the screens, when the user chooses to install.

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/runtime_dir.h"
#include "installer/diagnostics/debug_session.h"
#include "installer/model/backend_interface.h"
#include "installer/model/exit_action.h"
#include "installer/process/process_start.h"

namespace zox {

// The screens' entry: they run until the user or a signal ends them.
using RunScreens = Result<ExitAction> (*)(const ProcessStart& start, BackendInterface backend, DebugSession& session);

// Releases what an earlier run left behind in the runtime directory
// (earlier_run.h); the mounts only where the installer sees the live
// system's mount table. True when the earlier run had left anything,
// released or still held.
using ReleaseLeftovers = bool (*)(DebugSession& session, std::string_view runtime_dir, bool release_mounts);

// The release bound to the runtime directory whose lock the run holds.
struct LeftoverRelease {
  ReleaseLeftovers release = nullptr;
  std::string_view runtime_dir = kRuntimeDir;
};

inline constexpr size_t kCommandLineMax = 16384;

struct MediaSettings {
  std::string_view command_line_path = "/proc/cmdline";
};

struct AppContext;

// Fills a fresh application context with the real runner, sysfs walker,
// staging store, profile copier, the console options for the installed
// system and the installation pipeline's table over its own context.
void fill_media_app_context(AppContext& app, std::string console_options);

// What one media run owns: the application context and the backend proxy.
struct MediaSession;

// The whole media run after the lock: console options (StreamTooLong for a
// command line over 16384 bytes, InvalidConsoleOptions), the context, the
// proxy (WakePipeFailed), the screens, the exit line and the teardown.
[[nodiscard]] Result<ExitAction> run_media_session(const ProcessStart& start, DebugSession& session,
                                                   RunScreens run_screens, const MediaSettings& settings = {});

// Stops and awaits the worker, wipes a pending request, then frees the
// proxy (its snapshots and wake pipe) and the context (inventory, engine).
void media_session_teardown(MediaSession& media) noexcept;

// The --media mode around run_media_session: the log queue with its start
// and fatal lines, the release of an earlier run's leftovers (when given)
// before anything looks at the disks, and the queue shut down after the
// session so the worker's last lines are written.
[[nodiscard]] Result<ExitAction> run_media_mode(const ProcessStart& start, DebugSession& session,
                                                RunScreens run_screens, const LeftoverRelease& leftovers);

}  // namespace zox
