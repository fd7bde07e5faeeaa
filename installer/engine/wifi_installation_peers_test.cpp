// An installation over Wi-Fi through the engine, inside the simulated live
// medium and in a network and mount namespace of this process: the engine's
// connection check joins the network through the fake iwd and proves the
// link against real peers (systemd-networkd on a veth pair, getent, curl and
// an HTTPS server with a test CA, as script.connect_validation_testbed sets
// them up), which leaves the engine's record of the joined network and its
// iwd profile. The installation then looks at the link once more before the
// disk is touched, partitions a loop disk through the bench's
// systemd-repart and hands the plan to a recording pipeline, which copies
// the recorded profile into the new root with the real profile copier.
// Run by script.wifi_installation_testbed; skipped anywhere else.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "installer/blockdev/sysfs_walker.h"
#include "installer/engine/connect_peers_test.h"
#include "installer/engine/installation_run_test.h"
#include "installer/engine/installer_engine.h"
#include "installer/install/artifact_store.h"
#include "installer/install/installation.h"
#include "installer/storage/install_targets.h"
#include "installer/wifi/profile_copy.h"
#include "installer/wifi/wifi_connect.h"
#include "tests/fakes/fake_iwd_session.h"
#include "tests/fakes/log_capture.h"
#include "tests/fakes/loop_device.h"
#include "tests/fakes/patient_runner.h"
#include "tests/fakes/test_files.h"
#include "tests/fakes/testbed_disk.h"

namespace zox {
namespace {

namespace fs = std::filesystem;
using run_test::RecordingInstaller;
using run_test::RequestTexts;
using run_test::sha256_of;

constexpr uint64_t kBenchMinimum = 1ull << 30;
constexpr const char* kPassphrase = "correct horse";
constexpr const char* kLiveProfile = "/var/lib/iwd/Home.psk";

// The commands the engine ran, by program, around the system's runner with
// the bench's generous deadlines.
struct RecordingRunner {
  CommandRunner inner = fakes::patient_system_runner();
  std::vector<std::string> programs;

  CommandRunner runner() { return {this, run}; }
  static Result<CommandResult> run(void* context, const CommandSpec& spec) {
    auto* self = static_cast<RecordingRunner*>(context);
    self->programs.push_back(spec.argv.empty() ? std::string() : spec.argv[0]);
    return self->inner(spec);
  }
};

// The Wi-Fi side of discovery, over the fake iwd on the world's bus.
struct WifiSide {
  std::unique_ptr<FakeIwdSession> iwd = std::make_unique<FakeIwdSession>(peer_station_lines(kLiveProfile));
  SystemInventory system;

  bool start() {
    if (!iwd->ready()) return false;
    auto holder = std::make_unique<IwdBusHolder>();
    sd_bus* raw = nullptr;
    if (sd_bus_open_system(&raw) < 0) return false;
    holder->bus.reset(raw);
    system.bus_holder = std::move(holder);
    system.wifi_connector = wifi_connector(*system.bus_holder);
    add_peer_networks(system);
    system.keymaps.rows = {ChoiceEntry{"us", "English (US)"}};
    std::array<TimezoneEntry, 1> zones{TimezoneEntry{.name = "Europe/Berlin", .label = "Europe/Berlin"}};
    system.timezones.entries.assign(zones.begin(), zones.end());
    system.wifi_status = WifiStatus::available;
    return true;
  }
};

// The engine over one fresh empty disk, as the media run builds it.
struct EngineBench {
  RecordingRunner runner;
  RecordingInstaller installer;
  SysfsContext sysfs;
  ArtifactStore store = real_artifact_store();
  // The real pipeline, as the media run sets it up, when a test asks for it.
  InstallerContext pipeline;
  std::optional<InstallerEngine> engine;
  std::string disk;
  std::string disk_id;

  ~EngineBench() {
    if (engine && engine->plan().repart_plan) store.discard_attempt(store.context, engine->plan().repart_plan->attempt);
  }

  Result<void> start(const std::string& serial, const SystemInventory& system, bool real_pipeline = false) {
    // The real pipeline needs room for the installed system's growth.
    disk = TRY(make_testbed_disk({"--size", real_pipeline ? "8G" : "4G", "--serial", serial, "empty"}));
    disk_id = "serial:" + serial;
    pipeline.runner = runner.runner();
    pipeline.profile_copier = iwd_profile_copier();
    pipeline.console_options = "console=tty0";
    EngineConfig config{.runner = runner.runner(),
                        .walker = make_sysfs_walker(sysfs),
                        .artifacts = store,
                        .installer = real_pipeline ? installer_backend(pipeline) : installer.table(),
                        .minimum_target_bytes = kBenchMinimum};
    DiskInventory disks = TRY(collect_disk_inventory(config.runner, config.walker, kBenchMinimum));
    InstallTargetList targets = TRY(collect_install_targets(disks, kBenchMinimum));
    engine.emplace(config, system, std::move(disks), std::move(targets));
    return {};
  }

