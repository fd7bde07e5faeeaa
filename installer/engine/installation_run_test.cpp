/*
 * Tests run_installation without any disk: ScriptedRun wires a scripted command runner, an event
 * log behind EngineReporting, an empty DiskInventory, a default TargetPlan and a recording
 * pipeline into one InstallationRun. Each test builds an OwnedInstallRequest from RequestTexts,
 * runs it, and checks the error, which commands ran, which events reached the sink and whether the
 * pipeline was ever handed a plan. Because no disks are listed, a run that gets through every
 * preflight check ends with TargetDisappeared at the disk look-up, so that error marks a passed
 * preflight. The last test calls boot_failure_status and is_boot_phase_failure directly.
 */
#include "installer/engine/installation_run.h"

#include <gtest/gtest.h>

#include "installer/engine/installation_run_test.h"
#include "tests/fakes/log_capture.h"
#include "tests/fakes/scripted_runner.h"

namespace zox {
namespace {

using fakes::ScriptedReply;
using fakes::ScriptedRunner;
using run_test::exits;
using run_test::EventLog;
using run_test::RecordingInstaller;
using run_test::RequestTexts;

// The argv of one getent lookup, in the form used both to script the runner's reply and to compare
// with the recorded commands.
std::vector<std::string> getent(std::string database, std::string key) {
  return {"/usr/bin/getent", std::move(database), std::move(key)};
}

// A run over a scripted runner: nothing but the account lookups is
// scripted, so any disk command would show up as unscripted.
struct ScriptedRun {
  ScriptedRunner runner;
  EventLog events;
  EngineReporting reporting;
  DiskInventory disks;
  TargetPlan plan;
  RecordingInstaller installer;
  InstallationRun run;

  // `first` answers its command before the defaults do.
  explicit ScriptedRun(std::optional<std::pair<std::vector<std::string>, ScriptedReply>> first = std::nullopt) {
    if (first) runner.on(first->first, first->second);
    reporting.set_sink(events.sink());
    run.runner = runner.runner();
    run.installer = installer.table();
    run.reporting = &reporting;
    run.disk_inventory = &disks;
    run.plan = &plan;
    // getent exits 2 when the key is not found, so by default the requested name "ada" clashes
    // with neither an account nor a group.
    runner.on(getent("passwd", "ada"), exits(2));
    runner.on(getent("group", "ada"), exits(2));
    // The live account with uid 1000 passes the check; the third case shows that uid 1001 is
    // refused as InvalidSourceAccount.
    runner.on(getent("passwd", "zox"), exits(0, "zox:x:1000:1000::/home/zox:/bin/sh\n"));
  }
};

TEST(InstallationRun, AccountProblemsEndTheRunBeforeAnyDiskCommand) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    ScriptedReply reply;
    Error expected;
  };
  const Case cases[] = {
      {"an account of that name", getent("passwd", "ada"), exits(0, "ada:x:1001:1001::/home/ada:/bin/sh\n"),
       Error::AccountAlreadyExists},
      {"a group of that name", getent("group", "ada"), exits(0, "ada:x:1001:\n"), Error::AccountAlreadyExists},
      {"the live account has uid 1001", getent("passwd", "zox"), exits(0, "zox:x:1001:1000::/home/zox:/bin/sh\n"),
       Error::InvalidSourceAccount},
  };
  for (const Case& c : cases) {
    LogCapture log;
    // The case's reply is registered first, so it replaces the default answer for that one lookup.
    ScriptedRun s(std::pair(c.argv, c.reply));
    RequestTexts texts;
    OwnedInstallRequest request = texts.owned();
    auto ran = run_installation(s.run, request);
    ASSERT_FALSE(ran) << c.name;
    EXPECT_EQ(error_name(ran.error()), error_name(c.expected)) << c.name;
    // Only account lookups ran, so the failure came before any disk command.
    for (const auto& argv : s.runner.argvs()) EXPECT_EQ(argv[0], "/usr/bin/getent") << c.name;
    EXPECT_TRUE(s.runner.unscripted().empty()) << c.name;
    EXPECT_FALSE(s.installer.plan) << c.name;
    // run_installation queues nothing final on an error, so the test writes the failure lines
    // itself and then checks that the stage is account_connectivity_preflight.
    log_installation_failure(s.reporting, ran.error());
    const std::string text = log.text();
    EXPECT_NE(text.find("stage=failed id=account_connectivity_preflight"), std::string::npos) << c.name;
    EXPECT_NE(text.find(std::string("installation=operation_failed stage=account_connectivity_preflight cause=") +
                        std::string(error_name(c.expected))),
              std::string::npos)
        << c.name;
    EXPECT_FALSE(s.reporting.execution_lent()) << c.name;
  }
}

