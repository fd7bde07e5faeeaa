#include "installer/engine/backend_context.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <array>
#include <chrono>
#include <string>
#include <thread>

#include "installer/engine/until_taken_test.h"
#include "tests/fakes/log_capture.h"
#include "tests/fakes/scripted_backend.h"

namespace zox {
namespace {

using fakes::ScriptedBackend;

constexpr std::array<ChoiceEntry, 2> kKeymaps = {ChoiceEntry{"us", "English (US)"}, ChoiceEntry{"de", "German"}};
constexpr std::array<ChoiceEntry, 1> kNetworks = {ChoiceEntry{"net-1", "Home", std::nullopt, 1}};
constexpr std::array<ChoiceEntry, 3> kDisks = {
    ChoiceEntry{"disk-a", "Disk A 512 GB"}, ChoiceEntry{"disk-b", "Disk B 64 GB", "too small"},
    ChoiceEntry{"disk-c", "Disk C 1 TB"}};
const std::array<InstallTarget, 2> kTargets = {
    InstallTarget{.disk_id = "disk-a", .title = "Whole disk", .detail = "line 1\nline 2"},
    InstallTarget{.disk_id = "disk-b", .title = "Free space", .detail = "", .reason = "too small"}};

// The engine as discovery would hand it over: a scripted backend with a sink
// slot and the lists above.
struct Fixture {
  ScriptedBackend engine;
  Error discovery_error = Error::None;
  std::unique_ptr<BackendContext> context;
  BackendInterface backend;

  Fixture() {
    engine.has_set_event_sink = true;
    engine.snapshot.keymaps = kKeymaps;
    engine.snapshot.networks = kNetworks;
    engine.snapshot.disks = kDisks;
    engine.snapshot.targets = kTargets;
    engine.snapshot.step_titles = install_step_titles();
    engine.snapshot.wifi_status = WifiStatus::available;
    auto made = BackendContext::create({this, discover});
    EXPECT_TRUE(made.has_value());
    context = std::move(*made);
    backend = context->interface();
  }

  static Result<BackendInterface> discover(void* self, const std::atomic<uint8_t>*) {
    auto& fixture = *static_cast<Fixture*>(self);
    if (fixture.discovery_error != Error::None) return fail(fixture.discovery_error);
    return fakes::scripted_backend_interface(fixture.engine);
  }

  bool wait_wake(int timeout_ms = 10000) {
    pollfd entry{backend.ops->wake_fd(backend.context), POLLIN, 0};
    return ::poll(&entry, 1, timeout_ms) == 1;
  }

  // Starts the worker and waits until its snapshot is adopted. The worker's
  // one wake byte before any request comes after the adoption, so taking it
  // here leaves the pipe to the next request.
  void start() {
    ASSERT_TRUE(backend.ops->start_worker(backend.context).has_value());
    ASSERT_TRUE(wait_wake());
    EXPECT_FALSE(backend.ops->poll_event(backend.context).present);
    ASSERT_FALSE(backend.ops->snapshot(backend.context).disks.empty());
  }