  BackendInterface backend() { return engine->interface(); }

  // Steps the engine until nothing is left to read.
  std::vector<BackendEvent> drain() {
    std::vector<BackendEvent> events;
    BackendInterface b = backend();
    for (PolledEvent polled = b.ops->poll_event(b.context); polled.present; polled = b.ops->poll_event(b.context))
      events.push_back(polled.event);
    return events;
  }

  // The connection check of Home, to its last event.
  std::vector<BackendEvent> connect_home() {
    BackendInterface b = backend();
    NetworkRequest request{.mode = NetworkMode::wifi, .network_id = "wifi:home", .wifi_passphrase = kPassphrase};
    if (!b.ops->connect_network(b.context, request)) return {};
    return drain();
  }

  // The review of the whole disk; the plan's id, 0 when none is ready.
  uint32_t review() {
    BackendInterface b = backend();
    if (!b.ops->review_target(b.context, ReviewRequest{disk_id})) return 0;
    for (const BackendEvent& event : drain())
      if (event.kind == BackendEventKind::plan_ready && event.payload.plan.ready) return event.payload.plan.plan_id;
    return 0;
  }

  // Begins the installation over Wi-Fi and steps it to its end.
  std::vector<BackendEvent> install(uint32_t plan_id, std::string_view network_id) {
    RequestTexts texts;
    texts.disk_id = disk_id;
    texts.wifi = true;
    OwnedInstallRequest owned = texts.owned();
    owned.network.network_id = std::string(network_id);
    InstallRequest request = owned.view();
    request.plan_id = plan_id;
    BackendInterface b = backend();
    if (!b.ops->begin_installation(b.context, request)) return {};
    return drain();
  }
};

std::string last_kind(const std::vector<BackendEvent>& events) {
  return events.empty() ? "none" : std::string(backend_event_kind_name(events.back().kind));
}

// What the pipeline's profile step does with the plan's profile: the real
// copier into the new root's iwd directory, which it makes as the step does.
struct TargetProfile {
  std::string copied = "not asked";
  std::string text;
  std::string owner_mode;