// What the pipeline will read from the live medium is checked in the
// preflight, before the disk is looked up, let alone written.
TEST(InstallationRun, ALiveMediumThePipelineCouldNotFinishWithEndsThePreflight) {
  LogCapture log;
  ScriptedRun s;
  // With the live-source check failing, the run asks the pipeline exactly once and stops after the
  // account lookups.
  s.installer.live_source = Error::InvalidHardwareProfile;
  RequestTexts texts;
  OwnedInstallRequest request = texts.owned();
  auto ran = run_installation(s.run, request);
  ASSERT_FALSE(ran);
  EXPECT_EQ(error_name(ran.error()), "InvalidHardwareProfile");
  EXPECT_EQ(s.installer.live_source_checks, 1);
  for (const auto& argv : s.runner.argvs()) EXPECT_EQ(argv[0], "/usr/bin/getent");
  // "progress preflight" with no "done" line: the preflight item is started but never completed.
  EXPECT_EQ(s.events.lines(), std::vector<std::string>{"progress preflight"});
  EXPECT_FALSE(s.installer.plan);
}

TEST(InstallationRun, LiveAccountNameSkipsTheClashCheck) {
  ScriptedRun s;
  RequestTexts texts;
  texts.username = "zox";
  OwnedInstallRequest request = texts.owned();
  auto ran = run_installation(s.run, request);
  // No disks were listed: the run stops at the disk look-up.
  ASSERT_FALSE(ran);
  // Both preflight events appear, so every account and connectivity check passed before the empty
  // inventory stopped the run.
  EXPECT_EQ(ran.error(), Error::TargetDisappeared);
  EXPECT_EQ(s.runner.argvs(), (std::vector<std::vector<std::string>>{getent("passwd", "zox")}));
  EXPECT_EQ(s.events.lines(), (std::vector<std::string>{"progress preflight", "progress preflight done"}));
}

TEST(InstallationRun, WithoutThePipelineNothingIsStarted) {
  for (bool with_install : {false, true}) {
    ScriptedRun s;
    // Run once with no pipeline at all and once with the recording one; both lose
    // check_live_source below.
    s.run.installer = with_install ? s.installer.table() : InstallerBackend{};
    // A pipeline that cannot check the live medium first is as good as none.
    s.run.installer.check_live_source = nullptr;
    RequestTexts texts;
    OwnedInstallRequest request = texts.owned();
    auto ran = run_installation(s.run, request);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error(), Error::BackendFailure);
    // Not even getent ran, so the pipeline's completeness is checked before the account lookups.
    EXPECT_TRUE(s.runner.calls().empty());
    EXPECT_TRUE(s.events.lines().empty());
  }
}

// A connector whose wait answers what the test says.
struct FakeLink {
  Error wait_error = Error::None;
  int waits = 0;
  uint64_t timeout_us = 0;
  static Result<void> wait(IwdBusHolder&, std::string_view, const IwdNetworkRecord& network, uint64_t timeout_us,
                           const std::atomic<uint8_t>*) {
    // The wait is a plain static function so it fits the connector's function slot; it reaches the
    // case's FakeLink through `current`, which each case sets before its run.
    FakeLink* self = current;
    self->waits++;
    self->timeout_us = timeout_us;
    // The listed networks put "wifi:home" second, so this also shows the run finds the network by
    // id, not by position.
    EXPECT_EQ(network.id, "wifi:home");
    if (self->wait_error != Error::None) return fail(self->wait_error);
    return {};
  }
  static inline FakeLink* current = nullptr;
};

