// deps: zox_installer_ui zox_demo zox_fakes_model
// Test-only: the real installer screens on this terminal over a scripted
// backend, for the states the demonstration engine never reaches:
//   loading FILE   discovery runs until FILE exists, then the keyboard
//                  layouts arrive
//   failure        an installation that fails, without a boot retry
//   retry          an installation that fails with a boot retry on offer
//   worker-fails   the backend worker cannot start
// Prints "action=<name>" or "error: <Name>" and exits 0 or 1.

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "base/runtime.h"
#include "installer/diagnostics/debug_session.h"
#include "installer/demo/demo_fixtures.h"
#include "installer/ui/installer_ui.h"
#include "tests/fakes/scripted_backend.h"
#include "installer/demo/debug_demo_tasks.h"

int main(int argc, char** argv, char** envp) {
  using namespace zox;
  std::string mode = argc >= 2 ? argv[1] : "";
  if (argc != (mode == "loading" ? 3 : 2)) {
    std::fprintf(stderr, "usage: zox-ui-scripted loading FILE|failure|retry|worker-fails\n");
    return 2;
  }
  if (!runtime_init()) return 1;
  fakes::ScriptedBackend backend;
  backend.snapshot = demo_snapshot();
  if (mode == "loading") {
    backend.discovered = backend.snapshot;
    backend.snapshot = InventorySnapshot{};
    std::string finished = argv[2];
    backend.discovery_finished = [finished] { return ::access(finished.c_str(), F_OK) == 0; };
  } else if (mode == "failure" || mode == "retry") {
    if (mode == "retry") {
      RetryStatus status{};
      status.retry_possible = 1;
      status.boot_files_ready = 1;
      backend.events.push_back(PolledEvent{BackendEvent::retry_status(status), 1, Error::None});
    }
    backend.events.push_back(PolledEvent{BackendEvent::failed(FailureReason::operation_failed), 1, Error::None});
  } else if (mode == "worker-fails") {
    backend.start_worker_error = Error::SystemResources;
  } else {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }
  auto env = EnvMap::parse(envp);
  if (!env) return 1;
  ProcessStart start{std::move(*env), {}};
  DebugSession session(SessionKind::demo);
  session.task_ops = &demo_debug_task_ops();
  auto action = run_installer_ui(start, fakes::scripted_backend_interface(backend), session);
  if (!action) {
    std::fprintf(stderr, "error: %s\n", std::string(error_name(action.error())).c_str());
    return 1;
  }
  std::printf("action=%s\n", std::string(exit_action_name(*action)).c_str());
  return 0;
}