  void copy_into(const std::string& root_device, const WifiProfileRef& profile) {
    const std::string root = "/run/testbed/wifi-target";
    fs::create_directories(root);
    if (::mount(root_device.c_str(), root.c_str(), "ext4", 0, nullptr) != 0) {
      copied = "the root did not mount";
      return;
    }
    const std::string directory = root + "/var/lib/iwd";
    if (run_tool({"/usr/bin/install", "--directory", "--mode=0700", "--owner=root", "--group=root", directory})) {
      ProfileCopier copier = iwd_profile_copier();
      auto done = copier.copy(copier.context, directory, profile);
      copied = std::string(error_name(done ? Error::None : done.error()));
      text = read_text(directory + "/" + profile.file_name);
      struct stat status {};
      if (::stat((directory + "/" + profile.file_name).c_str(), &status) == 0)
        owner_mode = std::to_string(status.st_uid) + ":" + std::to_string(status.st_mode & 07777);
    }
    ::umount(root.c_str());
    ::rmdir(root.c_str());
  }
};

class WifiInstallationPeers : public ConnectPeersTest {
 protected:
  const char* script() const override { return "script.wifi_installation_testbed"; }
  void SetUp() override {
    ConnectPeersTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ::mkdir("/run/zox", 0700);
    run_test::ensure_live_account();
    peers_->set_servers({"https://mirror.zox.invalid/core/os/x86_64"});
    peers_->set_status(200);
    ASSERT_TRUE(peers_->trust_test_ca(true));
    set_peer_link(true);
    ASSERT_TRUE(peers_->world().wait_for(true));
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator("/var/lib/iwd", ignored)) fs::remove(entry.path(), ignored);
  }
  void TearDown() override {
    if (!in_testbed() || peers_ == nullptr) return;
    set_peer_link(true);
    ASSERT_TRUE(peers_->trust_test_ca(false));
  }
};

TEST_F(WifiInstallationPeers, TheCheckedNetworkAndItsProfileReachTheInstallation) {
  // Reading a capture ends it: the installation's lines get their own.
  std::optional<LogCapture> log(std::in_place);
  WifiSide wifi;
  ASSERT_TRUE(wifi.start());
  EngineBench bench;
  auto started = bench.start("WIFIRUN", wifi.system);
  ASSERT_TRUE(started) << error_name(started.error()) << log->text();

  std::vector<BackendEvent> checked = bench.connect_home();
  ASSERT_EQ(last_kind(checked), "network_ready") << log->text();
  const WifiConnectionRecord& record = bench.engine->wifi_connection();
  ASSERT_TRUE(record.connected_network);
  EXPECT_EQ(*record.connected_network, "wifi:home");
  ASSERT_TRUE(record.profile);
  EXPECT_EQ(record.profile->file_name, "Home.psk");
  struct stat live {};
  ASSERT_EQ(::stat(kLiveProfile, &live), 0);
  EXPECT_EQ(record.profile->entry.inode, live.st_ino);
  const size_t associations = wifi.iwd->count("net.connman.iwd.Network.Connect");
  const size_t looks = wifi.iwd->count("org.freedesktop.DBus.ObjectManager.GetManagedObjects");

  uint32_t plan_id = bench.review();
  ASSERT_NE(plan_id, 0u) << log->text();
  TargetProfile target;
  bench.installer.during = [&](const InstallPlan& plan) {
    if (plan.has_wifi_profile) target.copy_into(std::string(plan.target_device), plan.wifi_profile);
  };
  log.emplace();
  std::vector<BackendEvent> installed = bench.install(plan_id, "wifi:home");
  const std::string text = log->text();
  ASSERT_EQ(last_kind(installed), "completed") << text;

  // The last look at the link comes after the accounts and before the disk.
  const size_t start = text.find("INFO connect_validation=start mode=wifi final=true\n");
  const size_t stage = text.find("INFO connect_validation=stage name=association_auth final=true\n");
  const size_t success = text.find("INFO connect_validation=result success mode=wifi final=true\n");
  const size_t disk = text.find("stage=start id=final_target_source_revalidation");
  ASSERT_NE(start, std::string::npos) << text;
  EXPECT_LT(text.find("stage=start id=account_connectivity_preflight"), start);
  EXPECT_LT(start, stage);
  EXPECT_LT(stage, success);
  EXPECT_NE(success, std::string::npos) << text;
  EXPECT_LT(success, disk);
  // It asked iwd and did not join again.
  EXPECT_EQ(wifi.iwd->count("net.connman.iwd.Network.Connect"), associations);
  EXPECT_GT(wifi.iwd->count("org.freedesktop.DBus.ObjectManager.GetManagedObjects"), looks);

  ASSERT_TRUE(bench.installer.plan);
  const run_test::RecordedPlan& plan = *bench.installer.plan;
  EXPECT_EQ(plan.has_wifi_profile, 1);
  ASSERT_TRUE(plan.wifi_profile);
  EXPECT_EQ(plan.wifi_profile->file_name, "Home.psk");
  EXPECT_EQ(plan.wifi_profile->entry.name, "Home.psk");
  EXPECT_EQ(plan.wifi_profile->entry.inode, live.st_ino);
  EXPECT_EQ(plan.wifi_profile->entry.size, static_cast<uint64_t>(live.st_size));
  EXPECT_EQ(target.copied, "None");
  EXPECT_EQ(target.text, read_text(kLiveProfile));
  EXPECT_FALSE(target.text.empty());
  EXPECT_EQ(target.owner_mode, "0:384");  // root, 0600
}

// The same through the real pipeline: its profile step makes the new
// system's iwd directory and copies the checked network's profile with the
// real copier, so the installed system joins that network by itself.
TEST_F(WifiInstallationPeers, TheRealPipelineLeavesTheCheckedProfileInTheNewSystem) {
  std::optional<LogCapture> log(std::in_place);
  WifiSide wifi;
  ASSERT_TRUE(wifi.start());
  EngineBench bench;
  auto started = bench.start("WIFIREAL", wifi.system, /* real_pipeline= */ true);
  ASSERT_TRUE(started) << error_name(started.error()) << log->text();
  ASSERT_EQ(last_kind(bench.connect_home()), "network_ready") << log->text();
  uint32_t plan_id = bench.review();
  ASSERT_NE(plan_id, 0u) << log->text();
  log.emplace();
  std::vector<BackendEvent> installed = bench.install(plan_id, "wifi:home");
  const std::string text = log->text();
  ASSERT_EQ(last_kind(installed), "completed") << text;
  EXPECT_NE(text.find("INFO connect_validation=result success mode=wifi final=true\n"), std::string::npos) << text;
  bool profile_done = false;
  for (const BackendEvent& event : installed)
    if (event.kind == BackendEventKind::progress && event.payload.progress.item == WorkItem::wifi_profile &&
        event.payload.progress.completed)
      profile_done = true;
  EXPECT_TRUE(profile_done);
  // The pipeline's own commands ran: the first-boot settings and the
  // firmware entry.
  for (const char* program : {"/usr/bin/systemd-firstboot", "/usr/bin/efibootmgr"})
    EXPECT_NE(std::find(bench.runner.programs.begin(), bench.runner.programs.end(), program),
              bench.runner.programs.end())
        << program;

  // The new root, read-only and without replaying its journal.
  const std::string root = "/run/testbed/wifi-installed";
  fs::create_directories(root);
  ASSERT_EQ(::mount((bench.disk + "p2").c_str(), root.c_str(), "ext4", MS_RDONLY, "noload"), 0);
  const std::string profile = root + "/var/lib/iwd/Home.psk";
  const std::string copied = read_text(profile);
  struct stat file {}, folder {};
  const bool stated = ::stat(profile.c_str(), &file) == 0 && ::stat((root + "/var/lib/iwd").c_str(), &folder) == 0;
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(root + "/var/lib/iwd")) left.push_back(entry.path().filename());
  ::umount(root.c_str());
  ::rmdir(root.c_str());
  EXPECT_EQ(copied, read_text(kLiveProfile));
  EXPECT_FALSE(copied.empty());
  ASSERT_TRUE(stated);
  EXPECT_EQ(file.st_uid, 0u);
  EXPECT_EQ(file.st_mode & 07777, 0600u);
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
  EXPECT_EQ(left, std::vector<std::string>{"Home.psk"}) << "no temporary file is left";
}

