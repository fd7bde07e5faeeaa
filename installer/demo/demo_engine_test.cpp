/*
 * Drives the demo engine only through the BackendInterface built by demo_backend_interface, so
 * each check sees what a screen would see: requests go through the ops table and results come back
 * as polled events. The fixture gives every test a fresh engine, so plan ids restart at 1 and
 * nothing is running at the start. The helpers wrap polling: next_event waits a bounded number of
 * polls, review expects its plan on the very next poll, and run_installation checks pacing,
 * percent order and work item order up to completion. The last test replays a long random mix of
 * requests, resets and polls against a small model of what may be outstanding.
 */
#include "installer/demo/demo_engine.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "installer/demo/demo_fixtures.h"

namespace zox {
namespace {

// Passes every check against the fixtures; the tests below change one field at a time from here.
// fixture-wifi-0 is a secured network, so its passphrase must be present and at least eight
// characters long, as the short-passphrase case in ValidationReasons shows.
InstallRequest valid_request() {
  InstallRequest request;
  request.network = NetworkChoice{NetworkMode::wifi, "fixture-wifi-0", "correct horse"};
  request.keymap = "zox-de-nodeadkeys";
  request.timezone = "Europe/Berlin";
  request.hostname = "zox";
  request.username = "ada";
  request.user_password = "user secret";
  request.root_password = "root secret";
  request.disk_id = "fixture-disk-0";
  return request;
}

class DemoEngineTest : public ::testing::Test {
 protected:
  DemoEngine engine = make_demo_engine();
  // Declared after engine because members are initialised in declaration order; swapping the two
  // would hand demo_backend_interface an engine that is not yet constructed.
  BackendInterface backend = demo_backend_interface(engine);

  // The engine advances only through these calls, each passing the context held in the interface.
  PolledEvent poll() { return backend.ops->poll_event(backend.context); }

  // Polls until an event arrives; fails the test after `limit` empty polls.
  BackendEvent next_event(int limit = 3) {
    // The limit counts polls, not events. The default of 3 fits an installation step, which
    // arrives after two empty polls, while a limit of 1 demands the event on the very next poll.
    for (int i = 0; i < limit; ++i) {
      PolledEvent polled = poll();
      EXPECT_EQ(polled.error, Error::None);
      if (polled.present) return polled.event;
    }
    // Reached only when every poll within the limit came back empty.
    ADD_FAILURE() << "no event within " << limit << " polls";
    return {};
  }

  // review_target only accepts the request; the plan itself comes as a plan_ready event.
  // next_event(1) requires it on the next poll, so a waiting plan is not paced like an
  // installation step.
  PlanSummary review(const ReviewRequest& request) {
    auto accepted = backend.ops->review_target(backend.context, request);
    EXPECT_TRUE(accepted.has_value());
    BackendEvent event = next_event(1);
    EXPECT_EQ(event.kind, BackendEventKind::plan_ready);
    return event.payload.plan;
  }

