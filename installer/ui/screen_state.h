#pragma once
// The screens' state machine over the UiModel: set_screen (the only way the
// screen changes), the key gates, and what Enter and Esc do on every screen.
// It reaches the backend only through the BackendInterface and the
// diagnostics only through the DebugSession.

#include "installer/model/exit_action.h"
#include "installer/ui/key_input.h"
#include "installer/ui/ui_model.h"

namespace zox {

// Applies one key; answers the action that ends the screens, or none.
ExitAction handle_key(UiModel& model, const KeyEvent& key) noexcept;

// Changes the screen: hides secrets, logs "ui=screen_changed", empties the
// time-zone find text when leaving that screen, resets both cursors and
// prepares the keyboard and boot_default screens.
void set_screen(UiModel& model, Screen to) noexcept;

// Ctrl-C and termination signals: while a diagnostics task runs it is asked
// to cancel and the action waits in pending_exit_action (none is returned);
// otherwise the action, unless the last clean-up was not clean.
ExitAction cancel_debug_task(UiModel& model, ExitAction action) noexcept;

// Shared steps of several transitions.
void restart_debug_discovery(UiModel& model) noexcept;
void start_debug_collection(UiModel& model) noexcept;
void go_to_disk(UiModel& model) noexcept;
void go_to_timezone(UiModel& model) noexcept;
void open_manual_keymap_list(UiModel& model) noexcept;
void confirm_encryption_choice(UiModel& model) noexcept;

}  // namespace zox
