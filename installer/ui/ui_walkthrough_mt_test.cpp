// The screens driven headless the way --demo runs them: keys through
// handle_key, backend events and finished diagnostics tasks through
// poll_backend_events in place of the main loop's idle ticks, over the real
// DemoEngine and the demonstration diagnostics tasks. The screen sequence is
// read back from the "ui=screen_changed" log lines.

#include <array>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "installer/diagnostics/debug_tasks.h"
#include "installer/demo/demo_engine.h"
#include "tests/fakes/log_capture.h"
#include "installer/ui/key_input.h"
#include "installer/ui/keyboard_detection.h"
#include "installer/ui/list_lookups.h"
#include "installer/ui/screen_state.h"
#include "installer/ui/ui_requests.h"
#include "tests/fakes/paced_audio_device.h"
#include "tests/fakes/scripted_backend.h"
#include "installer/demo/debug_demo_tasks.h"

namespace zox {
namespace {

// Collects the target screen name from each "ui=screen_changed" line, in log order. Each next
// search starts one past the last match, so every occurrence is counted once. Example: "...
// from=welcome to=network\n" adds "network".
std::vector<std::string> screen_changes(const std::string& log) {
  std::vector<std::string> to;
  const std::string marker = "ui=screen_changed from=";
  for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
    // Adding 4 skips the characters of " to=". The name runs up to the line's newline; if none
    // follows, npos minus name makes substr take the rest of the log.
    size_t name = log.find(" to=", at) + 4;
    to.push_back(log.substr(name, log.find('\n', name) - name));
  }
  return to;
}

// The lines the queue wrote, each as "LEVEL message" without the prefix.
std::vector<std::string> log_lines(const std::string& log) {
  // An empty log gives no lines. A trailing newline moves `at` to log.size(), which ends the loop
  // without adding an empty last line.
  std::vector<std::string> lines;
  const std::string marker = "zox-installer ";
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(at, end - at);
    size_t start = line.find(marker);
    // Lines without the prefix are kept whole. Otherwise everything up to and including
    // "zox-installer " is dropped, leaving for example "INFO ui=screen_changed from=loading
    // to=failure".
    lines.push_back(start == std::string::npos ? line : line.substr(start + marker.size()));
    at = end + 1;
  }
  return lines;
}

// Captures the published log queue for one test.
struct LoggingTest : ::testing::Test {
  // The tests read the whole captured text once, at the end, and compare it against their expected
  // lines.
  std::string finish_log() { return log.text(); }

  LogCapture log;
};

// A model over the real DemoEngine with a demo DebugSession. engine and session are declared
// before model, so they are built first and model's initializer can take the backend interface and
// the session's address.
struct Walkthrough : LoggingTest {
  Walkthrough() {
    // The session runs the demonstration diagnostics tasks. The keyboard source comes from the
    // demo flags, with the console mode treated as unreadable.
    session.task_ops = &demo_debug_task_ops();
    model.keyboard_source = choose_keyboard_source(demo_describe(engine).flags, /* console_mode_readable= */ false);
  }