  // Runs an accepted installation to its end and answers the work items that
  // were reported, in order (each item once, at its first report).
  std::vector<WorkItem> run_installation() {
    std::vector<WorkItem> items;
    uint8_t last_percent = 0;
    int empty_polls = 0;
    // The bound ends the loop if completion never comes.
    for (int polls = 0; polls < 10000; ++polls) {
      PolledEvent polled = poll();
      EXPECT_EQ(polled.error, Error::None);
      if (!polled.present) {
        ++empty_polls;
        continue;
      }
      // The screens' polling paces the simulation: two empty polls per step.
      EXPECT_EQ(empty_polls, 2) << "at poll " << polls;
      empty_polls = 0;
      const BackendEvent& event = polled.event;
      if (event.kind == BackendEventKind::completed) {
        // Completion is the last event of a run; nothing may follow it.
        EXPECT_FALSE(poll().present);
        return items;
      }
      EXPECT_EQ(event.kind, BackendEventKind::progress);
      const ProgressPayload& progress = event.payload.progress;
      EXPECT_GE(progress.percent, last_percent);
      // Progress never reports 100; the end of a run is signalled only by the completed event.
      EXPECT_LT(progress.percent, 100);
      last_percent = progress.percent;
      // An item reporting several times in a row, such as the copy, is recorded once; a newly
      // started item must report completed as 0 at its first event.
      if (items.empty() || items.back() != progress.item) {
        EXPECT_EQ(progress.completed, 0) << work_item_name(progress.item);
        items.push_back(progress.item);
      }
    }
    ADD_FAILURE() << "the installation never completed";
    return items;
  }
};

TEST_F(DemoEngineTest, DescribesItselfAndLeavesFourSlotsEmpty) {
  // The demo names itself DEMO, sets no flags and leaves set_event_sink, wake_fd, start_worker and
  // retry_boot_setup empty; the snapshot sizes match the fixture counts, and a fresh engine has no
  // event waiting.
  BackendDescription description = backend.ops->describe(backend.context);
  EXPECT_EQ(description.name, "DEMO");
  EXPECT_EQ(description.flags, 0u);
  EXPECT_EQ(backend.ops->set_event_sink, nullptr);
  EXPECT_EQ(backend.ops->wake_fd, nullptr);
  EXPECT_EQ(backend.ops->start_worker, nullptr);
  EXPECT_EQ(backend.ops->retry_boot_setup, nullptr);
  InventorySnapshot snapshot = backend.ops->snapshot(backend.context);
  EXPECT_EQ(snapshot.networks.size(), kDemoNetworkCount);
  EXPECT_EQ(snapshot.keymaps.size(), kDemoKeymapCount);
  EXPECT_EQ(snapshot.timezones.entries.size(), kDemoTimezoneCount);
  EXPECT_EQ(snapshot.disks.size(), kDemoDiskCount);
  EXPECT_EQ(snapshot.targets.size(), kDemoTargetCount);
  EXPECT_FALSE(poll().present);
}

// Review, then install over Wi-Fi with encryption, all through the interface.
TEST_F(DemoEngineTest, WholeInstallationOverWifiWithEncryption) {
  // A whole-disk review with no region; the plan_id it returns ties the install request below to
  // this plan.
  PlanSummary plan = review(ReviewRequest{"fixture-disk-3", std::nullopt, 0, 1, BootOrder::zox_first});
  InstallRequest request = valid_request();
  request.disk_id = "fixture-disk-3";
  request.encryption_passphrase = "disk secret";
  request.plan_id = plan.plan_id;
  // validate_request returns nullopt when it finds nothing wrong.
  ASSERT_EQ(backend.ops->validate_request(backend.context, request), std::nullopt);
  ASSERT_TRUE(backend.ops->begin_installation(backend.context, request).has_value());
  // A second begin while the first run is going is refused with Busy and leaves that run intact
  // for run_installation.
  EXPECT_EQ(backend.ops->begin_installation(backend.context, request).error(), Error::Busy);

  std::vector<WorkItem> items = run_installation();
  std::vector<WorkItem> expected;
  // With Wi-Fi and encryption, every work item runs in enum order except shared_esp.
  for (size_t i = 0; i < kWorkItemCount; ++i) {
    if (static_cast<WorkItem>(i) != WorkItem::shared_esp) expected.push_back(static_cast<WorkItem>(i));
  }
  EXPECT_EQ(items, expected);
  // reset after completion leaves nothing to poll.
  backend.ops->reset(backend.context);
  EXPECT_FALSE(poll().present);
}

TEST_F(DemoEngineTest, WiredInstallationSkipsEncryptionAndWifiItems) {
  InstallRequest request = valid_request();
  // Wired mode with empty network fields; no encryption passphrase is set.
  request.network = NetworkChoice{NetworkMode::wired, "", ""};
  ASSERT_TRUE(backend.ops->begin_installation(backend.context, request).has_value());
  std::vector<WorkItem> items = run_installation();
  // Wired without encryption leaves 18 items, and none of the four skipped ones may appear.
  EXPECT_EQ(items.size(), 18u);
  for (WorkItem skipped : {WorkItem::shared_esp, WorkItem::open_encryption, WorkItem::wifi_profile,
                           WorkItem::close_encryption}) {
    EXPECT_EQ(std::count(items.begin(), items.end(), skipped), 0) << work_item_name(skipped);
  }
}

// The copy reports 0, then 10 to 100 in tens, then completes; the overall
// percent follows the weights; a second installation copies from 0 again.
TEST_F(DemoEngineTest, CopyImageReportsInTenths) {
  InstallRequest request = valid_request();
  request.network = NetworkChoice{NetworkMode::offline, "", ""};
  // The second run checks that the copy percent of a finished installation does not carry over
  // into the next one.
  for (int run = 0; run < 2; ++run) {
    ASSERT_TRUE(backend.ops->begin_installation(backend.context, request).has_value());
    std::vector<uint8_t> copy_percents;
    for (;;) {
      // The default limit of three polls fits the installation pacing of one event per three
      // polls.
      BackendEvent event = next_event();
      if (event.kind == BackendEventKind::completed) break;
      ASSERT_EQ(event.kind, BackendEventKind::progress);
      if (event.payload.progress.item == WorkItem::copy_image) copy_percents.push_back(event.payload.progress.percent);
    }
    // 95 weight units count; four 1-weight items are done when the copy starts.
    std::vector<uint8_t> expected = {4};
    // The copy counts as 60 weight units, 6 per tenth, on top of 4 done units, over 95 in all.
    // Tenth 1 gives (400 + 600) / 95 = 10 and tenth 10 gives 6400 / 95 = 67; the copy's first
    // report gives 400 / 95 = 4.
    for (int tenth = 1; tenth <= 10; ++tenth) expected.push_back(static_cast<uint8_t>((400 + tenth * 600) / 95));
    // The copy's completing report repeats 67, since the later items' weights are not yet counted.
    expected.push_back(67);
    EXPECT_EQ(copy_percents, expected) << "run " << run;
  }
}

TEST_F(DemoEngineTest, ReviewsFollowTheFixtureDisks) {
  // Indices into the fixture targets: 0 is the protected ESP of disk 0, 2 its data partition, 3
  // its gap, 5 the partition of disk 1 and 6 the gap of disk 1.
  const InstallTarget* targets = demo_targets().data();
  // esp_number and root_number are the numbers the plan gives the new partitions, and preserved
  // counts the existing partitions kept. Disk 0 already has partitions 1 to 4, so its gap yields 5
  // and 6 and keeps four. Replacing partition 3 there gives the ESP number 3, gives the root the
  // next free number, 5, and keeps three.
  struct Case {
    const char* what;
    ReviewRequest request;
    uint64_t esp_number, root_number, preserved;
    uint8_t replaces;
  } cases[] = {
      {"gap of disk 0", {"fixture-disk-0", targets[3].region, 1, 0, BootOrder::keep_existing}, 5, 6, 4, 0},
      {"data partition of disk 0", {"fixture-disk-0", targets[2].region, 1, 1, BootOrder::zox_first}, 3, 5, 3, 1},
      {"partition of disk 1", {"fixture-disk-1", targets[5].region, 1, 0, BootOrder::zox_first}, 1, 2, 0, 1},
      {"gap of disk 1", {"fixture-disk-1", targets[6].region, 1, 0, BootOrder::zox_first}, 2, 3, 1, 0},
  };
  // Plan ids count up from 1 in this fresh engine, one per delivered plan.
  uint64_t plan_id = 0;
  for (const auto& c : cases) {
    PlanSummary plan = review(c.request);
    const GptRegion& region = *c.request.region;
    EXPECT_EQ(plan.plan_id, ++plan_id) << c.what;
    EXPECT_EQ(plan.ready, 1) << c.what;
    EXPECT_EQ(plan.status, 0) << c.what;
    EXPECT_EQ(plan.sector_size, 512u) << c.what;
    EXPECT_EQ(plan.area_start, region.start) << c.what;
    EXPECT_EQ(plan.area_sectors, region.size) << c.what;
    EXPECT_EQ(plan.esp.number, c.esp_number) << c.what;
    EXPECT_EQ(plan.esp.start, region.start) << c.what;
    // The ESP takes 2097152 sectors, 1 GiB at 512 bytes, from the region start; the root gets the
    // rest of the region directly after it.
    EXPECT_EQ(plan.esp.size, 2097152u) << c.what;
    EXPECT_EQ(plan.root.number, c.root_number) << c.what;
    EXPECT_EQ(plan.root.start, region.start + 2097152) << c.what;
    EXPECT_EQ(plan.root.size, region.size - 2097152) << c.what;
    EXPECT_EQ(plan.preserved_partitions, c.preserved) << c.what;
    EXPECT_EQ(plan.replaces_partition, c.replaces) << c.what;
    EXPECT_EQ(plan.free_space, 1) << c.what;
    EXPECT_EQ(plan.encrypt, c.request.encrypt) << c.what;
    EXPECT_EQ(plan.keep_existing, c.request.boot_order == BootOrder::keep_existing ? 1 : 0) << c.what;
    EXPECT_EQ(plan.windows_route, 1) << c.what;
    EXPECT_EQ(plan.grub_windows, 1) << c.what;
    EXPECT_EQ(plan.removes_stale_routes, 0) << c.what;
    // Only the first 36 characters of each PARTUUID array are compared.
    EXPECT_EQ(std::string_view(plan.esp.partuuid.data(), 36), kDemoEspPartuuid);
    EXPECT_EQ(std::string_view(plan.root.partuuid.data(), 36), kDemoRootPartuuid);
  }
}

TEST_F(DemoEngineTest, WholeDiskReviewIsInBytes) {
  // A whole-disk review of fixture-disk-71 with no region, the free-space value 0 and no
  // encryption.
  PlanSummary plan = review(ReviewRequest{"fixture-disk-71", std::nullopt, 0, 0, BootOrder::keep_existing});
  EXPECT_EQ(plan.ready, 1);
  // A sector size of 0 goes with a plan given in bytes. The ESP starts at 1048576 bytes (1 MiB)
  // and spans 1 GiB, so the root starts at 1048576 + 1073741824 = 1074790400.
  EXPECT_EQ(plan.sector_size, 0u);
  EXPECT_EQ(plan.area_start, 0u);
  EXPECT_EQ(plan.area_sectors, 0u);
  EXPECT_EQ(plan.esp.number, 1u);
  EXPECT_EQ(plan.esp.start, 1048576u);
  EXPECT_EQ(plan.esp.size, 1073741824u);
  EXPECT_EQ(plan.root.number, 2u);
  EXPECT_EQ(plan.root.start, 1074790400u);
  EXPECT_EQ(plan.root.size, 1073741824u);
  EXPECT_EQ(plan.preserved_partitions, 0u);
  EXPECT_EQ(plan.replaces_partition, 0);
  EXPECT_EQ(plan.windows_route, 0);
  EXPECT_EQ(plan.grub_windows, 0);
  EXPECT_EQ(plan.keep_existing, 1);
  EXPECT_EQ(plan.free_space, 0);
}

TEST_F(DemoEngineTest, RefusedReviews) {
  const InstallTarget* targets = demo_targets().data();
  GptRegion shifted = targets[6].region;
  // One sector past the real gap start, the region no longer names any target.
  shifted.start += 1;
  GptRegion upper_case = targets[5].region;
  // Turns the hex letters a to f into upper case by subtracting 32, leaving digits and dashes as
  // they are.
  for (char& c : upper_case.partuuid) c = static_cast<char>(c >= 'a' && c <= 'f' ? c - 32 : c);
  const struct {
    const char* what;
    ReviewRequest request;
  } refused[] = {
      {"unknown disk", {"fixture-disk-72", std::nullopt, 0, 0, BootOrder::zox_first}},
      {"free space without region", {"fixture-disk-0", std::nullopt, 1, 0, BootOrder::zox_first}},
      {"protected ESP", {"fixture-disk-0", targets[0].region, 1, 0, BootOrder::zox_first}},
      {"region of another disk", {"fixture-disk-0", targets[6].region, 1, 0, BootOrder::zox_first}},
      {"region that is not a target", {"fixture-disk-1", shifted, 1, 0, BootOrder::zox_first}},
  };
  // Every refusal uses InvalidPlan and queues no event, which the poll after the loop confirms.
  for (const auto& c : refused) {
    auto result = backend.ops->review_target(backend.context, c.request);
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_EQ(result.error(), Error::InvalidPlan) << c.what;
  }
  EXPECT_FALSE(poll().present);

  // PARTUUIDs compare without regard to case.
  ReviewRequest request{"fixture-disk-1", upper_case, 1, 0, BootOrder::zox_first};
  ASSERT_TRUE(backend.ops->review_target(backend.context, request).has_value());
  // A second review waits until the first plan has been delivered.
  EXPECT_EQ(backend.ops->review_target(backend.context, request).error(), Error::Busy);
  // Delivering the plan frees the engine for the next review.
  EXPECT_EQ(next_event(1).kind, BackendEventKind::plan_ready);
  EXPECT_TRUE(backend.ops->review_target(backend.context, request).has_value());
}

TEST_F(DemoEngineTest, ValidationReasons) {
  const struct {
    const char* what;
    // change edits a fresh copy of valid_request; expected is the single reason reported, or
    // nullopt.
    void (*change)(InstallRequest&);
    ValidationResult expected;
  } cases[] = {
      {"valid", [](InstallRequest&) {}, std::nullopt},
      {"unknown network", [](InstallRequest& r) { r.network.network_id = "fixture-wifi-72"; },
       ValidationReason::invalid_network},
      {"short passphrase", [](InstallRequest& r) { r.network.wifi_passphrase = "1234567"; },
       ValidationReason::missing_wifi_password},
      {"open network without passphrase",
       [](InstallRequest& r) { r.network = {NetworkMode::wifi, "fixture-wifi-9", ""}; }, std::nullopt},
      {"wired ignores the network fields",
       [](InstallRequest& r) { r.network = {NetworkMode::wired, "nonsense", ""}; }, std::nullopt},
      {"unknown keymap", [](InstallRequest& r) { r.keymap = "de-nodeadkeys"; }, ValidationReason::invalid_keymap},
      {"unknown time zone", [](InstallRequest& r) { r.timezone = "Europe/Paris"; },
       ValidationReason::invalid_timezone},
      {"no host name", [](InstallRequest& r) { r.hostname = ""; }, ValidationReason::missing_hostname},
      {"no user name", [](InstallRequest& r) { r.username = ""; }, ValidationReason::missing_username},
      {"any user name passes", [](InstallRequest& r) { r.username = "Root User!"; }, std::nullopt},
      {"no user password", [](InstallRequest& r) { r.user_password = ""; },
       ValidationReason::missing_user_password},
      {"no root password", [](InstallRequest& r) { r.root_password = ""; },
       ValidationReason::missing_root_password},
      {"unknown disk", [](InstallRequest& r) { r.disk_id = "fixture-disk-x"; }, ValidationReason::invalid_disk},
      {"empty encryption passphrase", [](InstallRequest& r) { r.encryption_passphrase = ""; },
       ValidationReason::missing_encryption_password},
      {"first reason wins",
       [](InstallRequest& r) {
         // Both the keymap and the host name are wrong; the keymap reason wins, so the keymap is
         // checked before the host name.
         r.keymap = "";
         r.hostname = "";
       },
       ValidationReason::invalid_keymap},
  };
  // begin_installation repeats the validation: it starts exactly when validate_request finds
  // nothing, and otherwise fails with InvalidPlan. The reset between cases stops a started run so
  // that the next begin is not Busy.
  for (const auto& c : cases) {
    InstallRequest request = valid_request();
    c.change(request);
    EXPECT_EQ(backend.ops->validate_request(backend.context, request), c.expected) << c.what;
    auto begun = backend.ops->begin_installation(backend.context, request);
    EXPECT_EQ(begun.has_value(), !c.expected.has_value()) << c.what;
    if (!begun) {
      EXPECT_EQ(begun.error(), Error::InvalidPlan) << c.what;
    }
    backend.ops->reset(backend.context);
  }
}

TEST_F(DemoEngineTest, ConnectionDeliversFourPhasesThenReady) {
  // fixture-wifi-9 is open, so an empty passphrase is accepted for it.
  ASSERT_TRUE(backend.ops->connect_network(backend.context, {NetworkMode::wifi, "fixture-wifi-9", ""}).has_value());
  EXPECT_EQ(backend.ops->connect_network(backend.context, {NetworkMode::wifi, "fixture-wifi-9", ""}).error(),
            Error::Busy);
  // While a connection runs, installation and review are Busy too.
  EXPECT_EQ(backend.ops->begin_installation(backend.context, valid_request()).error(), Error::Busy);
  EXPECT_EQ(backend.ops->review_target(backend.context, {"fixture-disk-0"}).error(), Error::Busy);
  // The connection phases arrive one per poll, 0 to 3, without the empty polls that an
  // installation step needs.
  for (uint8_t phase = 0; phase < 4; ++phase) {
    BackendEvent event = next_event(1);
    EXPECT_EQ(event.kind, BackendEventKind::connect_status);
    EXPECT_EQ(static_cast<uint8_t>(event.payload.connect_phase), phase);
  }
  EXPECT_EQ(next_event(1).kind, BackendEventKind::network_ready);
  EXPECT_FALSE(poll().present);
  // Once ready, the engine is idle and takes a new connection; eight characters are enough for the
  // secured fixture-wifi-0.
  EXPECT_TRUE(backend.ops->connect_network(backend.context, {NetworkMode::wifi, "fixture-wifi-0", "12345678"})
                  .has_value());
}

TEST_F(DemoEngineTest, RefusedConnections) {
  // A too-short passphrase, an empty one on a secured network, an unknown id, and the wired and
  // offline modes, which connect_network does not take.
  const NetworkRequest refused[] = {
      {NetworkMode::wifi, "fixture-wifi-0", "1234567"},
      {NetworkMode::wifi, "fixture-wifi-0", ""},
      {NetworkMode::wifi, "fixture-wifi-99", "12345678"},
      {NetworkMode::wired, "", ""},
      {NetworkMode::offline, "", ""},
  };
  for (const auto& request : refused) {
    auto result = backend.ops->connect_network(backend.context, request);
    ASSERT_FALSE(result.has_value()) << request.network_id;
    EXPECT_EQ(result.error(), Error::InvalidPlan);
  }
  EXPECT_FALSE(poll().present);
}

TEST_F(DemoEngineTest, InstallationRefusesOtherRequests) {
  ASSERT_TRUE(backend.ops->begin_installation(backend.context, valid_request()).has_value());
  // While an installation runs, connection and review are Busy.
  EXPECT_EQ(backend.ops->connect_network(backend.context, {NetworkMode::wifi, "fixture-wifi-9", ""}).error(),
            Error::Busy);
  EXPECT_EQ(backend.ops->review_target(backend.context, {"fixture-disk-0"}).error(), Error::Busy);
  backend.ops->reset(backend.context);
  // Six polls, two installation steps' worth, stay empty after reset, so no step of the stopped
  // run is still pending.
  for (int i = 0; i < 6; ++i) EXPECT_FALSE(poll().present);
  EXPECT_TRUE(backend.ops->review_target(backend.context, {"fixture-disk-0"}).has_value());
}

// Random interleavings of requests, resets and polls: every accepted request
// ends with exactly one final event of its own kind, nothing arrives unasked,
// and an installation's percent never goes back and stays below 100.
TEST_F(DemoEngineTest, RandomInterleavingsKeepTheProtocol) {
  const InstallTarget* targets = demo_targets().data();
  // The fixed seed keeps the walk repeatable.
  std::mt19937 random(20260825);
  // Models what the engine should be busy with; plans_owed counts plans that were accepted but not
  // yet delivered.
  enum class Outstanding { none, connect, install };
  Outstanding running = Outstanding::none;
  int plans_owed = 0;
  uint8_t last_percent = 0;
  int seen[9] = {};
  for (int step = 0; step < 200000; ++step) {
    switch (random() % 8) {
      case 0: {
        // fixture-wifi-99 is always refused; fixture-wifi-9 is accepted only when the engine is
        // idle.
        NetworkRequest request{NetworkMode::wifi, random() % 2 ? "fixture-wifi-9" : "fixture-wifi-99", ""};
        if (backend.ops->connect_network(backend.context, request)) {
          ASSERT_EQ(running, Outstanding::none);
          running = Outstanding::connect;
        }
        break;
      }
      case 1: {
        InstallRequest request = valid_request();
        if (random() % 2) request.encryption_passphrase = "disk secret";
        // One request in four lacks a host name and must be refused.
        if (random() % 4 == 0) request.hostname = "";
        if (backend.ops->begin_installation(backend.context, request)) {
          ASSERT_EQ(running, Outstanding::none);
          ASSERT_FALSE(request.hostname.empty());
          running = Outstanding::install;
          last_percent = 0;
        }
        break;
      }
      case 2: {
        // The random targets include protected and other refused ones, and the third value is
        // random too.
        const InstallTarget& target = targets[random() % kDemoTargetCount];
        ReviewRequest request{target.disk_id, target.region, static_cast<uint8_t>(random() % 2), 0,
                              BootOrder::zox_first};
        if (backend.ops->review_target(backend.context, request)) {
          // An accepted review implies that no plan was waiting and that no connection or
          // installation was running.
          ASSERT_EQ(plans_owed, 0);
          ASSERT_NE(running, Outstanding::connect);
          ASSERT_NE(running, Outstanding::install);
          ++plans_owed;
        }
        break;
      }
      case 3:
        // Resets are rare so that installations get to finish. The model ends only an installation
        // on reset and keeps a running connection and an owed plan, so the asserts below pass only
        // if reset leaves both in place.
        if (random() % 64 == 0) {
          backend.ops->reset(backend.context);
          if (running == Outstanding::install) running = Outstanding::none;
        }
        break;
      default: {
        PolledEvent polled = poll();
        ASSERT_EQ(polled.error, Error::None);
        if (!polled.present) break;
        const BackendEvent& event = polled.event;
        // The modulo keeps any kind inside the nine counters.
        ++seen[static_cast<size_t>(event.kind) % 9];
        switch (event.kind) {
          case BackendEventKind::plan_ready:
            ASSERT_EQ(plans_owed, 1);
            ASSERT_EQ(event.payload.plan.ready, 1);
            plans_owed = 0;
            break;
          case BackendEventKind::connect_status: ASSERT_EQ(running, Outstanding::connect); break;
          case BackendEventKind::network_ready:
            ASSERT_EQ(running, Outstanding::connect);
            running = Outstanding::none;
            break;
          case BackendEventKind::progress:
            ASSERT_EQ(running, Outstanding::install);
            ASSERT_GE(event.payload.progress.percent, last_percent);
            ASSERT_LT(event.payload.progress.percent, 100);
            last_percent = event.payload.progress.percent;
            break;
          case BackendEventKind::completed:
            ASSERT_EQ(running, Outstanding::install);
            running = Outstanding::none;
            break;
          // Any other kind of event fails the test.
          default: FAIL() << "the demo never sends " << backend_event_kind_name(event.kind);
        }
      }
    }
  }
  // The walk reached the end of every kind of request several times.
  EXPECT_GT(seen[static_cast<size_t>(BackendEventKind::plan_ready)], 10);
  EXPECT_GT(seen[static_cast<size_t>(BackendEventKind::network_ready)], 10);
  EXPECT_GT(seen[static_cast<size_t>(BackendEventKind::completed)], 10);
}

}  // namespace
}  // namespace zox
