// Stopping the backend worker cancels the work it is running: the worker's
// task flag reaches the engine and, through it, the command or the Wi-Fi
// wait in progress, which another thread's stop ends at once instead of
// after the work is done. The commands and the association here run until
// their cancel flag is set.

#include <gtest/gtest.h>

#include <poll.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "installer/engine/app_context.h"
#include "installer/engine/backend_context.h"
#include "installer/engine/discovery_script_test.h"
#include "installer/engine/installation_run_test.h"
#include "installer/engine/installer_engine.h"
#include "installer/engine/system_discovery.h"
#include "installer/engine/until_taken_test.h"
#include "tests/fakes/log_capture.h"
#include "tests/fakes/scripted_runner.h"

namespace zox {
namespace {

using fakes::RecordedCommand;
using fakes::ScriptedReply;
using fakes::ScriptedRunner;

ScriptedReply until_canceled() {
  ScriptedReply reply;
  reply.runs_until_canceled = true;
  return reply;
}

// Set once the connection check has asked iwd to join.
std::atomic<bool> g_joining{false};

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// The backend proxy over a real engine whose commands are scripted. The
// engine is built on the worker from the flag the worker hands discovery,
// with one disk and a reviewed whole-disk plan for it.
struct WorkerBench {
  ScriptedRunner script;
  run_test::RecordingInstaller pipeline;
  IwdBusHolder bus;
  SystemInventory inventory;
  std::array<TimezoneEntry, 1> zones{TimezoneEntry{.name = "Europe/Berlin", .label = "Europe/Berlin"}};
  std::unique_ptr<InstallerEngine> engine;
  std::atomic<const std::atomic<uint8_t>*> handed_flag{nullptr};
  std::unique_ptr<BackendContext> proxy;
  BackendInterface backend;

  WorkerBench() {
    inventory.keymaps.rows = {ChoiceEntry{"us", "English (US)"}};
    inventory.timezones.entries.assign(zones.begin(), zones.end());
    inventory.station_path = "/net/connman/iwd/0/4";
    inventory.network_records = {
        IwdNetworkRecord{.id = "wifi:cafe", .object_path = "/c", .ssid = "Cafe", .security = WifiSecurity::open}};
    inventory.networks = {ChoiceEntry{"wifi:cafe", "Cafe", std::nullopt, 0}};
    inventory.wifi_connector = WifiConnector{&bus, join_until_canceled, nullptr, true};
    inventory.profile_snapshotter = ProfileSnapshotter{nullptr, empty_profiles};
    auto made = BackendContext::create({this, discover});
    EXPECT_TRUE(made.has_value());
    proxy = std::move(*made);
    backend = proxy->interface();
  }

