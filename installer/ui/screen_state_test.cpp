/*
 * Drives the screen state machine through whole user journeys against a scripted backend whose
 * snapshot, queued events, errors and call counters the tests set and read. Keys go through
 * handle_key as the UI would send them, and backend answers arrive by queuing events and calling
 * poll_backend_events. InstallFixture takes the model to a summary with a ready plan, so the
 * installation, progress, validation and retry tests start from the same point. Tests check
 * screens, cursors, wiped secrets and the arguments the fake received, including that secrets
 * arrive as views of the model's own buffers.
 */
#include "installer/ui/screen_state.h"

#include <array>

#include <gtest/gtest.h>

#include "installer/ui/list_lookups.h"
#include "installer/ui/ui_requests.h"
#include "tests/fakes/scripted_backend.h"

namespace zox {
namespace {

// Row 0 needs a passphrase and row 1 does not, giving one secured network and one open network.
constexpr std::array<ChoiceEntry, 2> kNetworks = {{
    {"net-secured", "Secured", std::nullopt, 1},
    {"net-open", "Open", std::nullopt, 0},
}};
// English (US) sits at index 1, which the filter and install tests expect.
constexpr std::array<ChoiceEntry, 2> kKeymaps = {{
    {"zox-de-nodeadkeys", "German (no dead keys)", std::nullopt, 0},
    {"zox-us", "English (US)", std::nullopt, 0},
}};
// Etc/UTC sits at index 1, so the first-visit preselection shows up as cursor 1.
constexpr std::array<TimezoneEntry, 2> kZones = {{
    {"America/New_York", "", "", "", "-04:00", "EDT", 0},
    {"Etc/UTC", "", "", "", "+00:00", "UTC", 0},
}};
// Disk 1 carries a detail, which makes it ineligible.
constexpr std::array<ChoiceEntry, 2> kDisks = {{
    {"disk-0", "Disk 0", std::nullopt, 0},
    {"disk-1", "Disk 1", "Too small", 0},
}};
// disk-0 gets a usable gap starting at 100 and a region with a reason; disk-1 gets one target that
// only its disk blocks. Listed under their disks, these make five disk rows.
constexpr std::array<InstallTarget, 3> kTargets = {{
    {"disk-0", "gap", "", GptRegion{100, 200, 0, 0, {}}, std::nullopt},
    {"disk-0", "protected", "", GptRegion{1, 2, 1, 1, {}}, "Protected"},
    {"disk-1", "on small disk", "", GptRegion{}, std::nullopt},
}};
// Two steps, so a stage_step index of 2 is past the end in the failure test.
constexpr std::array<std::string_view, 2> kSteps = {"Preparing", "Copying"};

InventorySnapshot full_snapshot() {
  return InventorySnapshot{kNetworks, kKeymaps, TimezoneCatalogue{"", "", kZones}, kDisks, kTargets, kSteps,
                           WifiStatus::available};
}

// Wraps an event in a poll result that carries no error.
PolledEvent event(BackendEvent e) { return PolledEvent{e, 1, Error::None}; }

// keep_existing 1 makes the free-space path stop on boot_default, as
// BootDefaultSecondReviewAndUnchangedChoice shows.
PlanSummary ready_plan(uint64_t id, uint8_t keep_existing = 0) {
  PlanSummary plan;
  plan.plan_id = id;
  plan.ready = 1;
  plan.keep_existing = keep_existing;
  return plan;
}

struct ScreensFixture : ::testing::Test {
  ScreensFixture() { backend.snapshot = full_snapshot(); }

  ExitAction key(KeyKind kind) { return handle_key(model, KeyEvent::of(kind)); }
  void type(std::string_view text) {
    // Each character is sent as its own text key, the way typing arrives.
    for (char c : text) handle_key(model, KeyEvent::typed(std::string_view(&c, 1)));
  }
  void select(uint64_t row) {
    // Sets the cursor directly and presses Enter, skipping Up and Down.
    model.cursor = row;
    key(KeyKind::enter);
  }
  // Polls until nothing more is applied.
  void drain() {
    // Stops at the first poll that applies nothing. The 64-poll cap keeps a backend that never
    // runs dry from hanging the test.
    for (int i = 0; i < 64 && poll_backend_events(model); ++i) {
    }
  }

