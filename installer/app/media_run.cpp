/*
 * Runs the installer's media mode. run_media_mode starts the diagnostic queue, releases an earlier
 * run's leftovers and then hands over to run_media_session. run_media_session builds an AppContext
 * from the kernel command line's console options and wraps it in a BackendContext whose worker
 * runs system discovery. The screens see only that backend's interface. Whatever they return,
 * media_session_teardown stops the worker and frees the backend before the context it points to.
 */
#include "installer/app/media_run.h"

#include <fcntl.h>
#include <unistd.h>

#include <new>

#include "base/fd_util.h"
#include "installer/app/console_options.h"
#include "installer/engine/app_context.h"
#include "installer/engine/backend_context.h"
#include "installer/engine/system_discovery.h"
#include "installer/install/artifact_store.h"
#include "installer/install/installation.h"
#include "installer/log/diagnostic_queue.h"
#include "installer/storage/disk_inventory.h"
#include "installer/wifi/profile_copy.h"

namespace zox {

// The backend goes before the context it runs on.
struct MediaSession {
  std::unique_ptr<AppContext> app;
  // Holds the raw pointer to *app passed to create, which is why teardown resets this member
  // before app.
  std::unique_ptr<BackendContext> backend;
};

namespace {

// Adapts discovery to the worker's callback: the opaque pointer is the session's AppContext, and
// the cancel flag passes straight through.
Result<BackendInterface> discover_on_worker(void* app, const std::atomic<uint8_t>* cancel) {
  return discover_system(*static_cast<AppContext*>(app), cancel);
}

}  // namespace

// The engine reaches the pipeline only through this table: an empty one
// would refuse every installation and boot retry.
void fill_media_app_context(AppContext& app, std::string console_options) {
  app.runner = system_command_runner();
  app.walker = make_sysfs_walker(app.sysfs);
  app.artifacts = real_artifact_store();
  app.installer_context.runner = app.runner;
  app.installer_context.profile_copier = iwd_profile_copier();
  app.installer_context.console_options = std::move(console_options);
  // The table's context points at app.installer_context itself, so app must not move after this
  // call.
  app.installer = installer_backend(app.installer_context);
  app.minimum_target_bytes = kMinimumTargetBytes;
}

void media_session_teardown(MediaSession& media) noexcept {
  // The stop result is dropped because teardown is noexcept and serves both the error path and the
  // normal path.
  if (media.backend) (void)media.backend->stop_worker();
  media.backend.reset();
  media.app.reset();
}

Result<ExitAction> run_media_session(const ProcessStart& start, DebugSession& session, RunScreens run_screens,
                                     const MediaSettings& settings) {
  MediaSession media;
  try {
    media.app = std::make_unique<AppContext>();
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  {
    // Each TRY returns early, before any backend exists, so only media.app is freed, by its
    // unique_ptr.
    std::string command_line = TRY(read_file_bounded(settings.command_line_path, kCommandLineMax));
    std::string console_options = TRY(extract_console_options(command_line));
    fill_media_app_context(*media.app, std::move(console_options));
  }
  media.backend = TRY(BackendContext::create({media.app.get(), discover_on_worker}));

  auto action = run_screens(start, media.backend->interface(), session);
  if (!action) {
    media_session_teardown(media);
    return fail(action.error());
  }
  diagnostic_log(DiagnosticLevel::info, {"lifecycle=exit action=", exit_action_name(*action), " exit_code=",
                                         LogNumber(uint32_t{exit_action_code(*action)})});
  media_session_teardown(media);
  return *action;
}

Result<ExitAction> run_media_mode(const ProcessStart& start, DebugSession& session, RunScreens run_screens,
                                  const LeftoverRelease& leftovers) {
  auto queue = diagnostic_queue_start();
  if (!queue) {
    // The run goes on without a log; every log line is then skipped.
    std::string line = "zox-installer diagnostics unavailable: ";
    line.append(error_name(queue.error()));
    line.push_back('\n');
    (void)write_all_fd(STDERR_FILENO, line);
  } else {
    diagnostic_queue_publish(**queue);
    diagnostic_log(DiagnosticLevel::info, {"lifecycle=start mode=media soundtrack_enabled=true"});
  }
  // True asks for the mounts to be released too; this happens before the session, so discovery
  // never sees the leftovers.
  if (leftovers.release) leftovers.release(session, leftovers.runtime_dir, true);
  auto action = run_media_session(start, session, run_screens);
  if (!action) diagnostic_log(DiagnosticLevel::error, {"lifecycle=fatal cause=", log_error(action.error())});
  // Only a started queue is shut down, and only after the session's teardown has stopped the
  // worker.
  if (queue) diagnostic_queue_shutdown(std::move(*queue));
  return action;
}

}  // namespace zox