  // An association that iwd never completes: only the caller's cancel flag
  // ends its wait.
  static Result<void> join_until_canceled(IwdBusHolder&, std::string_view, const IwdNetworkRecord&, Secret*,
                                          uint64_t, const std::atomic<uint8_t>* cancel) {
    g_joining = true;
    for (int i = 0; i < 120'000; ++i) {
      if (cancel_requested(cancel)) return fail(Error::Canceled);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return fail(Error::AssociationTimeout);
  }
  static Result<ProfileSnapshot> empty_profiles(void*, std::string_view directory) {
    ProfileSnapshot snapshot;
    snapshot.directory =
        ProfileEntry{.name = std::string(directory), .mode = 0700, .kind = ProfileEntryKind::directory};
    return snapshot;
  }

  static Result<BackendInterface> discover(void* context, const std::atomic<uint8_t>* cancel) {
    auto& self = *static_cast<WorkerBench*>(context);
    self.handed_flag = cancel;
    DiskInventory disks;
    DiskEntry& disk = disks.disks.emplace_back();
    disk.id = "wwn:target";
    disk.eligible = 1;
    disks.choices.push_back(ChoiceEntry{disk.id, disk.id});
    EngineConfig config{.runner = self.script.runner(), .installer = self.pipeline.table(), .cancel = cancel};
    self.engine = std::make_unique<InstallerEngine>(config, self.inventory, std::move(disks), InstallTargetList{});
    TargetPlan plan;
    plan.present = 1;
    plan.plan_id = 4;
    plan.disk_id = "wwn:target";
    self.engine->adopt_plan(std::move(plan));
    return self.engine->interface();
  }

  void start() {
    ASSERT_TRUE(backend.ops->start_worker(backend.context).has_value());
    pollfd entry{backend.ops->wake_fd(backend.context), POLLIN, 0};
    ASSERT_EQ(::poll(&entry, 1, 120'000), 1);
    ASSERT_FALSE(backend.ops->poll_event(backend.context).present);
  }

  // Whether the work has reached what blocks it: a command or the
  // association.
  bool blocked() const { return !script.calls().empty() || g_joining.load(); }
};

InstallRequest wired_request() {
  InstallRequest request;
  request.network = {NetworkMode::wired, "", ""};
  request.keymap = "us";
  request.timezone = "Europe/Berlin";
  request.hostname = "zox-box";
  request.username = "ada";
  request.user_password = "user secret";
  request.root_password = "root secret";
  request.disk_id = "wwn:target";
  request.plan_id = 4;
  return request;
}


// The media run's teardown while a request's work is blocked: in the
// installation's first command, the review's first disk listing, or the
// connection check's wait for iwd. The stop ends it at once with Canceled,
// and the work reports that cause; nothing reaches the pipeline.
TEST(WorkerCancel, StoppingTheWorkerCancelsTheRequestInProgress) {
  struct Case {
    const char* name;
    std::function<Result<void>(BackendInterface)> ask;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"installation",
       [](BackendInterface b) { return b.ops->begin_installation(b.context, wired_request()); },
       {"ERROR stage=failed id=account_connectivity_preflight",
        "ERROR installation=operation_failed stage=account_connectivity_preflight cause=Canceled"}},
      {"review",
       [](BackendInterface b) { return b.ops->review_target(b.context, ReviewRequest{.disk_id = "wwn:target"}); },
       {"ERROR stage=failed id=plan_target_source_validation", "WARN target_review=unavailable cause=Canceled"}},
      {"connection check",
       [](BackendInterface b) { return b.ops->connect_network(b.context, {NetworkMode::wifi, "wifi:cafe", ""}); },
       {"ERROR wifi=connection_failed security=open cause=Canceled",
        "ERROR connect_validation=result failure=association_auth cause=Canceled"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_joining = false;
    LogCapture log;
    WorkerBench bench;
    bench.script.otherwise(until_canceled());
    bench.start();
    ASSERT_NE(bench.handed_flag.load(), nullptr);
    ASSERT_EQ(until_taken([&] { return c.ask(bench.backend); }), Result<void>{});
    for (int i = 0; i < 120'000 && !bench.blocked(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(bench.blocked());

    // As media_session_teardown does it, from the screens' thread.
    EXPECT_EQ(bench.proxy->stop_worker(), Result<void>{});
    for (const RecordedCommand& call : bench.script.calls()) EXPECT_TRUE(call.has_cancel) << call.argv.front();
    EXPECT_FALSE(bench.pipeline.plan.has_value());
    const std::string text = log.text();
    for (const std::string& line : c.lines) EXPECT_TRUE(contains(text, line)) << line << "\n" << text;
    EXPECT_FALSE(contains(text, "cause=Timeout")) << text;
  }
}

// Discovery runs on the worker before any request: a stop while it lists
// the keyboard layouts ends it there, and the worker ends with Canceled.
// The backend proxy whose worker runs the media run's discovery on `app`,
// started.
std::unique_ptr<BackendContext> start_discovery(AppContext& app) {
  auto made = BackendContext::create({&app, [](void* context, const std::atomic<uint8_t>* cancel) {
                                        return discover_system(*static_cast<AppContext*>(context), cancel);
                                      }});
  EXPECT_TRUE(made.has_value());
  if (!made) return nullptr;
  BackendInterface backend = (*made)->interface();
  EXPECT_TRUE(backend.ops->start_worker(backend.context).has_value());
  return std::move(*made);
}

TEST(WorkerCancel, StoppingTheWorkerCancelsDiscovery) {
  LogCapture log;
  ScriptedRunner script;
  const std::vector<std::string> keymaps = {"/usr/bin/localectl", "list-keymaps", "--no-pager"};
  script.on(keymaps, until_canceled());
  AppContext app;
  app.runner = script.runner();
  std::unique_ptr<BackendContext> started = start_discovery(app);
  ASSERT_NE(started, nullptr);
  BackendContext& proxy = *started;
  ASSERT_TRUE(script.wait_for_call(keymaps));

  EXPECT_EQ(proxy.stop_worker(), fail(Error::Canceled));
  std::vector<RecordedCommand> calls = script.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls.front().argv, keymaps);
  EXPECT_TRUE(calls.front().has_cancel);
  EXPECT_FALSE(app.engine);
  EXPECT_TRUE(contains(log.text(), "ERROR backend=discovery_failed cause=Canceled"));
}

// Discovery's Wi-Fi scan, past the layouts and zones, waits on an iwd that
// never finishes scanning (on a system bus of the test's own). A stop while
// it polls ends discovery at the scan's next poll with Canceled, instead of
// after the scan's 20 s, and nothing reads as a Wi-Fi failure.
TEST(WorkerCancel, StoppingTheWorkerCancelsTheWifiScan) {
  EndlessScanIwd peers;
  ASSERT_TRUE(peers.ready());
  LogCapture log;
  ScriptedRunner script;
  script_choices(script);
  AppContext app;
  app.runner = script.runner();
  std::unique_ptr<BackendContext> started = start_discovery(app);
  ASSERT_NE(started, nullptr);
  constexpr std::string_view kPoll = "org.freedesktop.DBus.Properties.Get";
  for (int i = 0; i < 60'000 && peers.iwd->count(kPoll) < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const size_t polls_before = peers.iwd->count(kPoll);
  ASSERT_GE(polls_before, 2u);

  EXPECT_EQ(started->stop_worker(), fail(Error::Canceled));
  // One poll may have been on its way; a scan left to its deadline would
  // have polled some two hundred times more.
  EXPECT_LE(peers.iwd->count(kPoll), polls_before + 1);
  EXPECT_EQ(peers.iwd->count("net.connman.iwd.Station.GetOrderedNetworks"), 0u);
  for (const RecordedCommand& call : script.calls()) EXPECT_NE(call.argv.front(), "/usr/bin/lsblk");
  EXPECT_FALSE(app.engine);
  const std::string text = log.text();
  EXPECT_TRUE(contains(text, "ERROR backend=discovery_failed cause=Canceled")) << text;
  EXPECT_FALSE(contains(text, "wifi=discovery_failed")) << text;
}

}  // namespace
}  // namespace zox