  fakes::ScriptedBackend backend;
  // Declared after backend, so the fake already exists when the model is built from it.
  UiModel model{fakes::scripted_backend_interface(backend), nullptr};
};

TEST_F(ScreensFixture, WelcomeStartsWorkerAndLoadingWaitsForKeymaps) {
  // Polling does nothing on welcome. After Enter on row 1, loading waits until discovery, set to
  // land after two polls, fills the keymaps, and then moves on to network.
  backend.snapshot = {};
  backend.discovered = full_snapshot();
  backend.ready_after_polls = 2;
  EXPECT_FALSE(poll_backend_events(model)) << "nothing is taken on welcome";
  EXPECT_EQ(backend.polls, 0u);
  select(1);
  EXPECT_EQ(backend.start_worker_calls, 1u);
  EXPECT_EQ(model.screen, Screen::loading);
  EXPECT_FALSE(poll_backend_events(model));
  EXPECT_FALSE(poll_backend_events(model));
  EXPECT_FALSE(poll_backend_events(model));  // discovery lands on this poll
  EXPECT_TRUE(poll_backend_events(model));
  EXPECT_EQ(model.screen, Screen::network);
}

TEST_F(ScreensFixture, WelcomeWithoutStartWorkerGoesStraightOn) {
  // Without start_worker the worker counts as started, and the screen then depends only on whether
  // keymaps exist.
  backend.has_start_worker = false;
  model.backend = fakes::scripted_backend_interface(backend);
  select(1);
  EXPECT_EQ(model.screen, Screen::network);
  backend.snapshot.keymaps = {};
  set_screen(model, Screen::welcome);
  select(1);
  EXPECT_EQ(model.screen, Screen::loading);
}

TEST_F(ScreensFixture, WorkerThatCannotStartLeadsBackToWelcome) {
  // A refused start leads to failure with no polling, and both Enter and Esc then go back to
  // welcome.
  backend.start_worker_error = Error::SystemResources;
  select(1);
  EXPECT_EQ(model.screen, Screen::failure);
  EXPECT_TRUE(model.worker_start_failed);
  EXPECT_FALSE(poll_backend_events(model));
  EXPECT_EQ(backend.polls, 0u);
  select(0);
  EXPECT_EQ(model.screen, Screen::welcome);
  // Put back on failure by hand so Esc is tried from the same state.
  model.screen = Screen::failure;
  EXPECT_EQ(key(KeyKind::escape), ExitAction::none);
  EXPECT_EQ(model.screen, Screen::welcome);
}

TEST_F(ScreensFixture, PollFailureAndFailedEventOnLoadingMarkWorkerNeverStarted) {
  // On loading, a stopped worker or a failed event counts as a worker that never started. On
  // progress it does not, and Enter goes to disk.
  backend.snapshot.keymaps = {};
  model.screen = Screen::loading;
  backend.events.push_back(PolledEvent{{}, 0, Error::BackendWorkerStopped});
  EXPECT_TRUE(poll_backend_events(model));
  EXPECT_EQ(model.screen, Screen::failure);
  EXPECT_TRUE(model.worker_start_failed);
  EXPECT_EQ(model.failure_reason, FailureReason::operation_failed);

  model.worker_start_failed = false;
  model.screen = Screen::loading;
  backend.events.push_back(event(BackendEvent::failed(FailureReason::connectivity_lost)));
  EXPECT_TRUE(poll_backend_events(model));
  EXPECT_TRUE(model.worker_start_failed);
  EXPECT_EQ(model.failure_reason, FailureReason::connectivity_lost);

  model.worker_start_failed = false;
  model.screen = Screen::progress;
  backend.events.push_back(PolledEvent{{}, 0, Error::BackendWorkerStopped});
  EXPECT_TRUE(poll_backend_events(model));
  EXPECT_FALSE(model.worker_start_failed);
  select(0);
  EXPECT_EQ(model.screen, Screen::disk);
}

TEST_F(ScreensFixture, WifiConnectionRoad) {
  model.screen = Screen::network;
  select(1);
  EXPECT_EQ(model.screen, Screen::wifi_network);
  select(0);
  ASSERT_EQ(model.screen, Screen::wifi_password);
  // Five bytes are refused. After -enough is typed the passphrase is 12 bytes and is sent.
  type("short");
  key(KeyKind::enter);
  EXPECT_EQ(backend.connect_calls, 0u) << "a passphrase under 8 bytes is not sent";
  type("-enough");
  key(KeyKind::enter);
  ASSERT_EQ(backend.connect_calls, 1u);
  EXPECT_EQ(backend.last_network_id, "net-secured");
  // The pointer must equal the model buffer's own, not a copy's.
  EXPECT_EQ(backend.last_wifi_passphrase_data, model.wifi_password.view().data()) << "a view, not a copy";
  EXPECT_EQ(backend.last_wifi_passphrase_size, 12u);
  EXPECT_TRUE(model.connect_pending);
  EXPECT_EQ(model.wifi_status, ConnectPhase::association_auth);

  // Keys other than Ctrl-C and focus loss wait for the answer.
  key(KeyKind::escape);
  type("x");
  EXPECT_EQ(model.screen, Screen::wifi_password);
  EXPECT_EQ(model.wifi_password.size(), 12u);

  // A status followed by a tls result ends the wait: the pending flag and status clear and the
  // result is shown.
  backend.events.push_back(event(BackendEvent::connect_status(ConnectPhase::dns)));
  backend.events.push_back(event(BackendEvent::connect_result(ConnectValidationStage::tls)));
  drain();
  EXPECT_FALSE(model.connect_pending);
  EXPECT_FALSE(model.wifi_status.has_value());
  EXPECT_EQ(model.connect_result, ConnectValidationStage::tls);
  type("!");
  EXPECT_FALSE(model.connect_result.has_value()) << "typing clears the failure";

  // Enter again with the edited passphrase; network_ready then moves on to keyboard.
  key(KeyKind::enter);
  backend.events.push_back(event(BackendEvent::network_ready()));
  drain();
  EXPECT_EQ(model.screen, Screen::keyboard);
  backend.events.push_back(event(BackendEvent::network_ready()));
  drain();
  EXPECT_EQ(model.screen, Screen::keyboard) << "a late network-ready changes no screen";

  // Esc from keyboard goes back to the passphrase of the secured network.
  model.detection_state = KeyboardScreenState::manual_list;
  key(KeyKind::escape);
  EXPECT_EQ(model.screen, Screen::wifi_password);
  key(KeyKind::escape);
  EXPECT_TRUE(model.wifi_password.wiped());
  EXPECT_EQ(model.screen, Screen::wifi_network);
}

TEST_F(ScreensFixture, OpenNetworkConnectsAtOnceAndRefusalShowsHttpsFailure) {
  // Busy from connect on an open network ends the wait at once, reports the https stage and stays
  // on the list.
  backend.connect_error = Error::Busy;
  model.screen = Screen::wifi_network;
  select(1);
  EXPECT_EQ(backend.connect_calls, 1u);
  EXPECT_EQ(backend.last_wifi_passphrase_size, 0u);
  EXPECT_FALSE(model.connect_pending);
  EXPECT_FALSE(model.wifi_status.has_value());
  EXPECT_EQ(model.connect_result, ConnectValidationStage::https);
  EXPECT_EQ(model.screen, Screen::wifi_network);
}

TEST_F(ScreensFixture, KeyboardManualListFilterAndEscape) {
  // A keyboard source with no keymap chosen yet makes the screen open on the menu; row 1 opens the
  // manual list.
  model.keyboard_source = KeyboardSource::typed_characters;
  set_screen(model, Screen::keyboard);
  EXPECT_EQ(model.detection_state, KeyboardScreenState::menu);
  select(1);
  EXPECT_EQ(model.detection_state, KeyboardScreenState::manual_list);
  // english matches only English (US), so one row remains with the cursor on it.
  type("english");
  EXPECT_EQ(screen_row_count(model), 1u);
  EXPECT_EQ(model.cursor, 0u);
  // The first Esc only clears the filter and stays in the list.
  key(KeyKind::escape);
  EXPECT_EQ(model.keymap_find_text.length, 0);
  EXPECT_EQ(model.detection_state, KeyboardScreenState::manual_list);
  type("english");
  key(KeyKind::enter);
  EXPECT_EQ(model.selected_keymap, 1u);
  EXPECT_EQ(model.screen, Screen::timezone);
  // Coming back opens the list on the chosen row.
  key(KeyKind::escape);
  EXPECT_EQ(model.screen, Screen::keyboard);
  EXPECT_EQ(model.detection_state, KeyboardScreenState::manual_list);
  EXPECT_EQ(model.cursor, 0u) << "the filter still keeps only the chosen row";
  // With the filter cleared, reopening puts the cursor on the chosen keymap's full index, 1.
  short_edit_buffer_clear(model.keymap_find_text);
  open_manual_keymap_list(model);
  EXPECT_EQ(model.cursor, 1u);
  type("zzz");
  key(KeyKind::enter);
  EXPECT_EQ(model.screen, Screen::keyboard) << "an empty filtered list chooses nothing";
}

TEST_F(ScreensFixture, TimezonePreselectionAndMend) {
  go_to_timezone(model);
  EXPECT_EQ(model.cursor, 1u) << "the first visit puts the cursor on Etc/UTC";
  // Up from 1 reaches New_York at 0, and Enter chooses it.
  key(KeyKind::up);
  key(KeyKind::enter);
  EXPECT_EQ(model.selected_timezone, 0u);
  EXPECT_EQ(model.screen, Screen::hostname);
  key(KeyKind::escape);
  EXPECT_EQ(model.cursor, 0u) << "later visits keep the user's choice";
  // new filters the list; the first Esc clears it and the next one leaves.
  type("new");
  key(KeyKind::escape);
  EXPECT_EQ(model.find_text.length, 0);
  EXPECT_EQ(model.screen, Screen::timezone);
  type("new");
  key(KeyKind::escape);
  key(KeyKind::escape);
  EXPECT_EQ(model.screen, Screen::keyboard);
  EXPECT_EQ(model.find_text.length, 0) << "leaving by any road empties the find text";

  // An empty list: Enter chooses nothing and reads no row.
  backend.snapshot.timezones.entries = {};
  model.selected_timezone = 5;
  go_to_timezone(model);
  EXPECT_EQ(model.cursor, 0u);
  key(KeyKind::enter);
  EXPECT_EQ(model.screen, Screen::timezone);
  EXPECT_EQ(model.selected_timezone, 5u);
}

TEST_F(ScreensFixture, HostUserAndPasswords) {
  model.screen = Screen::hostname;
  // Three Backspaces empty the hostname the model starts with.
  key(KeyKind::backspace);
  key(KeyKind::backspace);
  key(KeyKind::backspace);
  key(KeyKind::enter);
  EXPECT_EQ(model.screen, Screen::hostname) << "an empty host name is refused";
  type("box-1");
  key(KeyKind::enter);
  EXPECT_EQ(model.screen, Screen::username);
  key(KeyKind::enter);
  EXPECT_EQ(model.validation_reason, ValidationReason::missing_username);
  // Root fails as invalid rather than missing; four Backspaces remove it.
  type("Root");
  key(KeyKind::enter);
  EXPECT_EQ(model.validation_reason, ValidationReason::invalid_username);
  for (int i = 0; i < 4; ++i) key(KeyKind::backspace);
  type("ada");
  key(KeyKind::enter);
  EXPECT_FALSE(model.validation_reason.has_value());
  EXPECT_EQ(model.screen, Screen::user_password);
  // An empty password is refused.
  key(KeyKind::enter);
  EXPECT_EQ(model.screen, Screen::user_password);
  type("pw");
  key(KeyKind::escape);
  EXPECT_TRUE(model.user_password.wiped()) << "Esc wipes the password";
  EXPECT_EQ(model.screen, Screen::username);
}

TEST_F(ScreensFixture, DiskEntriesAndEligibility) {
  model.screen = Screen::root_password;
  type("root pw");
  key(KeyKind::enter);
  ASSERT_EQ(model.screen, Screen::disk);
  // Rows: disk-0, gap, protected, disk-1 (ineligible), on small disk.
  ASSERT_EQ(screen_row_count(model), 5u);
  select(2);
  EXPECT_EQ(model.screen, Screen::disk) << "a target with a reason";
  select(3);
  EXPECT_EQ(model.screen, Screen::disk) << "an ineligible disk";
  select(4);
  EXPECT_EQ(model.screen, Screen::disk) << "a target on an ineligible disk";
  EXPECT_EQ(model.disk_cursor_memory, 4u);
  // Whole disk 0 asks for confirmation. Row 0 there returns to the disk list on the remembered row
  // 0.
  select(0);
  EXPECT_EQ(model.screen, Screen::disk_confirm);
  EXPECT_FALSE(model.free_space);
  select(0);
  EXPECT_EQ(model.screen, Screen::disk);
  EXPECT_EQ(model.cursor, 0u) << "the remembered row";
  // The gap target goes straight to encryption as free space with region 0, and Esc returns to its
  // row, 1.
  select(1);
  EXPECT_EQ(model.screen, Screen::encryption);
  EXPECT_TRUE(model.free_space);
  EXPECT_EQ(model.selected_region, 0u);
  key(KeyKind::escape);
  EXPECT_EQ(model.screen, Screen::disk);
  EXPECT_EQ(model.cursor, 1u);
}

TEST_F(ScreensFixture, FreeSpaceWithoutExistingBootDefaultSkipsBootDefault) {
  model.screen = Screen::disk;
  // No encryption on free space: the first review keeps the existing boot order. A plan reporting
  // no existing boot default brings a second review with zox_first and choice 0, and the next
  // ready plan lands on the summary without visiting boot_default.
  select(1);
  select(0);  // no encryption
  ASSERT_EQ(model.screen, Screen::summary);
  EXPECT_TRUE(model.plan_pending);
  ASSERT_TRUE(backend.last_review);
  EXPECT_EQ(backend.last_disk_id, "disk-0");
  EXPECT_EQ(backend.last_review->region->start, 100u);
  EXPECT_EQ(backend.last_review->boot_order, BootOrder::keep_existing);
  PlanSummary no_default;
  no_default.status = kPlanStatusNoExistingBootDefault;
  backend.events.push_back(event(BackendEvent::plan_ready(no_default)));
  EXPECT_TRUE(poll_backend_events(model));
  EXPECT_EQ(backend.review_calls, 2u);
  EXPECT_EQ(backend.last_review->boot_order, BootOrder::zox_first);
  EXPECT_EQ(model.boot_default_choice, 0);
  backend.events.push_back(event(BackendEvent::plan_ready(ready_plan(7, 0))));
  EXPECT_TRUE(poll_backend_events(model));
  EXPECT_EQ(model.screen, Screen::summary);
  EXPECT_EQ(model.plan.plan_id, 7u);
}

TEST_F(ScreensFixture, BootDefaultSecondReviewAndUnchangedChoice) {
  model.screen = Screen::disk;
  // A ready plan with keep_existing 1 opens boot_default on row 1. Choosing 1 again matches the
  // plan and skips a review; after Esc clears the plan, choosing 0 asks for a second review.
  select(1);
  select(0);
  backend.events.push_back(event(BackendEvent::plan_ready(ready_plan(1, 1))));
  poll_backend_events(model);
  ASSERT_EQ(model.screen, Screen::boot_default);
  EXPECT_EQ(model.cursor, 1u) << "opens on the current choice";
  select(1);
  EXPECT_EQ(model.screen, Screen::summary);
  EXPECT_EQ(backend.review_calls, 1u) << "an unchanged choice needs no new review";
  key(KeyKind::escape);
  EXPECT_EQ(model.screen, Screen::boot_default);
  EXPECT_EQ(model.plan.ready, 0) << "Esc clears the plan";
  select(0);
  EXPECT_EQ(backend.review_calls, 2u);
  EXPECT_EQ(backend.last_review->boot_order, BootOrder::zox_first);
}

TEST_F(ScreensFixture, RefusedReviewShowsUnavailablePlan) {
  // A refused review still reaches the summary, marked unavailable, and row 1 there cannot
  // install.
  backend.review_error = Error::Busy;
  model.screen = Screen::disk;
  select(0);
  select(1);
  select(0);
  EXPECT_EQ(model.screen, Screen::summary);
  EXPECT_EQ(model.plan.status, kPlanStatusUnavailable);
  EXPECT_FALSE(model.plan_pending);
  select(1);
  EXPECT_EQ(backend.validate_calls, 0u) << "no installation without a ready plan";
  EXPECT_EQ(model.screen, Screen::summary);
}

struct InstallFixture : ScreensFixture {
  // Fills the model as the screens would and leaves it on summary with a plan.
  void prepare(bool encrypt) {
    model.network_mode = NetworkMode::wifi;
    model.selected_wifi = 0;
    ASSERT_TRUE(model.wifi_password.append("wwwwwwww"));
    ASSERT_TRUE(model.user_password.append("w"));
    ASSERT_TRUE(model.root_password.append("w"));
    model.selected_keymap = 1;
    model.selected_timezone = 1;
    short_edit_buffer_set(model.username, "ada");
    // Starts at encryption with a whole disk. Row 1 encrypts, so the passphrase screen comes next.
    model.screen = Screen::encryption;
    model.free_space = false;
    model.cursor = encrypt ? 1 : 0;
    key(KeyKind::enter);
    if (encrypt) {
      type("disk secret");
      key(KeyKind::enter);
    }
    backend.events.push_back(event(BackendEvent::plan_ready(ready_plan(42))));
    poll_backend_events(model);
    ASSERT_EQ(model.screen, Screen::summary);
    // Pressing v flips local_voice from false to true, which the request later carries as voice 1.
    model.local_voice = false;
    type("v");
  }
};

TEST_F(InstallFixture, RequestCarriesViewsOfTheFields) {
  prepare(/* encrypt= */ true);
  select(1);
  ASSERT_EQ(backend.begin_calls, 1u);
  EXPECT_EQ(model.screen, Screen::progress);
  EXPECT_EQ(backend.last_network_mode, NetworkMode::wifi);
  EXPECT_EQ(backend.last_network_id, "net-secured");
  EXPECT_EQ(backend.last_keymap, "zox-us");
  EXPECT_EQ(backend.last_timezone, "Etc/UTC");
  // prepare never types a hostname, so this is the value the model started with.
  EXPECT_EQ(backend.last_hostname, "zox");
  EXPECT_EQ(backend.last_username, "ada");
  EXPECT_EQ(backend.last_disk_id, "disk-0");
  EXPECT_EQ(backend.last_plan_id, 42u);
  // A whole disk uses boot_default_choice 0, which is sent as zox_first, and no region.
  EXPECT_EQ(backend.last_boot_order, BootOrder::zox_first);
  EXPECT_EQ(backend.last_voice, 1);
  EXPECT_FALSE(backend.last_region.has_value());
  EXPECT_TRUE(backend.last_request_encrypted);
  EXPECT_EQ(backend.last_wifi_passphrase_data, model.wifi_password.view().data());
  EXPECT_EQ(backend.last_user_password_data, model.user_password.view().data());
  EXPECT_EQ(backend.last_root_password_data, model.root_password.view().data());
  EXPECT_EQ(backend.last_encryption_passphrase_data, model.encryption_passphrase.view().data());
}

TEST_F(InstallFixture, ProgressEventsAndCompletion) {
  prepare(/* encrypt= */ false);
  select(1);
  EXPECT_FALSE(backend.last_request_encrypted);
  // Step 1 with a rising percent. A finished item followed by a new item at the same 99 is
  // accepted.
  backend.events.push_back(event(BackendEvent::stage_step(1)));
  backend.events.push_back(event(BackendEvent::progress(WorkItem::copy_image, false, 40)));
  backend.events.push_back(event(BackendEvent::progress(WorkItem::copy_image, true, 99)));
  backend.events.push_back(event(BackendEvent::progress(WorkItem::boot, false, 99)));
  drain();
  EXPECT_EQ(model.step_index, 1u);
  EXPECT_EQ(model.progress_percent, 99);
  EXPECT_EQ(model.progress_item, WorkItem::boot);
  backend.events.push_back(event(BackendEvent::completed()));
  drain();
  EXPECT_EQ(model.screen, Screen::complete);
  EXPECT_EQ(model.progress_percent, 100);
  for (const Secret* field : {&model.wifi_password, &model.user_password, &model.root_password})
    EXPECT_TRUE(field->wiped());
  // Progress after completion is dropped and leaves the screen alone.
  backend.events.push_back(event(BackendEvent::progress(WorkItem::boot, false, 10)));
  EXPECT_FALSE(poll_backend_events(model)) << "progress off the progress screen is dropped";
  EXPECT_EQ(model.screen, Screen::complete);
  EXPECT_EQ(key(KeyKind::escape), ExitAction::none);
  EXPECT_EQ(key(KeyKind::enter), ExitAction::restart);
}

TEST_F(InstallFixture, InvalidProgressAndStepEndOnFailure) {
  struct Case {
    std::vector<BackendEvent> events;
  };
  // Each case must end in failure: a percent going back, 100 before completion, and a step index
  // past the two steps.
  const Case cases[] = {
      {{BackendEvent::progress(WorkItem::copy_image, false, 99),
        BackendEvent::progress(WorkItem::copy_image, false, 98)}},
      {{BackendEvent::progress(WorkItem::copy_image, false, 100)}},
      {{BackendEvent::stage_step(2)}},
  };
  for (const Case& c : cases) {
    model.screen = Screen::progress;
    model.progress_percent = 0;
    model.failure_reason.reset();
    for (const BackendEvent& e : c.events) backend.events.push_back(event(e));
    drain();
    EXPECT_EQ(model.screen, Screen::failure);
    EXPECT_EQ(model.failure_reason, FailureReason::operation_failed);
  }
  // Without a retry status, Esc goes to disk and keeps the plan.
  key(KeyKind::escape);
  EXPECT_EQ(model.screen, Screen::disk) << "Esc keeps the plan";
}

TEST_F(InstallFixture, ValidationAndBeginRefusals) {
  prepare(/* encrypt= */ false);
  backend.validation = ValidationReason::missing_root_password;
  select(1);
  EXPECT_EQ(model.screen, Screen::failure);
  EXPECT_EQ(model.validation_reason, ValidationReason::missing_root_password);
  EXPECT_EQ(backend.begin_calls, 0u);
  key(KeyKind::enter);
  EXPECT_EQ(model.screen, Screen::disk);
  EXPECT_EQ(model.plan.plan_id, 0u) << "Enter clears the plan";

  prepare(/* encrypt= */ false);
  backend.validation.reset();
  backend.begin_error = Error::Busy;
  select(1);
  EXPECT_EQ(model.screen, Screen::failure);
  EXPECT_EQ(model.failure_reason, FailureReason::operation_failed);
}

TEST_F(InstallFixture, RetryMenu) {
  prepare(/* encrypt= */ true);
  select(1);
  // A retry status turns the failure screen into a two-row menu, and every secret is wiped.
  backend.events.push_back(event(BackendEvent::retry_status(RetryStatus{1, 1, 1})));
  drain();
  ASSERT_EQ(model.screen, Screen::failure);
  EXPECT_TRUE(model.retry_status_known);
  EXPECT_TRUE(model.encryption_passphrase.wiped()) << "every secret wiped";
  EXPECT_EQ(screen_row_count(model), 2u);
  // With a passphrase needed, row 1 opens the passphrase screen in retry mode. Esc leaves retry
  // mode and returns to the menu.
  select(1);
  ASSERT_EQ(model.screen, Screen::encryption_password);
  EXPECT_TRUE(model.retry_mode);
  key(KeyKind::escape);
  EXPECT_EQ(model.screen, Screen::failure);
  EXPECT_FALSE(model.retry_mode);
  select(1);
  type("disk secret");
  key(KeyKind::enter);
  EXPECT_EQ(backend.retry_calls, 1u);
  EXPECT_TRUE(backend.last_retry_had_passphrase);
  EXPECT_EQ(model.screen, Screen::progress);
  EXPECT_TRUE(model.encryption_passphrase.wiped()) << "wiped right after the request";

  // A refused retry returns to the menu; Esc and row 0 leave for the live system.
  backend.retry_error = Error::Busy;
  model.retry_needs_passphrase = 0;
  model.screen = Screen::failure;
  select(1);
  EXPECT_EQ(backend.retry_calls, 2u);
  EXPECT_FALSE(backend.last_retry_had_passphrase);
  EXPECT_EQ(model.screen, Screen::failure);
  EXPECT_FALSE(model.retry_mode);
  model.retry_possible = 0;
  select(1);
  EXPECT_EQ(backend.retry_calls, 2u) << "no retry offered";
  EXPECT_EQ(key(KeyKind::escape), ExitAction::enter_live_system);
  model.cursor = 0;
  EXPECT_EQ(key(KeyKind::enter), ExitAction::enter_live_system);
}

TEST_F(ScreensFixture, SetScreenLogsResetsAndHides) {
  model.screen = Screen::summary;
  model.cursor = 1;
  model.password_visible = true;
  model.text_cursor = 3;
  // Going to the same screen still resets both cursors and hides the password.
  set_screen(model, Screen::summary);
  EXPECT_EQ(model.cursor, 0u);
  EXPECT_FALSE(model.password_visible);
  EXPECT_FALSE(model.text_cursor.has_value());
}

TEST_F(ScreensFixture, ListMovementWrapsAndSummaryPages) {
  // welcome has three rows, so Up from 0 wraps to 2 and Down wraps back to 0. Paging down from 0
  // and up from 5 checks both clamps. hostname has no rows, so the cursor stays at 0.
  model.screen = Screen::welcome;
  key(KeyKind::up);
  EXPECT_EQ(model.cursor, 2u);
  key(KeyKind::down);
  EXPECT_EQ(model.cursor, 0u);
  model.screen = Screen::summary;
  model.summary_max_scroll = 14;
  key(KeyKind::page_down);
  key(KeyKind::page_down);
  EXPECT_EQ(model.summary_scroll, 14u);
  model.summary_scroll = 5;
  key(KeyKind::page_up);
  EXPECT_EQ(model.summary_scroll, 0u);
  model.screen = Screen::hostname;
  key(KeyKind::down);
  EXPECT_EQ(model.cursor, 0u);
}

TEST_F(ScreensFixture, CtrlCLeavesFromAnywhereEvenWhilePending) {
  // Interrupt passes the pending gate, hides the password and exits.
  model.screen = Screen::wifi_password;
  model.connect_pending = true;
  model.password_visible = true;
  EXPECT_EQ(key(KeyKind::interrupt), ExitAction::enter_live_system);
  EXPECT_FALSE(model.password_visible);
}

}  // namespace
}  // namespace zox
