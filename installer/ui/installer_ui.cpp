#include "installer/ui/installer_ui.h"

#include <cerrno>
#include <memory>
#include <poll.h>
#include <unistd.h>

#include "base/clock.h"
#include "installer/log/diagnostic_log.h"
#include "tui/input/key_decoder.h"
#include "tui/term/signal_pipe.h"
#include "installer/console/console_keyboard.h"
#include "tui/term/terminal.h"
#include "installer/ui/audio_control.h"
#include "installer/ui/chrome.h"
#include "installer/ui/key_input.h"
#include "installer/ui/keyboard_detection.h"
#include "installer/ui/layout_tree.h"
#include "installer/ui/screen_state.h"
#include "installer/ui/screen_traits.h"
#include "installer/ui/ui_model.h"
#include "installer/ui/ui_requests.h"
#include "tui/render/renderer.h"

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

struct RawKeyState {
  MediumRawState medium;
  uint16_t held = 0;
  bool key_held = false;
  bool ctrl_c_armed = false;
  bool left_ctrl = false;
  bool right_ctrl = false;
};

// Everything the loop owns, torn down in reverse order of creation.
struct Ui {
  Ui(BackendInterface backend, DebugSession& session) : model(backend, &session) {}

  UiModel model;
  AudioControl audio;
  SignalPipe signals;
  // Declared before the terminal, whose restore switches it back first.
  ConsoleKeyboardState keyboard;
  TerminalHandle terminal;
  std::unique_ptr<GraphemePool> graphemes;
  std::unique_ptr<LinkPool> links;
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

// The teardown every end after set-up runs, over the objects that exist.
void teardown(Ui& ui) {
  ui.tree = LayoutTree{};
  // The renderer zero-fills its frames (they may have shown a password
  // through Ctrl-P) and the pools their wiped clusters; the renderer goes
  // first, as its buffers hold references into the pools.
  ui.renderer.reset();
  ui.links.reset();
  ui.graphemes.reset();
  console_restore_terminal(ui.terminal);
  console_restore_signals(ui.signals);
  audio_stop_and_reset(ui.audio);
}

Result<ExitAction> finish(Ui& ui, ExitAction action) {
  teardown(ui);
  wipe_secret_fields(ui.model);
  return action;
}

Result<ExitAction> fail_exit(Ui& ui, Error cause, uint32_t width, uint32_t height) {
  teardown(ui);
  log_ui_failure(UiFailure{ui_operation_name(ui.operation), screen_name(ui.model.screen), width, height, cause});
  wipe_secret_fields(ui.model);
  return fail(cause);
}

Result<ExitAction> fail_exit(Ui& ui, Error cause) { return fail_exit(ui, cause, ui.width, ui.height); }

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

bool is_animated(const UiModel& model) {
  return screen_traits(model.screen).animated || model.connect_pending;
}

// A termination signal: ends the UI with its action, or, while a
// diagnostics task still runs, asks it to cancel and goes on.
ExitAction handle_termination_signal(Ui& ui) {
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

Result<ExitAction> setup_and_run(Ui& ui, const ProcessStart& start, BackendInterface backend);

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
  auto ui = std::make_unique<Ui>(backend, session);
  return setup_and_run(*ui, start, backend);
}

namespace {

Result<ExitAction> run_loop(Ui& ui);

Result<ExitAction> setup_and_run(Ui& ui, const ProcessStart& start, BackendInterface backend) {
  UiModel& model = ui.model;
  ui.operation = UiOperation::setup;

  BackendDescription description = backend.ops->describe(backend.context);
  ui.backend_label = description.name;

  audio_start_soundtrack(ui.audio);

  auto signals = install_signal_pipe();
  if (!signals) return fail_exit(ui, signals.error(), 0, 0);
  ui.signals = std::move(*signals);

  if (auto opened = open_raw_terminal(ui.terminal); !opened) return fail_exit(ui, opened.error(), 0, 0);
  restore_keyboard_with_terminal(ui.terminal, ui.keyboard);

  description = backend.ops->describe(backend.context);
  uint32_t console_mode = 0;
  bool console = (description.flags & kBackendFlagKeyboardDetection) != 0 &&
                 kLinuxConsoleKeyboard.get_mode(ui.terminal.fd, &console_mode) == 0;
  model.keyboard_source = choose_keyboard_source(description.flags, console);

  ui.graphemes = std::make_unique<GraphemePool>();
  ui.links = std::make_unique<LinkPool>();

  auto size = query_terminal_size(ui.terminal);
  if (!size) return fail_exit(ui, size.error(), 0, 0);
  ui.width = size->columns;
  ui.height = size->rows;

  auto renderer =
      renderer_create(ui.width, ui.height, *ui.graphemes, ui.links.get(), &start.env, fd_sink(ui.terminal.output));
  if (!renderer) return fail_exit(ui, renderer.error());
  ui.renderer = std::move(*renderer);

  std::string_view term_class = terminal_class(start, *ui.renderer);
  const TerminalCaps& caps = ui.renderer->caps;
  diagnostic_log(DiagnosticLevel::info,
                 {"ui=setup terminal=", term_class, " width=", LogNumber(ui.width), " height=", LogNumber(ui.height),
                  " rgb=", log_bool(caps.rgb), " ansi256=", log_bool(caps.ansi256), " color=",
                  caps.ansi256 && !caps.rgb ? "ansi256" : "rgb", " negotiation=disabled"});

  auto tree = layout_tree_create();
  if (!tree) return fail_exit(ui, tree.error());
  ui.tree = std::move(*tree);

  ui.previous_screen = model.screen;
  ui.screen_entry_ns = monotonic_ns();
  return run_loop(ui);
}

// Reads the terminal and hands every key on. An action ends the UI.
Result<ExitAction> read_terminal(Ui& ui) {
  ui.operation = UiOperation::read;
  uint8_t bytes[64];
  ssize_t n;
  do {
    n = ::read(ui.terminal.fd, bytes, sizeof bytes);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail_exit(ui, error_from_errno(errno));
  if (n == 0) return fail_exit(ui, Error::TerminalInputClosed);
  for (ssize_t i = 0; i < n; ++i) {
    if (ui.keyboard.active) {
      MediumRawKey key = decode_mediumraw_key(ui.raw.medium, bytes[i]);
      if (!key.valid) continue;
      ExitAction action = handle_scancode(ui, key.keycode, key.release);
      if (action != ExitAction::none) return finish(ui, action);
      // Once detection is over, the rest are scancodes for nobody.
      if (!is_detecting_keyboard(ui.model)) break;
      continue;
    }
    DecodedKey key = key_decoder_feed(ui.decoder, bytes[i]);
    if (!key.present) continue;
    ExitAction action = dispatch_input_event(ui.model, ui.audio, key);
    if (action != ExitAction::none) return finish(ui, action);
    ui.dirty = true;
  }
  return ExitAction::none;
}

Result<ExitAction> run_loop(Ui& ui) {
  UiModel& model = ui.model;
  BackendInterface backend = model.backend;
  for (;;) {
    // 1. A deferred exit waits for the diagnostics task and a clean clean-up.
    if (model.pending_exit_action != ExitAction::none) {
      DebugSession* session = model.debug_session;
      bool task_idle = session == nullptr || !session->running || session->done.load(std::memory_order_acquire);
      bool clean = session == nullptr || session->result.cleanup_clean == 1;
      if (task_idle && clean) return finish(ui, model.pending_exit_action);
    }

    // 2. Screen entry.
    if (model.screen != ui.previous_screen) {
      ui.previous_screen = model.screen;
      ui.screen_entry_ns = monotonic_ns();
      ui.force_render = true;
      ui.progress_log = ProgressLogMemory{};
      ui.ticks = 0;
    }

    // 3. Soundtrack.
    if (audio_service_stream(ui.audio)) {
      diagnostic_log(audio_level(ui.audio.state), {"audio=state_changed state=", audio_state_name(ui.audio.state)});
      ui.dirty = true;
    }

    // 4-5. Size.
    ui.operation = UiOperation::dimensions;
    auto size = query_terminal_size(ui.terminal);
    if (!size) return fail_exit(ui, size.error());
    if (size->columns != ui.width || size->rows != ui.height) {
      ui.operation = UiOperation::resize;
      if (auto resized = renderer_resize(*ui.renderer, size->columns, size->rows); !resized)
        return fail_exit(ui, resized.error(), size->columns, size->rows);
      diagnostic_log(DiagnosticLevel::info,
                     {"ui=resize width=", LogNumber(size->columns), " height=", LogNumber(size->rows)});
      ui.dirty = true;
      ui.width = size->columns;
      ui.height = size->rows;
    }

    // 6. Console scancode mode while physical detection runs.
    ui.operation = UiOperation::keyboard;
    {
      bool detecting = is_detecting_keyboard(model);
      uint8_t before = ui.keyboard.active;
      auto switched = set_console_keyboard_raw(ui.keyboard, ui.terminal.fd,
                                               detecting ? KeyboardSwitch::on : KeyboardSwitch::off);
      if (!switched) {
        if (!detecting) return fail_exit(ui, switched.error());
        auto back = set_console_keyboard_raw(ui.keyboard, ui.terminal.fd, KeyboardSwitch::off);
        if (!back) return fail_exit(ui, back.error());
        diagnostic_log(DiagnosticLevel::warn, {"keyboard=physical_unavailable cause=", error_name(switched.error())});
        model.keyboard_source = KeyboardSource::none;
        open_manual_keymap_list(model);
        ui.dirty = true;
      }
      if (ui.keyboard.active != before) {
        ui.decoder = KeyDecoder{};
        ui.raw = RawKeyState{};
      }
    }

    // 7. Draw and render only when something changed.
    if (ui.dirty) {
      ui.operation = UiOperation::draw;
      ChromeFrame frame{ui.width, ui.height, ui.ticks, ui.screen_entry_ns, ui.backend_label, ui.audio.state,
                        &ui.progress_log};
      if (ui.backend_label.empty()) frame.backend_label.reset();
      if (auto drawn = draw_chrome(*ui.renderer->next, model, ui.tree, frame, ui.renderer->cursor); !drawn)
        return fail_exit(ui, drawn.error());
      ui.operation = UiOperation::render;
      bool force = !(model.screen == Screen::progress && !ui.force_render);
      FrameResult result = render_frame(*ui.renderer, force);
      if (result != FrameResult::written) {
        diagnostic_log(DiagnosticLevel::error,
                       {"ui=render_failed status=", result == FrameResult::failed ? "failed" : "skipped"});
        return fail_exit(ui, Error::FrameNotRendered);
      }
      if (ui.terminal.output.failed) return fail_exit(ui, Error::TerminalWriteFailed);
      ui.force_render = false;
    }

    // 8. Wait.
    ui.operation = UiOperation::poll;
    int wake_fd = backend.ops->wake_fd ? backend.ops->wake_fd(backend.context) : -1;
    pollfd fds[3] = {{ui.terminal.fd, POLLIN, 0}, {ui.signals.read_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    int ready;
    do {
      ready = ::poll(fds, 3, 100);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return fail_exit(ui, errno == ENOMEM ? Error::SystemResources : Error::Unexpected);
    ui.dirty = false;

    // 10. Signals first.
    if ((!ui.signal_handled && signal_pending()) || (fds[1].revents & POLLIN)) {
      ExitAction action = handle_termination_signal(ui);
      if (action != ExitAction::none) return finish(ui, action);
    }

    // 11. Hang-ups.
    constexpr short kBroken = POLLERR | POLLHUP | POLLNVAL;
    if (fds[1].revents & kBroken) return fail_exit(ui, Error::SignalChannelFailed);
    if (wake_fd >= 0 && (fds[2].revents & kBroken)) return fail_exit(ui, Error::BackendWorkerStopped);
    if (fds[0].revents & kBroken) return fail_exit(ui, Error::TerminalDisconnected);

    // 12. Idle: a held-back ESC, one backend event, the animation tick.
    if (ready == 0) {
      DecodedKey held = key_decoder_pending(ui.decoder);
      if (held.present) {
        ExitAction action = dispatch_input_event(model, ui.audio, held);
        if (action != ExitAction::none) return finish(ui, action);
        ui.dirty = true;
      }
      bool took = poll_backend_events(model);
      if (is_animated(model)) {
        ++ui.ticks;
        ui.dirty = true;
      } else if (took) {
        ui.dirty = true;
      }
      continue;
    }

    // 13. Backend events, all of them.
    if (wake_fd >= 0 && (fds[2].revents & POLLIN)) {
      while (poll_backend_events(model)) ui.dirty = true;
    }

    // 14. Terminal input.
    if (fds[0].revents & POLLIN) {
      auto action = read_terminal(ui);
      if (!action) return action;
      if (*action != ExitAction::none) return action;
    }
  }
}

}  // namespace
}  // namespace zox
