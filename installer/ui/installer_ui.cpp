#include "installer/ui/installer_ui.h"

#include <cerrno>
#include <expected>
#include <memory>
#include <optional>
#include <poll.h>
#include <unistd.h>

#include "base/clock.h"
#include "installer/console/console_keyboard.h"
#include "installer/log/diagnostic_log.h"
#include "installer/ui/audio_control.h"
#include "installer/ui/chrome.h"
#include "installer/ui/key_input.h"
#include "installer/ui/keyboard_detection.h"
#include "installer/ui/layout_tree.h"
#include "installer/ui/screen_state.h"
#include "installer/ui/screen_traits.h"
#include "installer/ui/ui_model.h"
#include "installer/ui/ui_requests.h"
#include "tui/input/key_decoder.h"
#include "tui/render/renderer.h"
#include "tui/term/signal_pipe.h"
#include "tui/term/terminal.h"

namespace zox {
namespace {

// Linux keycodes the scancode rules look at.
constexpr uint16_t kKeyEscape = 1;
constexpr uint16_t kKeyLeftCtrl = 29;
constexpr uint16_t kKeyLeftShift = 42;
constexpr uint16_t kKeyC = 46;
constexpr uint16_t kKeyRightShift = 54;
constexpr uint16_t kKeyLeftAlt = 56;
constexpr uint16_t kKeyF2 = 60;
constexpr uint16_t kKeyRightCtrl = 97;
constexpr uint16_t kKeyRightAlt = 100;

constexpr int kPollTimeoutMs = 100;

struct RawKeyState {
  MediumRawState medium;
  uint16_t held = 0;
  bool key_held = false;
  bool ctrl_c_armed = false;
  bool left_ctrl = false;
  bool right_ctrl = false;
};

// How a step of the run ends: ExitAction::none to go on, another action to
// end the screens in order, or the failure that ends them.
using Outcome = std::expected<ExitAction, UiFailure>;

bool ends(const Outcome& outcome) { return !outcome || *outcome != ExitAction::none; }

// The soundtrack for the whole run; stopped and reset when it goes.
struct Soundtrack {
  Soundtrack() = default;
  ~Soundtrack() { audio_stop_and_reset(audio); }
  Soundtrack(const Soundtrack&) = delete;
  Soundtrack& operator=(const Soundtrack&) = delete;

  AudioControl audio;
};

// Everything the screens own for a run. The owners are declared in the
// order set-up makes them, so they go in the teardown's order: the layout
// tree, the renderer (which zero-fills its frames: they may have shown a
// password through Ctrl-P), the pools, the terminal (keyboard mode, reset
// sequence, saved modes), the signal handlers, the soundtrack.
struct Ui {
  explicit Ui(UiModel& ui_model) : model(ui_model) {}

  UiModel& model;
  Soundtrack soundtrack;
  SignalPipe signals;
  // Declared before the terminal, whose restore switches it back first.
  ConsoleKeyboardState keyboard;
  TerminalHandle terminal;
  GraphemePool graphemes;
  LinkPool links;
  RendererPtr renderer;
  LayoutTree tree;