// After the check, the link must still be the one checked: each change
// ends the run as ConnectivityLost, reported as connectivity_lost, before a
// single disk command, with the disk byte for byte as it was.
TEST_F(WifiInstallationPeers, ChangesAfterTheCheckStopTheRunBeforeTheDisk) {
  struct Case {
    const char* name;
    std::function<void(WifiSide&)> change;
    std::string network = "wifi:home";  // the request's
    // The cause of the failed look at the link; none when the run stops
    // before it, empty for any cause.
    std::optional<std::string> cause;
  };
  const Case cases[] = {
      {"the request names another network than the one checked", nullptr, "wifi:cafe", std::nullopt},
      {"the station joined another network",
       [](WifiSide&) {
         ASSERT_EQ(run_program_status({"/usr/bin/busctl", "--system", "call", "net.connman.iwd", kPeerCafePath,
                                       "net.connman.iwd.Network", "Connect"}),
                   0);
       },
       "wifi:home", "ConnectionNotVerified"},
      {"iwd went away", [](WifiSide& wifi) { wifi.iwd.reset(); }, "wifi:home", ""},
      {"the link lost its route",
       [](WifiSide&) {
         set_peer_link(false);
         ASSERT_TRUE(peers_->world().wait_for(false));
       },
       "wifi:home", "RouteTimeout"},
  };
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<LogCapture> log(std::in_place);
    set_peer_link(true);
    ASSERT_TRUE(peers_->world().wait_for(true));
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator("/var/lib/iwd", ignored)) fs::remove(entry.path(), ignored);
    WifiSide wifi;
    ASSERT_TRUE(wifi.start());
    EngineBench bench;
    auto started = bench.start("WIFILOST" + std::to_string(serial++), wifi.system);
    ASSERT_TRUE(started) << error_name(started.error()) << log->text();
    ASSERT_EQ(last_kind(bench.connect_home()), "network_ready") << log->text();
    uint32_t plan_id = bench.review();
    ASSERT_NE(plan_id, 0u) << log->text();
    if (c.change) c.change(wifi);

    const std::string before = sha256_of(bench.disk);
    log.emplace();
    const size_t commands_before = bench.runner.programs.size();
    std::vector<BackendEvent> events = bench.install(plan_id, c.network);
    const std::string text = log->text();
    ASSERT_EQ(last_kind(events), "failed") << text;
    EXPECT_EQ(failure_reason_name(events.back().payload.failure), "connectivity_lost");
    EXPECT_FALSE(bench.installer.plan);
    EXPECT_NE(text.find("installation=operation_failed stage=account_connectivity_preflight cause=ConnectivityLost"),
              std::string::npos)
        << text;
    if (!c.cause) {
      EXPECT_EQ(text.find("connect_validation=stage"), std::string::npos) << text;
    } else {
      std::string line = "ERROR connect_validation=result failure=association_auth mode=wifi final=true cause=";
      if (!c.cause->empty()) line += *c.cause + "\n";
      EXPECT_NE(text.find(line), std::string::npos) << text;
    }
    // The run asked only for the accounts; after it the failure handling
    // reads the disks again for the screens, which writes nothing.
    std::vector<std::string> run_commands(bench.runner.programs.begin() + commands_before,
                                          bench.runner.programs.end());
    auto refresh = std::find(run_commands.begin(), run_commands.end(), "/usr/bin/lsblk");
    for (auto program = run_commands.begin(); program != refresh; ++program)
      EXPECT_EQ(*program, "/usr/bin/getent");
    EXPECT_EQ(sha256_of(bench.disk), before);
    set_peer_link(true);
  }
}

}  // namespace
}  // namespace zox