  // Returns the ExitAction so tests can check the outcomes, such as restart from the completion
  // screen.
  ExitAction key(KeyKind kind) { return handle_key(model, KeyEvent::of(kind)); }
  // Picks a row the way a user would: moves the cursor, then presses Enter.
  ExitAction select(uint64_t row) {
    model.cursor = row;
    return key(KeyKind::enter);
  }
  void type(std::string_view text) {
    // Each character goes in as its own one-byte typed event, as separate keystrokes would.
    for (char c : text) handle_key(model, KeyEvent::typed(std::string_view(&c, 1)));
  }
  // Polls like the main loop's idle ticks until the screen is `want`.
  void wait_for(Screen want) {
    // The 30-second deadline bounds the wait, so a stuck backend fails the assertion below instead
    // of hanging the test.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (model.screen != want && std::chrono::steady_clock::now() < deadline) {
      // It sleeps only when nothing was applied, so a queue of pending events drains without
      // delay.
      if (!poll_backend_events(model)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Inside a helper, a failed ASSERT returns only from wait_for; the test body keeps running
    // after it.
    ASSERT_EQ(model.screen, want) << "still on " << screen_name(model.screen);
  }

  DemoEngine engine = make_demo_engine();
  DebugSession session{SessionKind::demo};
  UiModel model{demo_backend_interface(engine), &session};
};

TEST_F(Walkthrough, EveryDemoScreenFromDiagnosticsToCompletion) {
  // Diagnostics: an encrypted candidate, cancelled while collecting.
  select(2);
  // Welcome row 2 opens diagnostics discovery, which reaches debug_select only through polled task
  // results.
  ASSERT_EQ(model.screen, Screen::debug_discover);
  wait_for(Screen::debug_select);
  // The demonstration offers four candidates. Row 1 is the encrypted one, so confirming it leads
  // to the unlock screen.
  ASSERT_EQ(screen_row_count(model), 4u);
  select(1);
  ASSERT_EQ(model.screen, Screen::debug_confirm);
  select(1);
  ASSERT_EQ(model.screen, Screen::debug_unlock);
  type("demo passphrase");
  key(KeyKind::enter);
  ASSERT_EQ(model.screen, Screen::debug_progress);
  EXPECT_TRUE(model.debug_passphrase.wiped()) << "wiped right after the start";
  // Escape during progress asks the task to cancel. The result screen arrives later, through
  // polling.
  key(KeyKind::escape);
  wait_for(Screen::debug_result);
  EXPECT_EQ(session.result.outcome, DebugExportOutcome::canceled);
  // Again with the plain candidate, to the end.
  select(1);
  // Row 1 on the result screen starts discovery again.
  ASSERT_EQ(model.screen, Screen::debug_discover);
  wait_for(Screen::debug_select);
  select(0);
  // The plain candidate at row 0 needs no unlock: confirming goes straight to progress.
  select(1);
  ASSERT_EQ(model.screen, Screen::debug_progress);
  wait_for(Screen::debug_result);
  EXPECT_EQ(session.result.saved, 1);
  // Result row 0 leaves diagnostics for the welcome screen.
  select(0);
  ASSERT_EQ(model.screen, Screen::welcome);

  // Installation: Wi-Fi with a passphrase.
  select(1);
  // Welcome row 1 is installation, starting with the network screen; network row 1 is Wi-Fi.
  ASSERT_EQ(model.screen, Screen::network);
  select(1);
  ASSERT_EQ(model.screen, Screen::wifi_network);
  select(0);
  ASSERT_EQ(model.screen, Screen::wifi_password);
  type("correct horse");
  key(KeyKind::enter);
  // The connect stays pending until the demo engine answers; the keyboard screen comes only
  // through polled events.
  EXPECT_TRUE(model.connect_pending);
  wait_for(Screen::keyboard);

  // Keyboard by detection with typed characters: ")" then "f" is Dvorak.
  EXPECT_EQ(model.detection_state, KeyboardScreenState::menu);
  select(0);
  // Row 0 of the keyboard menu starts detection from typed characters.
  EXPECT_EQ(model.detection_state, KeyboardScreenState::detecting);
  type(")f");
  ASSERT_EQ(model.detection_state, KeyboardScreenState::result);
  key(KeyKind::enter);
  ASSERT_EQ(model.screen, Screen::timezone);
  // The snapshot maps the model's selected indices to keymap ids and timezone names. The timezone
  // cursor starts on Etc/UTC.
  InventorySnapshot snapshot = inventory_snapshot(model);
  EXPECT_EQ(snapshot.keymaps[model.selected_keymap].id, "zox-us-dvorak");
  EXPECT_EQ(snapshot.timezones.entries[model.cursor].name, "Etc/UTC");
  // Typing moves the timezone selection by prefix without regard to case: "europe/b" lands on a
  // name starting with "Europe/B".
  type("europe/b");
  key(KeyKind::enter);
  ASSERT_EQ(model.screen, Screen::hostname);
  EXPECT_EQ(snapshot.timezones.entries[model.selected_timezone].name.substr(0, 8), "Europe/B");

  // Enter accepts the hostname field as it stands.
  key(KeyKind::enter);
  ASSERT_EQ(model.screen, Screen::username);
  // Username, user password and root password each take typed text and Enter, in that order,
  // before the disk screen.
  type("ada");
  key(KeyKind::enter);
  type("user secret");
  key(KeyKind::enter);
  type("root secret");
  key(KeyKind::enter);
  ASSERT_EQ(model.screen, Screen::disk);

  // The whole disk first, then back and an install target instead.
  select(0);
  // Row 0 is the whole disk, which asks for confirmation; that screen's row 0 goes back to the
  // disk list.
  ASSERT_EQ(model.screen, Screen::disk_confirm);
  select(0);
  ASSERT_EQ(model.screen, Screen::disk);
  // Finds the first install-target row with no refusal reason whose disk has no detail. 0 serves
  // as "not found", since row 0 is the whole-disk entry; the assertion below relies on that.
  uint64_t target_row = 0;
  for (uint64_t n = 0; n < disk_row_count(model); ++n) {
    DiskRow row = disk_entry_at(model, n);
    if (row.is_target && !row.reason && !snapshot.disks[row.disk_index].detail) {
      target_row = n;
      break;
    }
  }
  ASSERT_NE(target_row, 0u);
  select(target_row);
  ASSERT_EQ(model.screen, Screen::encryption);
  // Encryption row 1 asks for a passphrase.
  select(1);
  ASSERT_EQ(model.screen, Screen::encryption_password);
  type("disk secret");
  key(KeyKind::enter);
  // The summary opens at once with an empty plan. The review's answer then moves the screen to
  // boot_default, with the cursor on row 1.
  EXPECT_EQ(model.screen, Screen::summary);
  wait_for(Screen::boot_default);
  EXPECT_EQ(model.cursor, 1u);
  // Choosing row 0 returns to the summary and asks for a new plan review, which is polled until it
  // answers. The answer must be ready, keep nothing existing and encrypt.
  select(0);
  EXPECT_EQ(model.screen, Screen::summary);
  EXPECT_TRUE(model.plan_pending);
  while (model.plan_pending) poll_backend_events(model);
  EXPECT_EQ(model.plan.ready, 1);
  EXPECT_EQ(model.plan.keep_existing, 0);
  EXPECT_EQ(model.plan.encrypt, 1);

  // Summary row 1 is "Install Zox". The loop checks on every poll that the percentage never goes
  // down.
  select(1);
  ASSERT_EQ(model.screen, Screen::progress);
  uint8_t last_percent = 0;
  while (model.screen == Screen::progress) {
    poll_backend_events(model);
    ASSERT_GE(model.progress_percent, last_percent);
    last_percent = model.progress_percent;
  }
  ASSERT_EQ(model.screen, Screen::complete);
  EXPECT_EQ(model.progress_percent, 100);
  // All five secret fields must be wiped once installation has completed.
  for (const Secret* field : {&model.wifi_password, &model.user_password, &model.root_password,
                              &model.encryption_passphrase, &model.debug_passphrase}) {
    EXPECT_TRUE(field->wiped());
  }
  // Completion row 0 asks to restart.
  EXPECT_EQ(select(0), ExitAction::restart);

  std::string text = finish_log();
  const std::vector<std::string> expected = {
      "debug_discover", "debug_select",   "debug_confirm", "debug_unlock", "debug_progress",
      "debug_result",   "debug_discover", "debug_select",  "debug_confirm", "debug_progress",
      "debug_result",   "welcome",        "network",       "wifi_network", "wifi_password",
      "keyboard",       "timezone",       "hostname",      "username",     "user_password",
      "root_password",  "disk",           "disk_confirm",  "disk",         "encryption",
      "encryption_password", "summary",   "boot_default",  "summary",      "progress",
      "complete",
  };
  // The full sequence includes both summary visits around boot_default and both visits to the disk
  // screen.
  EXPECT_EQ(screen_changes(text), expected);
  EXPECT_NE(text.find("installation=requested network=wifi disk_mode=free_space encrypted=true"), std::string::npos);
  EXPECT_NE(text.find("installation=completed"), std::string::npos);
  EXPECT_NE(text.find("ui=completion_action action=restart"), std::string::npos);
  // None of the typed secrets may appear anywhere in the log.
  for (std::string_view secret : {"correct horse", "user secret", "root secret", "disk secret", "demo passphrase"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

TEST_F(Walkthrough, CtrlCDuringADiagnosticsTaskWaitsForItsEnd) {
  // Ctrl-C during a running task does not exit. It records enter_live_system as the pending action
  // and sets bit 0 of the session's cancel word; the exit waits for the task's result.
  select(2);
  wait_for(Screen::debug_select);
  select(0);
  select(1);
  ASSERT_EQ(model.screen, Screen::debug_progress);
  EXPECT_EQ(key(KeyKind::interrupt), ExitAction::none);
  EXPECT_EQ(model.pending_exit_action, ExitAction::enter_live_system);
  EXPECT_NE(session.cancel.load() & 1, 0);
  wait_for(Screen::debug_result);
  // Once the task is finished, cancel_debug_task hands back the action it is given.
  EXPECT_EQ(cancel_debug_task(model, ExitAction::service_stopped), ExitAction::service_stopped);
  // An unclean clean-up keeps the user on the diagnostics screens.
  session.result.cleanup_clean = 0;
  EXPECT_EQ(key(KeyKind::interrupt), ExitAction::none);
  key(KeyKind::escape);
  EXPECT_EQ(model.screen, Screen::debug_result);
  select(0);
  EXPECT_EQ(model.screen, Screen::debug_result);
  session.result.cleanup_clean = 1;
  key(KeyKind::escape);
  EXPECT_EQ(model.screen, Screen::welcome);
}

TEST_F(Walkthrough, LockedCandidateWithLogPartitionMissing) {
  select(2);
  wait_for(Screen::debug_select);
  // The export fails: nothing saved and a non-zero error, yet Escape still reaches welcome.
  select(3);  // the demonstration's candidate whose export cannot be stored
  select(1);
  ASSERT_EQ(model.screen, Screen::debug_progress);
  wait_for(Screen::debug_result);
  EXPECT_EQ(session.result.saved, 0);
  EXPECT_NE(session.result.error, 0);
  key(KeyKind::escape);
  EXPECT_EQ(model.screen, Screen::welcome);
}

using ScreenLogLines = LoggingTest;

// Each step forces model.screen and then triggers one refusal or event, so the log shows one path
// at a time. The expected list fixes both the texts and their order.
TEST_F(ScreenLogLines, RefusalsAndEventsLogTheirLines) {
  constexpr std::array<std::string_view, 2> kSteps = {"Preparing", "Copying"};
  constexpr std::array<ChoiceEntry, 1> kNetworks = {{{"net", "Net", std::nullopt, 0}}};
  fakes::ScriptedBackend backend;
  backend.snapshot.step_titles = kSteps;
  backend.snapshot.networks = kNetworks;
  // connect_error makes the Wi-Fi connect refuse at once with Busy; that is the first line below.
  backend.connect_error = Error::Busy;
  UiModel model{fakes::scripted_backend_interface(backend), nullptr};
  auto event = [](BackendEvent e) { return PolledEvent{e, 1, Error::None}; };

  model.screen = Screen::wifi_network;
  handle_key(model, KeyEvent::of(KeyKind::enter));
  model.screen = Screen::username;
  // A username of "R" fails validation and is logged with its stage.
  handle_key(model, KeyEvent::typed("R"));
  handle_key(model, KeyEvent::of(KeyKind::enter));
  model.screen = Screen::loading;
  // An error on the poll itself logs poll_failed and moves from loading to failure.
  backend.events.push_back(PolledEvent{{}, 0, Error::BackendWorkerStopped});
  poll_backend_events(model);
  model.screen = Screen::progress;
  // Step 1 names kSteps[1], "Copying". A percentage of 98 after 99 goes backwards, so it is logged
  // as invalid and the screen moves to failure. The loop stops once polling answers false or the
  // screen leaves progress.
  backend.events.push_back(event(BackendEvent::stage_step(1)));
  backend.events.push_back(event(BackendEvent::progress(WorkItem::copy_image, false, 99)));
  backend.events.push_back(event(BackendEvent::progress(WorkItem::copy_image, false, 98)));
  while (poll_backend_events(model) && model.screen == Screen::progress) {
  }
  model.screen = Screen::progress;
  backend.events.push_back(event(BackendEvent::failed(FailureReason::connectivity_lost)));
  poll_backend_events(model);
  model.screen = Screen::summary;
  // With a plan marked ready, the request is logged first and then refused by validation.
  model.plan.ready = 1;
  backend.validation = ValidationReason::missing_root_password;
  begin_installation_request(model);
  model.screen = Screen::summary;
  // This time validation passes and begin itself answers Busy. encrypt and free_space change the
  // logged request to free_space with encryption.
  backend.validation.reset();
  backend.begin_error = Error::Busy;
  model.encrypt = true;
  model.free_space = true;
  begin_installation_request(model);

  const std::vector<std::string> expected = {
      "ERROR connect_validation=begin_failed cause=Busy",
      "ERROR installation=validation_failed reason=invalid_username stage=username",
      "ERROR backend=poll_failed screen=loading cause=BackendWorkerStopped",
      "INFO ui=screen_changed from=loading to=failure",
      "INFO installation=progress step=1 stage=Copying",
      "ERROR progress=invalid percent=98 previous=99",
      "INFO ui=screen_changed from=progress to=failure",
      "ERROR installation=failed screen=progress reason=connectivity_lost",
      "INFO ui=screen_changed from=progress to=failure",
      "INFO installation=requested network=wired disk_mode=full_disk encrypted=false",
      "ERROR installation=validation_failed reason=missing_root_password",
      "INFO ui=screen_changed from=summary to=failure",
      "INFO installation=requested network=wired disk_mode=free_space encrypted=true",
      "ERROR installation=begin_failed cause=Busy",
      "INFO ui=screen_changed from=summary to=failure",
  };
  EXPECT_EQ(log_lines(finish_log()), expected);
}

TEST_F(ScreenLogLines, MuteKeyTogglesThePlayingSoundtrack) {
  // The paced device runs without its thread, so the soundtrack stays on until toggled.
  paced_device_configure({.run_thread = false});
  AudioControl audio;
  audio_start_soundtrack(audio, paced_audio_device);
  ASSERT_EQ(audio.state, AudioState::on);
  UiModel model;
  model.screen = Screen::summary;
  DecodedKey m{.kind = DecodedKeyKind::text, .text_bytes = {'m', 0, 0, 0}, .text_length = 1, .present = 1};
  // On the summary, 'm' toggles mute and the dispatch asks for no exit; 'M' toggles it back.
  EXPECT_EQ(dispatch_input_event(model, audio, m), ExitAction::none);
  EXPECT_EQ(audio.state, AudioState::muted);
  m.text_bytes[0] = 'M';
  dispatch_input_event(model, audio, m);
  EXPECT_EQ(audio.state, AudioState::on);
  EXPECT_FALSE(model.local_voice);
  // On the hostname screen the same key is text: it is appended to the field, giving "zoxM", and
  // the audio is unchanged.
  model.screen = Screen::hostname;
  dispatch_input_event(model, audio, m);
  EXPECT_EQ(audio.state, AudioState::on);
  EXPECT_EQ(model.hostname.view(), "zoxM");
  audio_stop_and_reset(audio);
  std::vector<std::string> mute_lines;
  for (const std::string& line : log_lines(finish_log())) {
    if (line.find("mute_toggled") != std::string::npos) mute_lines.push_back(line);
  }
  // Exactly two toggles are logged, in order.
  EXPECT_EQ(mute_lines, (std::vector<std::string>{"INFO audio=mute_toggled state=muted",
                                                  "INFO audio=mute_toggled state=on"}));
}

}  // namespace
}  // namespace zox
