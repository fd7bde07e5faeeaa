// deps: zox_installer_app zox_fakes_diagnostics
// zox-installer --debug with scripted diagnostics work in place of the real
// discovery and export: the real entry point (private mount namespace, the
// lock in /run/zox, the session and its shutdown, the error line) and the
// real dialogue on the controlling terminal. Run it only inside a private
// mount namespace with a tmpfs on /run.
//
// Environment: ZOX_SCRIPT_STAGE_MS (pace of the export stages),
// ZOX_SCRIPT_CLEANUP_FAILS=1, ZOX_SCRIPT_NO_LOGS=1, ZOX_SCRIPT_OVERLONG_LABEL=1,
// ZOX_SCRIPT_DISCOVER_ERROR=<error name>.

#include <cstdlib>
#include <string>

#include "installer/app/entry_point.h"
#include "installer/diagnostics/debug_front_end.h"
#include "tests/fakes/scripted_debug_tasks.h"

namespace {

zox::Result<void> scripted_debug_run(const zox::ProcessStart&, zox::DebugSession& session) {
  session.task_ops = &zox::fakes::kScriptedDebugTasks;
  return zox::run_debug_dialogue(session);
}

bool env_set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && std::string(value) == "1";
}

}  // namespace

int main(int argc, char** argv, char** envp) {
  auto& script = zox::fakes::debug_script();
  if (const char* ms = std::getenv("ZOX_SCRIPT_STAGE_MS")) script.stage_ms = std::atoi(ms);
  script.cleanup_fails = env_set("ZOX_SCRIPT_CLEANUP_FAILS");
  script.logs_available = !env_set("ZOX_SCRIPT_NO_LOGS");
  script.overlong_label = env_set("ZOX_SCRIPT_OVERLONG_LABEL");
  if (const char* name = std::getenv("ZOX_SCRIPT_DISCOVER_ERROR"))
    script.discover_error = zox::error_from_name(name);

  zox::ModeEntries entries = zox::default_mode_entries();
  entries.run_debug = scripted_debug_run;
  // Scripted diagnostics hold nothing of the machine's to release.
  entries.release_leftovers = nullptr;
  zox::EntryOptions options;
  options.entries = &entries;
  return zox::installer_run(argc, argv, envp, options);
}
