/*
 * Runs the notification centre's terminal UI. One Centre holds the terminal, renderer, bus client,
 * list view and input state, and run_loop drives it. Each pass connects and processes the bus,
 * clears rows on invalidation, re-lists when refresh is due, follows resizes, and draws only when
 * redraw is set. It then matches overlay visibility to whether rows exist, polls for up to
 * kPollSliceMs and handles input. Quit signals only set a flag, and notify_ui_main tears
 * everything down in order and hides the overlay on every exit.
 */
#include "notifications/centre/centre_loop.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <optional>
#include <span>
#include <string>

#include "base/clock.h"
#include "base/runtime.h"
#include "notifications/centre/centre_bus.h"
#include "notifications/centre/centre_input.h"
#include "notifications/centre/centre_log.h"
#include "notifications/centre/centre_overlay.h"
#include "notifications/centre/centre_terminal.h"
#include "notifications/centre/notification_list_view.h"
#include "notifications/protocol/notify_protocol.h"
#include "tui/render/renderer.h"

extern char** environ;

namespace zox {
namespace {

constexpr int kPollSliceMs = 100;
constexpr uint64_t kOverlayRetryMs = 1000;
constexpr size_t kReadChunk = 1024;

std::atomic<int> g_quit{0};

// The handler only writes the atomic flag; the loop reads it at the top of each pass and after
// poll.
void on_quit_signal(int) { g_quit.exchange(1); }

bool quit_requested() { return g_quit.load() != 0; }

struct SavedSignals {
  struct sigaction hup{}, interrupt{}, term{};
};

// sa_flags is 0, so there is no SA_RESTART. A signal interrupts poll with EINTR, and the retry
// loop in wait_and_read then sees the flag. The previous actions are saved for
// set_notify_signal_handlers.
void install_quit_handlers(SavedSignals& saved) {
  struct sigaction action{};
  action.sa_handler = on_quit_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  sigaction(SIGHUP, &action, &saved.hup);
  sigaction(SIGINT, &action, &saved.interrupt);
  sigaction(SIGTERM, &action, &saved.term);
}

// Puts back the actions that install_quit_handlers saved.
void set_notify_signal_handlers(const SavedSignals& saved) {
  sigaction(SIGHUP, &saved.hup, nullptr);
  sigaction(SIGINT, &saved.interrupt, nullptr);
  sigaction(SIGTERM, &saved.term, nullptr);
}

const char* bool_word(bool value) { return value ? "true" : "false"; }

// known stays false until an overlay change succeeds, so the first follow_overlay call sends a
// wish; retry_at spaces out attempts after a failure.
struct OverlayState {
  bool known = false;
  bool visible = false;
  uint64_t retry_at = 0;
};

// The pools are declared before renderer, so they are destroyed after it.
struct Centre {
  TerminalHandle terminal;
  GraphemePool graphemes;
  LinkPool links;
  RendererPtr renderer;
  TerminalSize size;
  NotifyBusClient client;
  NotificationListView view;
  OverlayState overlay;
  CentreInput input;
  uint32_t scroll = 0;
  bool redraw = true;
};

// The highest valid scroll: 3 rows give 2, and an empty list gives 0, so scroll clamps to 0.
uint32_t last_row_index(const NotifyBusClient& client) {
  return client.rows.empty() ? 0 : static_cast<uint32_t>(client.rows.size() - 1);
}

// Clears invalidated and sets refresh, so the next pass re-lists as soon as a bus is there.
void invalidate_rows(Centre& centre) {
  centre_log(kCentreInfo, {"snapshot result=invalidated"});
  free_snapshot_rows(centre.client);
  reset_list_view(centre.view);
  centre.scroll = 0;
  centre.client.invalidated = false;
  centre.client.refresh = true;
  centre.redraw = true;
}

void refresh_rows(Centre& centre, uint64_t now) {
  NotifyBusClient& client = centre.client;
  // The press is dropped because rows may move or vanish in the new list.
  centre.view.pressed = RowHit{};
  client.refresh = false;
  auto listed = take_snapshot(client);
  // On failure the rows are cleared, since read_snapshot may have left a partial list. refresh
  // stays set and the next List waits kListRetryMs.
  if (!listed) {
    centre_log(kCentreWarning, {"snapshot result=failed error=", error_name(listed.error())});
    free_snapshot_rows(client);
    reset_list_view(centre.view);
    client.refresh = true;
    client.retry_at = now + kListRetryMs;
  }
  // Scroll is clamped either way: scroll 4 with 2 rows left becomes 1.
  centre.scroll = std::min(centre.scroll, last_row_index(client));
  centre.redraw = true;
}

Result<void> draw_frame(Centre& centre) {
  Renderer& renderer = *centre.renderer;
  TRY(draw_notification_list(*renderer.next, centre.graphemes, centre.links,
                             std::span<const SnapshotRow>(centre.client.rows), centre.scroll,
                             centre.view));
  renderer.cursor.column = 1;
  renderer.cursor.row = 1;
  renderer.cursor.visible = false;
  // Every frame is written whole: the centre draws only after a change, and
  // a full frame heals whatever else reached the terminal meanwhile.
  if (render_frame(renderer, /* force= */ true) != FrameResult::written ||
      centre.terminal.output.failed) {
    return fail(Error::RenderFailed);
  }
  return {};
}

void follow_overlay(Centre& centre, uint64_t now) {
  OverlayState& overlay = centre.overlay;
  const bool wanted = !centre.client.rows.empty();
  // Nothing happens while a failed attempt's back-off runs, or once the overlay is known to match
  // whether any rows exist.
  if (now < overlay.retry_at) return;
  if (overlay.known && overlay.visible == wanted) return;
  auto applied = set_overlay_visible(wanted ? OverlayWish::show : OverlayWish::hide);
  if (applied) {
    centre_log(kCentreInfo, {"visibility visible=", bool_word(wanted), " result=applied"});
    overlay.known = true;
    overlay.visible = wanted;
  } else {
    centre_log(kCentreWarning, {"visibility visible=", bool_word(wanted),
                                " result=failed error=", error_name(applied.error())});
    overlay.retry_at = now + kOverlayRetryMs;
  }
}

void click(Centre& centre, RowHit hit) {
  // Cleared first, so only a failed jump leaves a message; a failed dismiss is only logged. redraw
  // is set either way, to show or clear the message.
  centre.view.status_message = {};
  const std::string id = std::to_string(hit.id);
  const bool jump = hit.action == RowAction::jump;
  centre_log(kCentreInfo, {"click notification=", id, " action=", jump ? "jump" : "dismiss"});
  if (jump) {
    auto jumped = jump_to_notification(centre.client, hit.id);
    if (!jumped) {
      centre.view.status_message = jump_failure_message(jumped.error());
      centre_log(kCentreWarning, {"jump notification=", id, " result=failed error=",
                                  error_name(jumped.error())});
    }
  } else {
    auto dismissed = dismiss_notification(centre.client, hit.id);
    if (!dismissed) {
      centre_log(kCentreWarning, {"dismiss notification=", id, " result=failed error=",
                                  error_name(dismissed.error())});
    }
  }
  centre.redraw = true;
}

void mouse_report(Centre& centre, const InputEvent& event) {
  // Buttons 64 and 65 are the wheel up and down in SGR reports; they scroll like k and j and
  // cancel any press.
  if (event.press && (event.button == 64 || event.button == 65)) {
    if (event.button == 64) {
      centre.scroll = centre.scroll == 0 ? 0 : centre.scroll - 1;
    } else {
      centre.scroll = std::min(centre.scroll + 1, last_row_index(centre.client));
    }
    centre.view.pressed = RowHit{};
    centre.redraw = true;
    return;
  }
  // Only button 0 clicks. Reports are 1-based, so a report at 79,1 tests cell 78,0.
  if (event.button != 0) return;
  const RowHit hit = hit_test_rows(centre.view, event.column - 1, event.row - 1);
  if (event.press) {
    centre.view.pressed = hit;
    return;
  }
  // A click needs its press and release on the same hit. A release elsewhere, or with no recorded
  // press, only cancels.
  if (!centre.view.pressed.valid) return;
  const RowHit pressed = centre.view.pressed;
  centre.view.pressed = RowHit{};
  if (hit.valid && hit == pressed) click(centre, hit);
}

enum class InputOutcome { go_on, quit };

// Returns at the first quit, so later bytes in the chunk are not decoded.
InputOutcome act_on_input(Centre& centre, std::span<const uint8_t> bytes) {
  for (uint8_t byte : bytes) {
    auto event = decode_input_byte(centre.input, byte);
    if (!event) continue;
    switch (event->kind) {
      case InputKind::quit:
        return InputOutcome::quit;
      case InputKind::scroll_up:
        centre.scroll = centre.scroll == 0 ? 0 : centre.scroll - 1;
        centre.view.pressed = RowHit{};
        centre.redraw = true;
        break;
      case InputKind::scroll_down:
        centre.scroll = std::min(centre.scroll + 1, last_row_index(centre.client));
        centre.view.pressed = RowHit{};
        centre.redraw = true;
        break;
      case InputKind::mouse:
        mouse_report(centre, *event);
        break;
    }
  }
  return InputOutcome::go_on;
}

Result<void> start_centre(Centre& centre) {
  TRY(open_notify_terminal(centre.terminal));
  centre.size = TRY(notify_ui_terminal_size(centre.terminal));
  auto env = EnvMap::parse(environ);
  // The renderer gets the environment map when it parses, else null.
  centre.renderer = TRY(renderer_create(centre.size.columns, centre.size.rows, centre.graphemes,
                                        &centre.links, env ? &*env : nullptr,
                                        fd_sink(centre.terminal.output)));
  return {};
}

// Waits for the terminal or the bus; true when the terminal has input.
Result<InputOutcome> wait_and_read(Centre& centre, uint64_t now) {
  // With no bus the second slot stays -1, which poll ignores. Otherwise poll waits on the events
  // sd-bus asks for, and a negative sd_bus_get_events result becomes no events.
  pollfd fds[2] = {{centre.terminal.fd, POLLIN, 0}, {-1, 0, 0}};
  if (centre.client.bus != nullptr) {
    fds[1].fd = sd_bus_get_fd(centre.client.bus);
    const int events = sd_bus_get_events(centre.client.bus);
    fds[1].events = static_cast<short>(events > 0 ? events : 0);
  }
  int ready;
  do {
    ready = ::poll(fds, 2, kPollSliceMs);
  } while (ready < 0 && errno == EINTR && !quit_requested());
  if (quit_requested()) return InputOutcome::quit;
  if (ready < 0) return fail(error_from_errno(errno));
  // An error or hangup on the terminal quits rather than spinning.
  if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return InputOutcome::quit;
  // The frame for this pass has already been drawn, so redraw starts false again and input
  // handling sets it when needed.
  centre.redraw = false;
  if (!(fds[0].revents & POLLIN)) {
    // A half-received sequence is dropped once more than kLoneEscapeDropMs has passed since the
    // last read; the clock is read again because poll may have waited.
    if (monotonic_ms() - centre.input.last_read_ms > kLoneEscapeDropMs) {
      drop_pending_escape(centre.input);
    }
    return InputOutcome::go_on;
  }
  uint8_t bytes[kReadChunk];
  ssize_t got;
  do {
    got = ::read(centre.terminal.fd, bytes, sizeof bytes);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return fail(error_from_errno(errno));
  // End of file on the terminal quits.
  if (got == 0) return InputOutcome::quit;
  centre.input.last_read_ms = monotonic_ms();
  return act_on_input(centre, std::span<const uint8_t>(bytes, static_cast<size_t>(got)));
}

Result<void> run_loop(Centre& centre) {
  for (;;) {
    if (quit_requested()) return {};
    const uint64_t now = monotonic_ms();
    NotifyBusClient& client = centre.client;
    connect_notify_bus(client, now);
    // Connect and process run before the invalidation check, so a disconnect or owner change seen
    // this pass clears the rows before they are drawn.
    process_notify_bus(client, now);
    if (client.invalidated) invalidate_rows(centre);
    // After a failed List, refresh waits until retry_at.
    if (client.bus != nullptr && client.refresh && now >= client.retry_at) {
      refresh_rows(centre, now);
    }
    const TerminalSize size = TRY(notify_ui_terminal_size(centre.terminal));
    if (size != centre.size) {
      TRY(renderer_resize(*centre.renderer, size.columns, size.rows));
      centre.size = size;
      // The press is dropped because cell positions change with the size.
      centre.view.pressed = RowHit{};
      centre.redraw = true;
    }
    if (centre.redraw) TRY(draw_frame(centre));
    // Runs after drawing, from the rows as they now stand.
    follow_overlay(centre, now);
    if (TRY(wait_and_read(centre, now)) == InputOutcome::quit) return {};
  }
}

}  // namespace

Result<void> notify_ui_main() {
  centre_log(kCentreInfo, {"ui_start"});
  // Reset so a quit flag left over from an earlier run does not end this one at once.
  g_quit.store(0);
  SavedSignals saved;
  install_quit_handlers(saved);

  Result<void> outcome;
  {
    Centre centre;
    outcome = start_centre(centre);
    if (outcome) outcome = run_loop(centre);
    // Teardown runs whether the start or the loop failed: the bus first, then the renderer, then
    // the terminal.
    close_notify_bus(centre.client);
    centre.renderer.reset();
    restore_notify_terminal(centre.terminal);
    // The pools go with the centre, after the renderer that refers to them.
  }
  set_notify_signal_handlers(saved);
  (void)set_overlay_visible(OverlayWish::hide);
  log_ui_exit();
  return outcome;
}

}  // namespace zox