TEST(InstallationRun, FinalWifiCheck) {
  struct Case {
    const char* name;
    std::optional<std::string_view> connected;
    bool profile;
    bool connector;
    Error wait_error;
    std::string cause;  // empty: the check passed or failed before the link was looked at
    bool passes;
  };
  // Only the last two cases get as far as the link itself and log an association_auth failure with
  // a cause; the first three pass or fail on the recorded state alone.
  const Case cases[] = {
      {"still joined", "wifi:home", true, true, Error::None, "", true},
      {"never validated", std::nullopt, true, true, Error::None, "", false},
      {"validated another network", "wifi:cafe", true, true, Error::None, "", false},
      {"no profile recorded", "wifi:home", false, true, Error::None, "", false},
      {"no connector", "wifi:home", true, false, Error::None, "WifiUnavailable", false},
      {"link gone", "wifi:home", true, true, Error::Timeout, "Timeout", false},
  };
  IwdBusHolder holder;
  std::vector<IwdNetworkRecord> networks(2);
  networks[0].id = "wifi:cafe";
  networks[1].id = "wifi:home";
  WifiProfileRef profile;
  for (const Case& c : cases) {
    LogCapture log;
    ScriptedRun s;
    FakeLink link{c.wait_error};
    FakeLink::current = &link;
    s.run.wifi.connected_network = c.connected;
    s.run.wifi.profile = c.profile ? &profile : nullptr;
    if (c.connector) s.run.wifi.connector = {&holder, nullptr, &FakeLink::wait, true};
    s.run.wifi.station_path = "/net/connman/iwd/0/4";
    s.run.wifi.networks = networks;
    RequestTexts texts;
    texts.wifi = true;
    OwnedInstallRequest request = texts.owned();
    auto ran = run_installation(s.run, request);
    ASSERT_FALSE(ran) << c.name;
    // A passing Wi-Fi check leaves the run to stop at the empty disk look-up, which the
    // failure-reason mapping turns into validation_changed; every failing case becomes
    // ConnectivityLost.
    EXPECT_EQ(error_name(ran.error()), c.passes ? "TargetDisappeared" : "ConnectivityLost") << c.name;
    EXPECT_EQ(failure_reason_name(failure_reason_for(ran.error())),
              c.passes ? "validation_changed" : "connectivity_lost")
        << c.name;
    const std::string text = log.text();
    EXPECT_NE(text.find("INFO connect_validation=start mode=wifi final=true"), std::string::npos) << c.name;
    if (c.passes) {
      // The wait is given kFinalWifiWaitUs, 45'000'000 µs, that is 45 seconds.
      EXPECT_EQ(link.timeout_us, 45'000'000u);
      EXPECT_NE(text.find("INFO connect_validation=result success mode=wifi final=true"), std::string::npos);
    }
    if (!c.cause.empty()) {
      EXPECT_NE(text.find("ERROR connect_validation=result failure=association_auth mode=wifi final=true cause=" +
                          c.cause),
                std::string::npos)
          << c.name << text;
    }
  }
}

TEST(InstallationRun, BootPhaseFailuresKeepWhatTheRetryRecordSays) {
  RecordingInstaller installer;
  // The record claims the boot files were not ready, so the firmware case below shows the run
  // overriding that field, while retry_possible and passphrase_required come straight from the
  // record.
  installer.retry = {.boot_files_ready = 0, .retry_possible = 1, .passphrase_required = 1};
  RetryStatus firmware = boot_failure_status(installer.table(), Error::FirmwareIncomplete);
  // A firmware failure comes after the boot files, so they count as ready (1) even though the
  // record says 0.
  EXPECT_EQ(firmware.boot_files_ready, 1);
  EXPECT_EQ(firmware.retry_possible, 1);
  EXPECT_EQ(firmware.passphrase_required, 1);
  RetryStatus files = boot_failure_status(installer.table(), Error::BootFilesIncomplete);
  // For BootFilesIncomplete the record's 0 stands.
  EXPECT_EQ(files.boot_files_ready, 0);
  EXPECT_EQ(files.retry_possible, 1);
  // A backend with no retry_status function offers no retry.
  RetryStatus without = boot_failure_status(InstallerBackend{}, Error::FirmwareIncomplete);
  EXPECT_EQ(without.retry_possible, 0);
  EXPECT_TRUE(is_boot_phase_failure(Error::BootFilesIncomplete));
  EXPECT_TRUE(is_boot_phase_failure(Error::FirmwareIncomplete));
  // A failed repart execution is a partitioning failure, not a boot-phase one, so a boot retry
  // cannot repair it.
  EXPECT_FALSE(is_boot_phase_failure(Error::RepartExecuteFailed));
}

}  // namespace
}  // namespace zox
