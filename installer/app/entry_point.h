#pragma once
// The installer program: runtime set-up, the one mode argument, the
// process-wide protections of the modes, the DebugSession every mode builds,
// the mode run and the teardown in reverse order.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/runtime.h"
#include "installer/app/media_run.h"
#include "installer/model/backend_interface.h"
#include "installer/diagnostics/debug_session.h"
#include "installer/model/exit_action.h"
#include "installer/process/process_start.h"
#include "installer/process/runtime_dir.h"

namespace zox {

// The runs the entry point hands each mode to. Each run has the contract of
// the part of the installer that provides it (the screens, the media run,
// the plain-terminal diagnostics); tests hand in runs of their own to see
// what each mode is given.
struct ModeEntries {
  // The installer screens over a backend (--demo: the demonstration engine,
  // whose action is ignored).
  RunScreens run_screens;
  // --media: the media run over the screens above; its action becomes the
  // exit status.
  Result<ExitAction> (*run_media)(const ProcessStart& start, DebugSession& session, RunScreens run_screens,
                                  const LeftoverRelease& leftovers);
  // --debug: the diagnostics dialogue on the plain terminal.
  Result<void> (*run_debug)(const ProcessStart& start, DebugSession& session);
  // Under the lock, before either run looks at a disk: what an earlier run
  // of this installer left in the lock's runtime directory (earlier_run.h).
  // Absent: nothing is released.
  ReleaseLeftovers release_leftovers = nullptr;
};

const ModeEntries& default_mode_entries();

struct EntryOptions {
  // Where the lock is taken, the leftovers are released and the read-only
  // flags are marked.
  std::string_view runtime_dir = kRuntimeDir;
  const ModeEntries* entries = nullptr;  // nullptr: default_mode_entries()
};

// The whole program; returns the process exit status.
int installer_main(int argc, char** argv, char** envp);
int installer_run(int argc, char** argv, char** envp, const EntryOptions& options);

// Writes "error: <Name>" (or "error: <text><Name>") to standard error, the
// word in bold red and the colon dimmed when standard error is a terminal.
void write_error_line(std::string_view text, Error error);

}  // namespace zox
