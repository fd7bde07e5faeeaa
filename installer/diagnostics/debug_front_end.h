#pragma once
// The plain-terminal front end of the offline diagnostics (--debug): a line
// dialogue on the raw terminal that lists the installed systems, asks which
// one to read, confirms, asks for a passphrase when the system is encrypted,
// follows the export and shows its outcome.

#include <optional>
#include <string_view>

#include "base/result.h"
#include "installer/diagnostics/debug_session.h"
#include "tui/input/edit_buffer.h"
#include "tui/term/signal_pipe.h"
#include "tui/term/terminal.h"

namespace zox {

// Shows the running task's stage, one line per change, until the task has
// ended and was reaped. Escape, Ctrl-C, a signal, a hang-up or the end of
// input only ask the task to cancel; its clean-up still runs to the end.
[[nodiscard]] Result<void> show_debug_progress(DebugSession& session, const TerminalHandle& terminal,
                                               const SignalPipe& pipe);

enum class LineEcho : bool { visible, hidden };

// Reads one line typed on the raw terminal into `line` (echoed unless
// hidden). Canceled for Escape, Ctrl-C or a signal; TerminalDisconnected on a
// hang-up; TerminalInputClosed at the end of input; InputTooLong past 128
// bytes. The line is wiped on every failure.
[[nodiscard]] Result<void> read_terminal_line(const TerminalHandle& terminal, const SignalPipe& pipe,
                                              EditBuffer& line, LineEcho echo);

// The answer to "Select root number": an unsigned decimal number with an
// optional leading "+" or "-" ("-" only for 0) and "_" between digits; none
// for anything else.
std::optional<uint64_t> parse_selection_number(std::string_view text) noexcept;

// The whole --debug dialogue: installs the signal pipe, opens the terminal,
// talks, and restores the terminal and the signal handlers on every path.
// Success also covers the quiet endings (no selection, no confirmation).
[[nodiscard]] Result<void> run_debug_dialogue(DebugSession& session);

}  // namespace zox