  UiOperation operation = UiOperation::setup;
  uint32_t width = 0;
  uint32_t height = 0;
  bool dirty = true;
  bool force_render = true;
  bool signal_handled = false;
  Screen previous_screen = Screen::welcome;
  uint64_t screen_entry_ns = 0;
  uint64_t ticks = 0;
  ProgressLogMemory progress_log;
  KeyDecoder decoder;
  RawKeyState raw;
  std::string_view backend_label;
};

std::unexpected<UiFailure> failure(const Ui& ui, Error cause, uint32_t width, uint32_t height) {
  return std::unexpected(UiFailure{ui_operation_name(ui.operation), screen_name(ui.model.screen), width, height, cause});
}

std::unexpected<UiFailure> failure(const Ui& ui, Error cause) { return failure(ui, cause, ui.width, ui.height); }

DiagnosticLevel audio_level(AudioState state) {
  return state == AudioState::unavailable ? DiagnosticLevel::warn : DiagnosticLevel::info;
}

std::string_view terminal_class(const ProcessStart& start, Renderer& renderer) {
  auto term = start.env.get("TERM");
  if (!term) return "unset";
  if (*term == "linux") {
    // The Linux console shows the colours the screens use; no variable says so.
    renderer.caps.rgb = true;
    renderer.caps.ansi256 = true;
    return "linux";
  }
  if (term->starts_with("xterm")) return "xterm";
  return "other";
}

std::string_view signal_word(uint8_t number) {
  switch (number) {
    case SIGHUP: return "HUP";
    case SIGINT: return "INT";
    case SIGTERM: return "TERM";
    default: return "unknown";
  }
}

// ---- set-up ----

// Physical keyboard detection needs a backend that offers it and a terminal
// that answers the console keyboard-mode request (a Linux virtual console).
void choose_key_source(Ui& ui, BackendInterface backend) {
  BackendDescription description = backend.ops->describe(backend.context);
  uint32_t console_mode = 0;
  bool console = (description.flags & kBackendFlagKeyboardDetection) != 0 &&
                 kLinuxConsoleKeyboard.get_mode(ui.terminal.fd, &console_mode) == 0;
  ui.model.keyboard_source = choose_keyboard_source(description.flags, console);
}

Outcome create_renderer(Ui& ui, const ProcessStart& start) {
  auto renderer = renderer_create(ui.width, ui.height, ui.graphemes, &ui.links, &start.env, fd_sink(ui.terminal.output));
  if (!renderer) return failure(ui, renderer.error());
  ui.renderer = std::move(*renderer);
  return ExitAction::none;
}

void log_setup(Ui& ui, const ProcessStart& start) {
  std::string_view term_class = terminal_class(start, *ui.renderer);
  const TerminalCaps& caps = ui.renderer->caps;
  diagnostic_log(DiagnosticLevel::info,
                 {"ui=setup terminal=", term_class, " width=", LogNumber(ui.width), " height=", LogNumber(ui.height),
                  " rgb=", log_bool(caps.rgb), " ansi256=", log_bool(caps.ansi256), " color=",
                  caps.ansi256 && !caps.rgb ? "ansi256" : "rgb", " negotiation=disabled"});
}

// Makes every owner in turn; a failure leaves the ones made so far to their
// destructors.
Outcome set_up(Ui& ui, const ProcessStart& start, BackendInterface backend) {
  ui.operation = UiOperation::setup;
  ui.backend_label = backend.ops->describe(backend.context).name;
  audio_start_soundtrack(ui.soundtrack.audio);

  auto signals = install_signal_pipe();
  if (!signals) return failure(ui, signals.error(), 0, 0);
  ui.signals = std::move(*signals);

  if (auto opened = open_raw_terminal(ui.terminal); !opened) return failure(ui, opened.error(), 0, 0);
  restore_keyboard_with_terminal(ui.terminal, ui.keyboard);
  choose_key_source(ui, backend);

  auto size = query_terminal_size(ui.terminal);
  if (!size) return failure(ui, size.error(), 0, 0);
  ui.width = size->columns;
  ui.height = size->rows;

  if (Outcome made = create_renderer(ui, start); ends(made)) return made;
  log_setup(ui, start);

  auto tree = layout_tree_create();
  if (!tree) return failure(ui, tree.error());
  ui.tree = std::move(*tree);

  ui.previous_screen = ui.model.screen;
  ui.screen_entry_ns = monotonic_ns();
  return ExitAction::none;
}

// ---- the frame loop's steps ----

// The action a signal or Ctrl-C left waiting while a diagnostics task ran,
// once the task is done and cleaned up cleanly.
std::optional<ExitAction> deferred_exit_due(const Ui& ui) {
  const UiModel& model = ui.model;
  if (model.pending_exit_action == ExitAction::none) return std::nullopt;
  const DebugSession* session = model.debug_session;
  bool task_idle = session == nullptr || !session->running || session->done.load(std::memory_order_acquire);
  bool clean = session == nullptr || session->result.cleanup_clean == 1;
  if (!task_idle || !clean) return std::nullopt;
  return model.pending_exit_action;
}

// A new screen is rendered whole and starts its animation and progress
// lines afresh.
void note_screen_entry(Ui& ui) {
  if (ui.model.screen == ui.previous_screen) return;
  ui.previous_screen = ui.model.screen;
  ui.screen_entry_ns = monotonic_ns();
  ui.force_render = true;
  ui.progress_log = ProgressLogMemory{};
  ui.ticks = 0;
}

void service_soundtrack(Ui& ui) {
  AudioControl& audio = ui.soundtrack.audio;
  if (!audio_service_stream(audio)) return;
  diagnostic_log(audio_level(audio.state), {"audio=state_changed state=", audio_state_name(audio.state)});
  ui.dirty = true;
}

Outcome follow_terminal_size(Ui& ui) {
  ui.operation = UiOperation::dimensions;
  auto size = query_terminal_size(ui.terminal);
  if (!size) return failure(ui, size.error());
  if (size->columns == ui.width && size->rows == ui.height) return ExitAction::none;
  ui.operation = UiOperation::resize;
  if (auto resized = renderer_resize(*ui.renderer, size->columns, size->rows); !resized)
    return failure(ui, resized.error(), size->columns, size->rows);
  diagnostic_log(DiagnosticLevel::info,
                 {"ui=resize width=", LogNumber(size->columns), " height=", LogNumber(size->rows)});
  ui.dirty = true;
  ui.width = size->columns;
  ui.height = size->rows;
  return ExitAction::none;
}

// Console scancode mode exactly while physical detection runs. When it
// cannot be had, the keyboard screen falls back to its manual list.
Outcome switch_console_keyboard(Ui& ui) {
  ui.operation = UiOperation::keyboard;
  bool detecting = is_detecting_keyboard(ui.model);
  uint8_t before = ui.keyboard.active;
  auto switched = set_console_keyboard_raw(ui.keyboard, ui.terminal.fd,
                                           detecting ? KeyboardSwitch::on : KeyboardSwitch::off);
  if (!switched) {
    if (!detecting) return failure(ui, switched.error());
    auto back = set_console_keyboard_raw(ui.keyboard, ui.terminal.fd, KeyboardSwitch::off);
    if (!back) return failure(ui, back.error());
    diagnostic_log(DiagnosticLevel::warn, {"keyboard=physical_unavailable cause=", error_name(switched.error())});
    ui.model.keyboard_source = KeyboardSource::none;
    open_manual_keymap_list(ui.model);
    ui.dirty = true;
  }
  // Bytes of one mode mean nothing to the other mode's decoder.
  if (ui.keyboard.active != before) {
    ui.decoder = KeyDecoder{};
    ui.raw = RawKeyState{};
  }
  return ExitAction::none;
}

Outcome draw_frame(Ui& ui) {
  ui.operation = UiOperation::draw;
  ChromeFrame frame{ui.width, ui.height, ui.ticks, ui.screen_entry_ns, ui.backend_label, ui.soundtrack.audio.state,
                    &ui.progress_log};
  if (ui.backend_label.empty()) frame.backend_label.reset();
  if (auto drawn = draw_chrome(*ui.renderer->next, ui.model, ui.tree, frame, ui.renderer->cursor); !drawn)
    return failure(ui, drawn.error());
  return ExitAction::none;
}

// Every frame is written whole except on the progress screen, which after
// its first frame writes only the cells that changed.
Outcome render_frame_to_terminal(Ui& ui) {
  ui.operation = UiOperation::render;
  bool force = ui.model.screen != Screen::progress || ui.force_render;
  FrameResult result = render_frame(*ui.renderer, force);
  if (result != FrameResult::written) {
    diagnostic_log(DiagnosticLevel::error,
                   {"ui=render_failed status=", result == FrameResult::failed ? "failed" : "skipped"});
    return failure(ui, Error::FrameNotRendered);
  }
  if (ui.terminal.output.failed) return failure(ui, terminal_write_error(ui.terminal.fd));
  ui.force_render = false;
  return ExitAction::none;
}

// What one poll saw.
struct Readiness {
  int ready = 0;  // 0 on a timeout
  int wake_fd = -1;
  short terminal = 0;
  short signals = 0;
  short wake = 0;
};

std::expected<Readiness, UiFailure> wait_for_input(Ui& ui) {
  ui.operation = UiOperation::poll;
  BackendInterface backend = ui.model.backend;
  Readiness seen;
  seen.wake_fd = backend.ops->wake_fd ? backend.ops->wake_fd(backend.context) : -1;
  pollfd fds[3] = {{ui.terminal.fd, POLLIN, 0}, {ui.signals.read_fd, POLLIN, 0}, {seen.wake_fd, POLLIN, 0}};
  do {
    seen.ready = ::poll(fds, 3, kPollTimeoutMs);
  } while (seen.ready < 0 && errno == EINTR);
  if (seen.ready < 0) return failure(ui, errno == ENOMEM ? Error::SystemResources : Error::Unexpected);
  seen.terminal = fds[0].revents;
  seen.signals = fds[1].revents;
  seen.wake = fds[2].revents;
  return seen;
}

// A termination signal: ends the UI with its action, or, while a
// diagnostics task still runs, asks it to cancel and goes on. After that
// only a new byte in the pipe brings the loop back here.
ExitAction handle_termination_signal(Ui& ui, const Readiness& seen) {
  if (!((!ui.signal_handled && signal_pending()) || (seen.signals & POLLIN))) return ExitAction::none;
  drain_signal_pipe(ui.signals);
  ExitAction action = interrupt_received() ? ExitAction::enter_live_system : ExitAction::service_stopped;
  diagnostic_log(DiagnosticLevel::info, {"lifecycle=termination_signal signal=", signal_word(last_signal()),
                                         " action=", exit_action_name(action)});
  ExitAction result = cancel_debug_task(ui.model, action);
  if (result == ExitAction::none) {
    ui.dirty = true;
    ui.signal_handled = true;
  }
  return result;
}

Outcome check_hang_ups(const Ui& ui, const Readiness& seen) {
  constexpr short kBroken = POLLERR | POLLHUP | POLLNVAL;
  if (seen.signals & kBroken) return failure(ui, Error::SignalChannelFailed);
  if (seen.wake_fd >= 0 && (seen.wake & kBroken)) return failure(ui, Error::BackendWorkerStopped);
  if (seen.terminal & kBroken) return failure(ui, Error::TerminalDisconnected);
  return ExitAction::none;
}

// An idle timeout: a held-back lone ESC, one backend event (the only way
// events arrive from a backend without a wake descriptor), the animation
// tick.
ExitAction handle_idle_timeout(Ui& ui) {
  DecodedKey held = key_decoder_pending(ui.decoder);
  if (held.present) {
    ExitAction action = dispatch_input_event(ui.model, ui.soundtrack.audio, held);
    if (action != ExitAction::none) return action;
    ui.dirty = true;
  }
  bool took = poll_backend_events(ui.model);
  if (screen_traits(ui.model.screen).animated || ui.model.connect_pending) {
    ++ui.ticks;
    ui.dirty = true;
  } else if (took) {
    ui.dirty = true;
  }
  return ExitAction::none;
}

// A burst of progress events is applied whole before the next frame.
void drain_backend_events(Ui& ui, const Readiness& seen) {
  if (seen.wake_fd < 0 || !(seen.wake & POLLIN)) return;
  while (poll_backend_events(ui.model)) ui.dirty = true;
}

// Console scancode mode: keys act on release, one at a time.
ExitAction handle_scancode(Ui& ui, uint16_t keycode, bool released) {
  RawKeyState& raw = ui.raw;
  switch (keycode) {
    case kKeyLeftShift:
    case kKeyRightShift:
    case kKeyLeftAlt:
    case kKeyRightAlt:
      return ExitAction::none;
    case kKeyLeftCtrl:
      raw.left_ctrl = !released;
      return ExitAction::none;
    case kKeyRightCtrl:
      raw.right_ctrl = !released;
      return ExitAction::none;
    default:
      break;
  }
  if (!released) {
    if (raw.key_held) return ExitAction::none;
    raw.key_held = true;
    raw.held = keycode;
    raw.ctrl_c_armed = keycode == kKeyC && (raw.left_ctrl || raw.right_ctrl);
    return ExitAction::none;
  }
  if (!raw.key_held || raw.held != keycode) return ExitAction::none;
  raw.key_held = false;
  KeyEvent event;
  if (keycode == kKeyEscape)
    event = KeyEvent::of(KeyKind::escape);
  else if (keycode == kKeyF2)
    event = KeyEvent::of(KeyKind::f2);
  else if (raw.ctrl_c_armed)
    event = KeyEvent::of(KeyKind::interrupt);
  else
    event = KeyEvent::console_keycode(keycode);
  raw.ctrl_c_armed = false;
  ui.dirty = true;
  return handle_key(ui.model, event);
}

// Reads the terminal and hands every key on.
Outcome read_terminal(Ui& ui) {
  ui.operation = UiOperation::read;
  uint8_t bytes[64];
  ssize_t n;
  do {
    n = ::read(ui.terminal.fd, bytes, sizeof bytes);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return failure(ui, error_from_errno(errno));
  if (n == 0) return failure(ui, Error::TerminalInputClosed);
  for (ssize_t i = 0; i < n; ++i) {
    if (ui.keyboard.active) {
      MediumRawKey key = decode_mediumraw_key(ui.raw.medium, bytes[i]);
      if (!key.valid) continue;
      ExitAction action = handle_scancode(ui, key.keycode, key.release);
      if (action != ExitAction::none) return action;
      // Once detection is over, the rest are scancodes for nobody.
      if (!is_detecting_keyboard(ui.model)) break;
      continue;
    }
    DecodedKey key = key_decoder_feed(ui.decoder, bytes[i]);
    if (!key.present) continue;
    ExitAction action = dispatch_input_event(ui.model, ui.soundtrack.audio, key);
    if (action != ExitAction::none) return action;
    ui.dirty = true;
  }
  return ExitAction::none;
}

// Handles what one poll saw: signals first, then hang-ups, then either the
// idle timeout or backend events and terminal input.
Outcome handle_readiness(Ui& ui, const Readiness& seen) {
  if (ExitAction action = handle_termination_signal(ui, seen); action != ExitAction::none) return action;
  if (Outcome broken = check_hang_ups(ui, seen); ends(broken)) return broken;
  if (seen.ready == 0) return handle_idle_timeout(ui);
  drain_backend_events(ui, seen);
  if (seen.terminal & POLLIN) return read_terminal(ui);
  return ExitAction::none;
}

// A terminal that hangs up sends SIGHUP to the session it leads, but only
// after its reads, writes and poll already fail: a step can meet the gone
// terminal before the signal is in. When this process leads the session the
// signal is on its way, so a disconnect waits for it briefly, and the run
// then ends as the signal asks, as it would had the poll seen it first.
constexpr int kHangUpSignalGraceMs = 1000;

Outcome signal_before_failure(Ui& ui, Outcome outcome) {
  if (outcome || ui.signal_handled) return outcome;
  bool leads_session = ::getsid(0) == ::getpid();
  if (!signal_pending() &&
      !(outcome.error().cause == Error::TerminalDisconnected && leads_session &&
        wait_for_signal(ui.signals, kHangUpSignalGraceMs))) {
    return outcome;
  }
  ExitAction action = handle_termination_signal(ui, Readiness{});
  if (action != ExitAction::none) return action;
  return outcome;
}

// One frame after another: draw only when something changed, wait at most
// one poll timeout, then handle what arrived.
Outcome run_frames(Ui& ui) {
  for (;;) {
    if (std::optional<ExitAction> due = deferred_exit_due(ui)) return *due;
    note_screen_entry(ui);
    service_soundtrack(ui);
    if (Outcome sized = follow_terminal_size(ui); ends(sized)) return signal_before_failure(ui, sized);
    if (Outcome switched = switch_console_keyboard(ui); ends(switched)) return signal_before_failure(ui, switched);
    if (ui.dirty) {
      if (Outcome drawn = draw_frame(ui); ends(drawn)) return signal_before_failure(ui, drawn);
      if (Outcome rendered = render_frame_to_terminal(ui); ends(rendered)) return signal_before_failure(ui, rendered);
    }
    auto seen = wait_for_input(ui);
    if (!seen) return std::unexpected(seen.error());
    ui.dirty = false;
    if (Outcome handled = handle_readiness(ui, *seen); ends(handled)) return signal_before_failure(ui, handled);
  }
}

// Set-up and the frame loop; every owner is gone when this returns, so the
// terminal is restored before anything is logged about the end.
Outcome run_screens(UiModel& model, const ProcessStart& start, BackendInterface backend) {
  auto ui = std::make_unique<Ui>(model);
  if (Outcome ready = set_up(*ui, start, backend); ends(ready)) return ready;
  return run_frames(*ui);
}

}  // namespace

std::string_view ui_operation_name(UiOperation operation) noexcept {
  switch (operation) {
    case UiOperation::setup: return "setup";
    case UiOperation::dimensions: return "dimensions";
    case UiOperation::resize: return "resize";
    case UiOperation::keyboard: return "keyboard";
    case UiOperation::draw: return "draw";
    case UiOperation::render: return "render";
    case UiOperation::poll: return "poll";
    case UiOperation::read: return "read";
  }
  return "unknown";
}

void log_ui_failure(const UiFailure& failure) noexcept {
  diagnostic_log(DiagnosticLevel::error,
                 {"ui=failed operation=", failure.operation, " screen=", failure.screen, " width=",
                  LogNumber(failure.width), " height=", LogNumber(failure.height), " cause=",
                  error_name(failure.cause)});
}

Result<ExitAction> run_installer_ui(const ProcessStart& start, BackendInterface backend, DebugSession& session) {
  UiModel model(backend, &session);
  Outcome ended = run_screens(model, start, backend);
  if (!ended) log_ui_failure(ended.error());
  wipe_secret_fields(model);
  if (!ended) return fail(ended.error().cause);
  return *ended;
}

}  // namespace zox