  // The next event, waiting for the wake byte as the screens do.
  BackendEvent next_event() {
    for (int tries = 0; tries < 1000; ++tries) {
      PolledEvent polled = backend.ops->poll_event(backend.context);
      if (polled.present) return polled.event;
      EXPECT_TRUE(wait_wake(100) || tries < 999);
    }
    ADD_FAILURE() << "no event";
    return {};
  }
};

InstallRequest valid_request() {
  InstallRequest request;
  request.network = {NetworkMode::wifi, "net-1", "passphrase-1"};
  request.keymap = "us";
  request.timezone = "Etc/UTC";
  request.hostname = "host";
  request.username = "user";
  request.user_password = "secret-user";
  request.root_password = "secret-root";
  request.disk_id = "disk-a";
  request.encryption_passphrase = "secret-disk";
  request.plan_id = 7;
  return request;
}

TEST(BackendContext, BeforeDiscoveryEverythingIsRefused) {
  Fixture f;
  InventorySnapshot empty = f.backend.ops->snapshot(f.backend.context);
  EXPECT_TRUE(empty.disks.empty() && empty.keymaps.empty() && empty.targets.empty() && empty.networks.empty());
  EXPECT_EQ(f.backend.ops->validate_request(f.backend.context, valid_request()), ValidationReason::invalid_disk);
  EXPECT_EQ(f.backend.ops->begin_installation(f.backend.context, valid_request()).error(), Error::Busy);
  EXPECT_EQ(f.backend.ops->connect_network(f.backend.context, valid_request().network).error(), Error::Busy);
  EXPECT_EQ(f.backend.ops->review_target(f.backend.context, ReviewRequest{"disk-a"}).error(), Error::Busy);
  EXPECT_EQ(f.backend.ops->retry_boot_setup(f.backend.context, std::nullopt).error(), Error::Busy);
  EXPECT_FALSE(f.backend.ops->poll_event(f.backend.context).present);
  EXPECT_EQ(f.engine.validate_calls, 0u);
}

TEST(BackendContext, DiscoveryIsLoggedAndItsListsAdopted) {
  LogCapture log;
  Fixture f;
  f.start();
  InventorySnapshot snapshot = f.backend.ops->snapshot(f.backend.context);
  ASSERT_EQ(snapshot.disks.size(), 3u);
  EXPECT_EQ(snapshot.disks[1].detail, "too small");
  EXPECT_NE(snapshot.disks[0].id.data(), kDisks[0].id.data());  // a copy
  ASSERT_EQ(snapshot.targets.size(), 2u);
  EXPECT_EQ(snapshot.targets[1].reason, "too small");
  EXPECT_EQ(snapshot.keymaps.data(), kKeymaps.data());  // by reference
  EXPECT_TRUE(f.engine.sink.present);
  // A second start does nothing.
  EXPECT_TRUE(f.backend.ops->start_worker(f.backend.context).has_value());
  EXPECT_TRUE(f.context->stop_worker().has_value());
  EXPECT_FALSE(f.engine.sink.present);
  EXPECT_EQ(f.engine.resets, 1u);
  std::string text = log.text();
  EXPECT_NE(text.find("INFO backend=discovery_started\n"), std::string::npos) << text;
  EXPECT_NE(text.find("INFO backend=discovery_completed disks=3 keymaps=2 timezones=0 wifi_networks=1 "
                      "wifi_status=available\n"),
            std::string::npos)
      << text;
}

TEST(BackendContext, UnreadEventsKeepTheNextRequestOut) {
  Fixture f;
  f.start();
  f.engine.events.push_back({BackendEvent::network_ready(), 1});
  ASSERT_TRUE(until_taken([&] { return f.backend.ops->connect_network(f.backend.context, valid_request().network); }).has_value());
  ASSERT_TRUE(f.wait_wake());
  // The worker is idle again (validation, which ignores the ring, passes
  // once the worker no longer holds the lock), but the screens have not read
  // its answer.
  ValidationResult validation = ValidationReason::invalid_disk;
  for (int i = 0; i < 1000 && validation; ++i) {
    validation = f.backend.ops->validate_request(f.backend.context, valid_request());
    if (validation) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(validation, std::nullopt);
  EXPECT_EQ(f.backend.ops->review_target(f.backend.context, ReviewRequest{"disk-a"}).error(), Error::Busy);
  EXPECT_EQ(f.next_event().kind, BackendEventKind::network_ready);
  EXPECT_EQ(f.engine.last_network_id, "net-1");
  EXPECT_TRUE(f.backend.ops->review_target(f.backend.context, ReviewRequest{"disk-a"}).has_value());
}

TEST(BackendContext, InvalidBeginStoresNothing) {
  Fixture f;
  f.start();
  f.engine.validation = ValidationReason::missing_hostname;
  EXPECT_EQ(until_taken([&] { return f.backend.ops->begin_installation(f.backend.context, valid_request()); }).error(), Error::InvalidPlan);
  // The slot is free: another request is taken at once.
  f.engine.events.push_back({BackendEvent::plan_ready(PlanSummary{.plan_id = 3, .ready = 1}), 1});
  ASSERT_TRUE(until_taken([&] { return f.backend.ops->review_target(f.backend.context, ReviewRequest{"disk-c"}); }).has_value());
  BackendEvent event = f.next_event();
  EXPECT_EQ(event.kind, BackendEventKind::plan_ready);
  EXPECT_EQ(event.payload.plan.plan_id, 3u);
  EXPECT_TRUE(f.context->stop_worker().has_value());
  EXPECT_EQ(f.engine.begin_calls, 0u);
  EXPECT_EQ(f.engine.review_calls, 1u);
  EXPECT_EQ(f.engine.last_disk_id, "disk-c");
}

TEST(BackendContext, FailedCopyRefusesAndTheNextRequestIsTaken) {
  Fixture f;
  f.start();
  int copies = 0;
  // The sixth copy (the user password) fails after the secret network
  // passphrase was copied.
  f.context->copier().refuse = [&] { return ++copies == 6; };
  EXPECT_EQ(until_taken([&] { return f.backend.ops->begin_installation(f.backend.context, valid_request()); }).error(), Error::BackendFailure);
  EXPECT_EQ(copies, 6);
  f.context->copier().refuse = nullptr;
  f.engine.events.push_back({BackendEvent::completed(), 1});
  ASSERT_TRUE(until_taken([&] { return f.backend.ops->begin_installation(f.backend.context, valid_request()); }).has_value());
  EXPECT_EQ(f.next_event().kind, BackendEventKind::completed);
  EXPECT_TRUE(f.context->stop_worker().has_value());
  EXPECT_EQ(f.engine.begin_calls, 1u);
  EXPECT_EQ(f.engine.last_hostname, "host");
  EXPECT_TRUE(f.engine.last_request_encrypted);
}

TEST(BackendContext, PollWhileTheLockIsHeldAnswersNothingThenDelivers) {
  Fixture f;
  f.start();
  f.engine.events.push_back({BackendEvent::network_ready(), 1});
  ASSERT_TRUE(until_taken([&] { return f.backend.ops->connect_network(f.backend.context, valid_request().network); }).has_value());
  ASSERT_TRUE(f.wait_wake());
  std::mutex step;
  std::condition_variable changed;
  bool held = false, release = false;
  std::thread holder([&] {
    auto lock = f.context->hold_lock();
    std::unique_lock guard(step);
    held = true;
    changed.notify_all();
    changed.wait(guard, [&] { return release; });
  });
  {
    std::unique_lock guard(step);
    changed.wait(guard, [&] { return held; });
  }
  EXPECT_FALSE(f.backend.ops->poll_event(f.backend.context).present);
  {
    std::lock_guard guard(step);
    release = true;
    changed.notify_all();
  }
  holder.join();
  PolledEvent polled = f.backend.ops->poll_event(f.backend.context);
  ASSERT_TRUE(polled.present);
  EXPECT_EQ(polled.event.kind, BackendEventKind::network_ready);
}

struct SubstituteCase {
  const char* name;
  void (*script)(ScriptedBackend&);
  BackendRequestKind kind;
  BackendEventKind expected;
  const char* log_line;  // the worker's error line, or null
};

const SubstituteCase kSubstitutes[] = {
    {"refused connect", [](ScriptedBackend& e) { e.connect_error = Error::InvalidPlan; },
     BackendRequestKind::connect_network, BackendEventKind::connect_result,
     "ERROR backend=begin_failed cause=InvalidPlan"},
    {"review without a review slot", [](ScriptedBackend& e) { e.has_review_target = false; },
     BackendRequestKind::review_target, BackendEventKind::plan_ready,
     "ERROR backend=begin_failed cause=BackendFailure"},
    {"retry without a retry slot", [](ScriptedBackend& e) { e.has_retry_boot_setup = false; },
     BackendRequestKind::retry_boot_setup, BackendEventKind::retry_status,
     "ERROR backend=begin_failed cause=InvalidPlan"},
    {"refused begin", [](ScriptedBackend& e) { e.begin_error = Error::Busy; }, BackendRequestKind::begin_installation,
     BackendEventKind::failed, "ERROR backend=begin_failed cause=Busy"},
    {"begin that ends without an event", [](ScriptedBackend&) {}, BackendRequestKind::begin_installation,
     BackendEventKind::failed, nullptr},
    {"retry whose stepping fails",
     [](ScriptedBackend& e) { e.events.push_back(PolledEvent{.error = Error::TargetChanged}); },
     BackendRequestKind::retry_boot_setup, BackendEventKind::retry_status,
     "ERROR backend=execution_failed cause=TargetChanged"},
    {"connect whose stepping yields only interim events",
     [](ScriptedBackend& e) { e.events.push_back({BackendEvent::connect_status(ConnectPhase::dns), 1}); },
     BackendRequestKind::connect_network, BackendEventKind::connect_result, nullptr},
};

Result<void> send(BackendInterface backend, BackendRequestKind kind) {
  switch (kind) {
    case BackendRequestKind::begin_installation:
      return backend.ops->begin_installation(backend.context, valid_request());
    case BackendRequestKind::connect_network:
      return backend.ops->connect_network(backend.context, valid_request().network);
    case BackendRequestKind::review_target:
      return backend.ops->review_target(backend.context, ReviewRequest{"disk-a"});
    case BackendRequestKind::retry_boot_setup:
      break;
  }
  return backend.ops->retry_boot_setup(backend.context, "secret-disk");
}

TEST(BackendContext, EachKindGetsItsSubstituteFinalEvent) {
  for (const SubstituteCase& c : kSubstitutes) {
    LogCapture log;
    Fixture f;
    c.script(f.engine);
    f.start();
    ASSERT_TRUE(until_taken([&] { return send(f.backend, c.kind); }).has_value()) << c.name;
    BackendEvent event = f.next_event();
    EXPECT_EQ(event.kind, c.expected) << c.name;
    switch (c.expected) {
      case BackendEventKind::connect_result:
        EXPECT_EQ(event.payload.connect_stage, ConnectValidationStage::https) << c.name;
        break;
      case BackendEventKind::plan_ready:
        EXPECT_EQ(event.payload.plan.plan_id, 0u);
        EXPECT_EQ(event.payload.plan.ready, 0);
        EXPECT_EQ(event.payload.plan.status, kPlanStatusUnavailable);
        break;
      case BackendEventKind::retry_status:
        EXPECT_EQ(event.payload.retry.boot_files_ready + event.payload.retry.retry_possible +
                      event.payload.retry.passphrase_required,
                  0)
            << c.name;
        break;
      default:
        EXPECT_EQ(event.payload.failure, FailureReason::operation_failed) << c.name;
    }
    EXPECT_FALSE(f.backend.ops->poll_event(f.backend.context).present) << c.name;
    EXPECT_TRUE(f.context->stop_worker().has_value());
    std::string text = log.text();
    if (c.log_line)
      EXPECT_NE(text.find(c.log_line), std::string::npos) << c.name << "\n" << text;
    else
      EXPECT_EQ(text.find("ERROR"), std::string::npos) << c.name << "\n" << text;
  }
}

TEST(BackendContext, ProgressFloodOccupiesOneSlot) {
  Fixture f;
  fakes::ScriptedGate gate;
  f.engine.poll_gate = &gate;
  f.start();
  std::vector<BackendEvent> flood;
  flood.push_back(BackendEvent::stage_step(1));
  for (uint32_t i = 0; i < 100000; ++i)
    flood.push_back(BackendEvent::progress(WorkItem::copy_image, false, static_cast<uint8_t>(i * 99 / 100000)));
  f.engine.sink_bursts.push_back(std::move(flood));
  f.engine.events.push_back({BackendEvent::completed(), 1});
  ASSERT_TRUE(until_taken([&] { return f.backend.ops->begin_installation(f.backend.context, valid_request()); }).has_value());
  // The engine holds at the gate once the whole flood went through its sink.
  gate.wait_until_waiting();
  BackendEvent step = f.next_event();
  EXPECT_EQ(step.kind, BackendEventKind::stage_step);
  BackendEvent progress = f.next_event();
  EXPECT_EQ(progress.kind, BackendEventKind::progress);
  EXPECT_EQ(progress.payload.progress.percent, 98);
  EXPECT_FALSE(f.backend.ops->poll_event(f.backend.context).present);
  gate.open();
  EXPECT_EQ(f.next_event().kind, BackendEventKind::completed);
  EXPECT_TRUE(f.context->stop_worker().has_value());
  for (Error error : f.engine.sink_results) ASSERT_EQ(error, Error::None);
}

// A proxy whose worker never runs: the test pushes as the worker does and
// polls as the screens do.
struct BareProxy {
  std::unique_ptr<BackendContext> proxy;
  BackendInterface backend;

  BareProxy() {
    auto made = BackendContext::create({nullptr, [](void*, const std::atomic<uint8_t>*) -> Result<BackendInterface> {
                                          return fail(Error::NotSupported);
                                        }});
    EXPECT_TRUE(made.has_value());
    proxy = std::move(*made);
    backend = proxy->interface();
  }

  // Whether the wake descriptor turns readable within `timeout_ms`.
  bool readable(int timeout_ms) const {
    pollfd entry{backend.ops->wake_fd(backend.context), POLLIN, 0};
    return ::poll(&entry, 1, timeout_ms) == 1;
  }
};

// The screens' loop over a flood: it sleeps in poll on the wake descriptor
// (at most 100 ms, then it tries once anyway) and takes events until none is
// left. Every event pushed while it reads reaches it, the last one
// included, and once everything is taken the descriptor is quiet, so the
// loop never spins on a readable pipe with nothing to take.
TEST(BackendContext, WakeDescriptorFollowsAFloodAndFallsQuiet) {
  BareProxy bare;
  BackendContext& proxy = *bare.proxy;
  BackendInterface backend = bare.backend;
  for (int round = 0; round < 20; ++round) {
    std::thread pusher([&] {
      for (uint32_t i = 0; i < 20000; ++i)
        ASSERT_TRUE(proxy.push_event(BackendEvent::progress(WorkItem::copy_image, false, 1)).has_value());
      // Pushes until the final event finds a free slot behind the merged
      // progress.
      while (!proxy.push_event(BackendEvent::completed()).has_value()) std::this_thread::yield();
    });
    bool completed = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!completed && std::chrono::steady_clock::now() < deadline) {
      (void)bare.readable(100);
      for (PolledEvent polled = backend.ops->poll_event(backend.context); polled.present;
           polled = backend.ops->poll_event(backend.context))
        completed = completed || polled.event.kind == BackendEventKind::completed;
    }
    pusher.join();
    EXPECT_TRUE(completed) << round;
    // What is still waiting (a progress event behind a busy lock, say) is
    // taken by the next tries, and then nothing wakes the screens.
    for (int tries = 0; tries < 1000 && backend.ops->poll_event(backend.context).present; ++tries) {
    }
    EXPECT_FALSE(backend.ops->poll_event(backend.context).present) << round;
    EXPECT_FALSE(bare.readable(0)) << round;
  }
}

// One pusher, one event a round, against two pollers: one that spins on the
// poll, so that its poll often lands while the pusher is between its event
// and its wake byte, and one that sleeps on the descriptor as the screens do
// and polls once it turns readable, which the byte's write often lets run
// before the pusher goes on. The poll after a wake-up takes the byte that
// caused it, and once the push has returned one more poll leaves the
// descriptor quiet: a byte that no poll reads would wake the screens' loop
// on every pass with nothing to take.
TEST(BackendContext, PollersNeverLeaveTheDescriptorReadable) {
  constexpr int kRounds = 20000;
  for (const bool sleeps : {false, true}) {
    const char* poller = sleeps ? "sleeping poller" : "spinning poller";
    BareProxy bare;
    BackendContext& proxy = *bare.proxy;
    BackendInterface backend = bare.backend;
    auto poll = [&] { return backend.ops->poll_event(backend.context).present != 0; };
    std::atomic<int> asked{0}, pushed{0};
    std::thread pusher([&] {
      for (int round = 1; round <= kRounds; ++round) {
        while (asked.load(std::memory_order_acquire) < round) std::this_thread::yield();
        EXPECT_TRUE(proxy.push_event(BackendEvent::network_ready()).has_value());
        pushed.store(round, std::memory_order_release);
      }
    });
    int woken_for_nothing = 0, stuck = 0;
    for (int round = 1; round <= kRounds; ++round) {
      asked.store(round, std::memory_order_release);
      if (sleeps) {
        ASSERT_TRUE(bare.readable(60'000)) << poller << " " << round;
        EXPECT_TRUE(poll()) << poller << " " << round;
        woken_for_nothing += bare.readable(0);
      } else {
        while (!poll()) {
        }
      }
      while (pushed.load(std::memory_order_acquire) < round) std::this_thread::yield();
      EXPECT_FALSE(poll());
      if (bare.readable(0)) {
        ++stuck;
        // Empties the pipe so the next round starts clean.
        char drain[64];
        while (::read(backend.ops->wake_fd(backend.context), drain, sizeof drain) > 0) {
        }
      }
    }
    pusher.join();
    EXPECT_EQ(woken_for_nothing, 0) << poller << ": polls after a wake-up that left the byte";
    EXPECT_EQ(stuck, 0) << poller << ": rounds that left the descriptor readable with nothing to take";
  }
}

TEST(BackendContext, SeventeenthWaitingEventEndsTheWorker) {
  Fixture f;
  f.start();
  f.engine.sink_bursts.push_back(
      std::vector<BackendEvent>(17, BackendEvent::connect_status(ConnectPhase::address_route)));
  f.engine.events.push_back({BackendEvent::network_ready(), 1});
  ASSERT_TRUE(until_taken([&] { return f.backend.ops->connect_network(f.backend.context, valid_request().network); }).has_value());
  while (!f.context->worker_ended()) ASSERT_TRUE(f.wait_wake());
  EXPECT_EQ(f.context->stop_worker().error(), Error::EventQueueFull);
  ASSERT_EQ(f.engine.sink_results.size(), 17u);
  EXPECT_EQ(f.engine.sink_results[15], Error::None);
  EXPECT_EQ(f.engine.sink_results[16], Error::EventQueueFull);
  // The sixteen waiting events are still handed out.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(f.next_event().kind, BackendEventKind::connect_status);
  EXPECT_FALSE(f.backend.ops->poll_event(f.backend.context).present);
}

TEST(BackendContext, FailedDiscoverySendsOneFailedEventAndStaysDown) {
  LogCapture log;
  Fixture f;
  f.discovery_error = Error::LsblkFailed;
  ASSERT_TRUE(f.backend.ops->start_worker(f.backend.context).has_value());
  BackendEvent event = f.next_event();
  EXPECT_EQ(event.kind, BackendEventKind::failed);
  EXPECT_EQ(event.payload.failure, FailureReason::operation_failed);
  EXPECT_EQ(f.context->stop_worker().error(), Error::LsblkFailed);
  EXPECT_FALSE(f.backend.ops->poll_event(f.backend.context).present);
  EXPECT_EQ(f.backend.ops->start_worker(f.backend.context).error(), Error::BackendFailure);
  EXPECT_EQ(f.backend.ops->connect_network(f.backend.context, valid_request().network).error(), Error::Busy);
  EXPECT_TRUE(f.backend.ops->snapshot(f.backend.context).disks.empty());
  EXPECT_NE(log.text().find("ERROR backend=discovery_failed cause=LsblkFailed\n"), std::string::npos);
}

// Failed installations refresh the snapshot on the worker while the screens
// keep reading it without a lock; every list they hold stays readable.
TEST(BackendContext, RefreshesWhileTheScreensReadSnapshots) {
  Fixture f;
  f.start();
  constexpr int kFailures = 40;
  for (int i = 0; i < kFailures; ++i) f.engine.events.push_back({BackendEvent::failed(FailureReason::validation_changed), 1});
  InventorySnapshot first = f.backend.ops->snapshot(f.backend.context);
  int failed_seen = 0, begun = 0;
  size_t bytes_read = 0;
  while (failed_seen < kFailures) {
    if (begun == failed_seen && f.backend.ops->begin_installation(f.backend.context, valid_request())) ++begun;
    InventorySnapshot now = f.backend.ops->snapshot(f.backend.context);
    ASSERT_EQ(now.disks.size(), 3u);
    for (size_t d = 0; d < now.disks.size(); ++d) {
      ASSERT_EQ(now.disks[d].label, kDisks[d].label);
      ASSERT_EQ(first.disks[d].id, kDisks[d].id);  // an old generation stays
      bytes_read += now.disks[d].label.size();
    }
    ASSERT_EQ(now.targets[0].detail, "line 1\nline 2");
    PolledEvent polled = f.backend.ops->poll_event(f.backend.context);
    if (polled.present) {
      ASSERT_EQ(polled.event.kind, BackendEventKind::failed);
      ++failed_seen;
    }
  }
  EXPECT_GT(bytes_read, 0u);
  EXPECT_TRUE(f.context->stop_worker().has_value());
  EXPECT_EQ(f.context->generation_count(), 1u + kFailures);
}

TEST(BackendContext, StopWhileExecutingPushesNoFinalEvent) {
  Fixture f;
  fakes::ScriptedGate gate;
  f.engine.poll_gate = &gate;
  f.start();
  f.engine.events.push_back({BackendEvent::network_ready(), 1});
  ASSERT_TRUE(until_taken([&] { return f.backend.ops->connect_network(f.backend.context, valid_request().network); }).has_value());
  gate.wait_until_waiting();
  // The worker is executing: no second request, no validation.
  EXPECT_EQ(f.backend.ops->review_target(f.backend.context, ReviewRequest{"disk-a"}).error(), Error::Busy);
  EXPECT_EQ(f.backend.ops->validate_request(f.backend.context, valid_request()), ValidationReason::invalid_disk);
  f.context->request_stop();
  gate.open();
  EXPECT_TRUE(f.context->stop_worker().has_value());
  // Stopped while executing: the final event is not pushed.
  EXPECT_FALSE(f.backend.ops->poll_event(f.backend.context).present);
}

}  // namespace
}  // namespace zox
