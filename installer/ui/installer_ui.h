#pragma once
// The installer's full-screen interface: set-up, the frame loop and the
// teardown, on the main thread, from the moment a mode hands it a backend
// until the user, a signal or a failure ends it.

#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "installer/model/backend_interface.h"
#include "installer/diagnostics/debug_session.h"
#include "installer/model/exit_action.h"
#include "installer/process/process_start.h"

namespace zox {

// The step the loop is in, as failure lines name it.
enum class UiOperation : uint8_t {
  setup = 0,
  dimensions = 1,
  resize = 2,
  keyboard = 3,
  draw = 4,
  render = 5,
  poll = 6,
  read = 7,
};

std::string_view ui_operation_name(UiOperation operation) noexcept;

struct UiFailure {
  std::string_view operation;
  std::string_view screen;
  uint32_t width = 0;
  uint32_t height = 0;
  Error cause = Error::None;
};

// The ERROR line "ui=failed operation=... screen=... width=... height=...
// cause=..."; nothing without a log queue.
void log_ui_failure(const UiFailure& failure) noexcept;

// Runs the screens until they end: an action in order, or the error that
// ended them (its failure line already logged). Secrets in the screens'
// fields are zero on every return.
[[nodiscard]] Result<ExitAction> run_installer_ui(const ProcessStart& start, BackendInterface backend,
                                                  DebugSession& session);

}  // namespace zox
