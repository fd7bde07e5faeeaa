/*
 * Drives the installer engine through its BackendInterface table, the function pointers the proxy
 * calls, covering request validation, the match between a begun installation and the reviewed
 * plan, failed runs and reviews, the boot retry, the connection check and the event queue. Most
 * tests build an EngineFixture with scripted commands, store a plan with adopt_plan as a review
 * would leave it, then call begin, review, retry or connect and read the answers with poll_event.
 * poll_event first runs any pending connection check or installation to its end and then hands out
 * one queued event, so a test sees a whole run's events one poll at a time. The
 * TestbedInstallerEngine tests skip themselves outside the block-device testbed and use real
 * disks, sysfs, tools and the real staging store.
 */
#include "installer/engine/installer_engine.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cctype>

#include <functional>
#include <iostream>
#include <string>

#include "base/unique_fd.h"
#include "installer/install/artifact_store.h"
#include "installer/storage/gpt_reader.h"
#include "installer/storage/source_probe.h"
#include "tests/fakes/testbed_disk.h"
#include "tests/fakes/log_capture.h"
#include "tests/fakes/patient_runner.h"
#include "tests/fakes/scripted_runner.h"

namespace zox {
namespace {

// Lists as discovery would leave them: two networks (one open), two keymaps,
// one time zone, and four disks: eligible with a GPT, eligible without one
// (listed at a path that does not exist), not eligible, and one whose device
// numbers are no pair.
struct EngineFixture {
  // The engine keeps a pointer to this inventory, so it is declared before `engine` and is
  // destroyed after it.
  SystemInventory inventory;
  std::array<TimezoneEntry, 1> zones{TimezoneEntry{.name = "Europe/Berlin", .label = "Europe/Berlin"}};
  RetryStatus retry;
  std::unique_ptr<InstallerEngine> engine;
  BackendInterface backend;

  // With the default config the installer backend has no context, so any review ends at once with
  // the unavailable summary; tests that need commands or pipeline operations pass their own
  // config.
  explicit EngineFixture(EngineConfig config = {}) {
    inventory.network_records.resize(2);
    // Home needs a passphrase and Cafe is the open network; the validation cases with an empty or
    // short passphrase depend on which is which.
    inventory.networks = {ChoiceEntry{"wifi:home", "Home", std::nullopt, 1},
                          ChoiceEntry{"wifi:cafe", "Cafe", std::nullopt, 0}};
    inventory.keymaps.rows = {ChoiceEntry{"de", "German"}, ChoiceEntry{"us", "English (US)"}};
    inventory.timezones.entries.assign(zones.begin(), zones.end());
    DiskInventory disks;
    // Three entries now and a fourth from emplace_back below; index 2 gets no flags set, so it is
    // neither eligible nor GPT-ready and stands for the ineligible disk.
    disks.disks.resize(3);
    disks.disks[0].id = "wwn:gpt";
    disks.disks[0].eligible = 1;
    disks.disks[0].gpt_ready = 1;
    disks.disks[1].id = "wwn:blank";
    disks.disks[1].eligible = 1;
    // Validation reads only the flags and accepts this disk for a whole-disk install, while the
    // boot-retry checks fail to open this path and report TargetBusy.
    disks.disks[1].path = "/nonexistent/zox-disk";
    disks.disks[1].maj_min = "7:0";
    disks.disks[2].id = "wwn:small";
    disks.disks.emplace_back();
    disks.disks[3].id = "wwn:bad-numbers";
    // A device number with no minor part, which the retry checks reject as InvalidIdentity.
    disks.disks[3].maj_min = "7";
    // One choice per disk with the id as its label, so the snapshot lists four disks.
    for (const DiskEntry& disk : disks.disks) disks.choices.push_back(ChoiceEntry{disk.id, disk.id});
    // The disks move into the engine, which copies their choices into its snapshot; the targets
    // stay empty.
    engine = std::make_unique<InstallerEngine>(config, inventory, std::move(disks), InstallTargetList{});
    backend = engine->interface();
  }
};

// A plan as a successful review leaves it.
TargetPlan reviewed_plan(uint64_t plan_id, std::string disk_id, ReviewOptions options = {},
                         uint8_t edit_present = 0) {
  // Only presence, id, disk, options and the edit flag are set; partitions, area and layout keep
  // their defaults, which suffices for matches_plan and for retries that fail before reading the
  // disk.
  TargetPlan plan;
  plan.present = 1;
  plan.plan_id = plan_id;
  plan.disk_id = std::move(disk_id);
  plan.options = std::move(options);
  plan.edit_present = edit_present;
  return plan;
}

// Owns the texts that good_request puts into a request, so a request built from it stays valid
// while the Texts lives.
struct Texts {
  std::string hostname = "zox-box";
  std::string username = "ada";
  std::string password = "pw";
};

// A request that validate accepts against EngineFixture and that matches reviewed_plan(4,
// "wwn:gpt"): whole disk, no encryption, no region, default boot order; the 13-byte Wi-Fi
// passphrase passes where "short" fails.
InstallRequest good_request(const Texts& texts) {
  InstallRequest request;
  request.network = {NetworkMode::wifi, "wifi:home", "correct horse"};
  request.keymap = "us";
  request.timezone = "Europe/Berlin";
  request.hostname = texts.hostname;
  request.username = texts.username;
  request.user_password = texts.password;
  request.root_password = texts.password;
  request.disk_id = "wwn:gpt";
  request.plan_id = 4;
  return request;
}

struct ValidationCase {
  const char* name;
  std::function<void(InstallRequest&)> change;
  ValidationResult expected;
};

// Each case starts from good_request and changes one thing (two in the passphrase-before-disk
// case), so the expected reason is the first check in validate's order that the change breaks.
TEST(InstallerEngine, ValidationChecksInOrder) {
  EngineFixture f;
  // Static so the capture-free lambdas may use it; 1025 bytes exceeds the 1024-byte limit, and
  // dropping the first byte leaves exactly 1024, which passes.
  static const std::string kLong(1025, 'x');
  const ValidationCase cases[] = {
      {"valid", [](InstallRequest&) {}, std::nullopt},
      {"unknown network", [](InstallRequest& r) { r.network.network_id = "wifi:other"; },
       ValidationReason::invalid_network},
      {"short passphrase", [](InstallRequest& r) { r.network.wifi_passphrase = "short"; },
       ValidationReason::missing_wifi_password},
      {"open network needs none", [](InstallRequest& r) { r.network = {NetworkMode::wifi, "wifi:cafe", ""}; },
       std::nullopt},
      {"wired is not examined", [](InstallRequest& r) { r.network = {NetworkMode::wired, "junk", ""}; },
       std::nullopt},
      {"unknown keymap", [](InstallRequest& r) { r.keymap = "xx"; }, ValidationReason::invalid_keymap},
      {"unknown time zone", [](InstallRequest& r) { r.timezone = "Mars/Base"; }, ValidationReason::invalid_timezone},
      {"bad host name", [](InstallRequest& r) { r.hostname = "-bad"; }, ValidationReason::missing_hostname},
      {"empty user name", [](InstallRequest& r) { r.username = ""; }, ValidationReason::missing_username},
      {"user name against the rule", [](InstallRequest& r) { r.username = "Ada Lovelace"; },
       ValidationReason::invalid_username},
      {"empty user password", [](InstallRequest& r) { r.user_password = ""; },
       ValidationReason::missing_user_password},
      {"user password with a line feed", [](InstallRequest& r) { r.user_password = "a\nb"; },
       ValidationReason::missing_user_password},
      {"root password of 1025 bytes", [](InstallRequest& r) { r.root_password = kLong; },
       ValidationReason::missing_root_password},
      {"root password of 1024 bytes", [](InstallRequest& r) { r.root_password = std::string_view(kLong).substr(1); },
       std::nullopt},
      {"encryption passphrase before the disk",
       [](InstallRequest& r) {
         // Both the empty passphrase and the unknown disk fail; getting the passphrase reason
         // proves the encryption check runs before the disk lookup.
         r.encryption_passphrase = "";
         r.disk_id = "wwn:none";
       },
       ValidationReason::missing_encryption_password},
      {"unknown disk", [](InstallRequest& r) { r.disk_id = "wwn:none"; }, ValidationReason::invalid_disk},
      {"empty disk id", [](InstallRequest& r) { r.disk_id = ""; }, ValidationReason::invalid_disk},
      {"ineligible disk", [](InstallRequest& r) { r.disk_id = "wwn:small"; }, ValidationReason::invalid_disk},
      {"eligible disk without GPT, whole disk", [](InstallRequest& r) { r.disk_id = "wwn:blank"; }, std::nullopt},
      {"eligible disk without GPT, free space",
       [](InstallRequest& r) {
         // wwn:blank is eligible but not GPT-ready; with free_space set, validate demands
         // gpt_ready, so the disk accepted as a whole disk two cases above is refused here.
         r.disk_id = "wwn:blank";
         r.free_space = 1;
       },
       ValidationReason::invalid_disk},
  };
  Texts texts;
  for (const ValidationCase& c : cases) {
    InstallRequest request = good_request(texts);
    c.change(request);
    // validate_request is op_validate, which forwards to validate unchanged.
    EXPECT_EQ(f.backend.ops->validate_request(f.backend.context, request), c.expected) << c.name;
  }
}

// The expected reasons serve only as flags: any reason means begin must answer InvalidPlan, since
// begin folds validation failures and plan mismatches into that one error.
TEST(InstallerEngine, BeginMustMatchTheReviewedPlan) {
  Texts texts;
  // The two regions differ only in start, so an equal size alone must not make them match.
  GptRegion gap{.start = 2048, .size = 1 << 30};
  GptRegion other_gap{.start = 4096, .size = 1 << 30};
  const ValidationCase cases[] = {
      {"matching", [](InstallRequest&) {}, std::nullopt},
      {"plan id 0", [](InstallRequest& r) { r.plan_id = 0; }, ValidationReason::invalid_disk},
      {"older plan id", [](InstallRequest& r) { r.plan_id = 3; }, ValidationReason::invalid_disk},
      {"other boot order", [](InstallRequest& r) { r.boot_order = BootOrder::keep_existing; },
       ValidationReason::invalid_disk},
      {"encrypted although the plan is not", [](InstallRequest& r) { r.encryption_passphrase = "secret"; },
       ValidationReason::invalid_disk},
      {"other disk", [](InstallRequest& r) { r.disk_id = "wwn:blank"; }, ValidationReason::invalid_disk},
      {"free space against a whole-disk plan", [](InstallRequest& r) { r.free_space = 1; },
       ValidationReason::invalid_disk},
      {"region the plan has not", [&](InstallRequest& r) { r.region = gap; }, ValidationReason::invalid_disk},
      {"invalid although matching", [](InstallRequest& r) { r.keymap = "xx"; }, ValidationReason::invalid_disk},
  };
  // A fresh fixture per case, because a successful begin leaves its request pending and check_idle
  // would answer Busy to every later begin on the same engine.
  for (const ValidationCase& c : cases) {
    EngineFixture f;
    f.engine->adopt_plan(reviewed_plan(4, "wwn:gpt"));
    InstallRequest request = good_request(texts);
    c.change(request);
    auto begun = f.backend.ops->begin_installation(f.backend.context, request);
    if (c.expected) {
      EXPECT_EQ(begun.error(), Error::InvalidPlan) << c.name;
      // A refused begin copies nothing, so no installation is pending.
      EXPECT_FALSE(f.engine->installing()) << c.name;
    } else {
      EXPECT_TRUE(begun.has_value()) << c.name;
      EXPECT_TRUE(f.engine->installing()) << c.name;
    }
  }
  // A region must match the plan's by identity.
  EngineFixture f;
  // A free-space plan over `gap`; the request must set free_space as well, since matches_plan
  // compares free_space before the region.
  f.engine->adopt_plan(reviewed_plan(4, "wwn:gpt", {.region = gap, .free_space = 1}));
  InstallRequest request = good_request(texts);
  request.free_space = 1;
  request.region = other_gap;
  // The refused begin left no request behind, so the next begin on this engine is not refused as
  // Busy.
  EXPECT_EQ(f.backend.ops->begin_installation(f.backend.context, request).error(), Error::InvalidPlan);
  request.region = gap;
  EXPECT_TRUE(f.backend.ops->begin_installation(f.backend.context, request).has_value());
}

// The run goes on in the poll after the begin; here the account check
// fails, so the poll answers the run's progress and then one failed event,
// and the lists stay as they were when they cannot be read again.
TEST(InstallerEngine, FailedRunSendsOneFailedEventAndDropsThePlan) {
  LogCapture log;
  Texts texts;
  // Only getent is scripted; its passwd line makes the account exist, so the preflight fails with
  // AccountAlreadyExists before the pipeline's install is reached.
  fakes::ScriptedRunner runner;
  fakes::ScriptedReply found;
  found.stdout_text = "ada:x:1001:1001::/home/ada:/bin/sh\n";
  runner.on({"/usr/bin/getent", "passwd", "ada"}, found);
  // Installed as the pipeline's install operation; the test fails if the run ever gets that far.
  auto never_reached = [](void*, const InstallPlan&, const InstallerHooks&) -> Result<void> {
    ADD_FAILURE() << "the pipeline ran";
    return {};
  };
  auto live_source_fine = [](void*) -> Result<void> { return {}; };
  EngineFixture f(EngineConfig{.runner = runner.runner(),
                               .installer = {.install = never_reached, .check_live_source = live_source_fine}});
  f.engine->adopt_plan(reviewed_plan(4, "wwn:gpt"));
  // Four disks, from the fixture; the count must survive the failed rediscovery.
  const size_t disks_before = f.engine->snapshot().disks.size();
  // begin only validates, copies and queues; the run itself happens inside the first poll_event.
  ASSERT_TRUE(f.backend.ops->begin_installation(f.backend.context, good_request(texts)).has_value());
  // Busy while installing.
  EXPECT_EQ(f.backend.ops->review_target(f.backend.context, ReviewRequest{"wwn:gpt"}).error(), Error::Busy);
  // This poll runs the whole installation, whose failure path queues the failed event, and then
  // hands out the oldest queued event, the preflight progress, leaving the failed event for the
  // next poll.
  PolledEvent first = f.backend.ops->poll_event(f.backend.context);
  ASSERT_TRUE(first.present);
  EXPECT_EQ(first.event.kind, BackendEventKind::progress);
  EXPECT_EQ(first.event.payload.progress.item, WorkItem::preflight);
  PolledEvent second = f.backend.ops->poll_event(f.backend.context);
  ASSERT_TRUE(second.present);
  EXPECT_EQ(second.event.kind, BackendEventKind::failed);
  EXPECT_EQ(second.event.payload.failure, FailureReason::operation_failed);
  // Nothing is pending and the queue is empty: the failed run queued exactly one final event.
  EXPECT_FALSE(f.backend.ops->poll_event(f.backend.context).present);
  EXPECT_FALSE(f.engine->installing());
  // The failure is not in the boot phase, so finish_failed_installation ran cleanup and dropped
  // the plan.
  EXPECT_FALSE(f.engine->plan().present);
  EXPECT_EQ(f.engine->snapshot().disks.size(), disks_before);
  const std::string text = log.text();
  EXPECT_NE(text.find("progress=work work=validation completed=true"), std::string::npos);
  EXPECT_NE(text.find("ERROR stage=failed id=account_connectivity_preflight"), std::string::npos) << text;
  EXPECT_NE(text.find("ERROR installation=operation_failed stage=account_connectivity_preflight "
                      "cause=AccountAlreadyExists"),
            std::string::npos);
  // refresh_disks ran commands the runner was not scripted for, logged this line and kept the
  // previous lists.
  EXPECT_NE(text.find("ERROR target_rediscovery=failed cause="), std::string::npos);
}

// Attempts the staging store was asked to discard.
std::vector<std::string> g_discarded;
void record_discard(void*, const AttemptPaths& paths) { g_discarded.push_back(paths.attempt_dir); }

TEST(InstallerEngine, FailedReviewGivesTheUnavailableSummaryAndAWarning) {
  int installer_context = 0;
  const struct {
    const char* name;
    ReviewRequest request;
    bool configured;
    Error cause;
  } cases[] = {
      {"no installation context", {"wwn:gpt"}, false, Error::BackendFailure},
      {"a disk that is gone", {"wwn:gone"}, true, Error::TargetDisappeared},
      {"an ineligible disk", {"wwn:small"}, true, Error::UnsafeTarget},
      {"free space without a GPT", {"wwn:blank", std::nullopt, 1}, true, Error::UnsafeTarget},
      {"the disks cannot be listed again", {"wwn:gpt"}, true, Error::SourceDeviceQueryFailed},
  };
  for (const auto& c : cases) {
    LogCapture log;
    fakes::ScriptedRunner runner;
    // Every command the script does not name exits with code 1, so any review that reaches a
    // command fails.
    runner.otherwise({.stderr_text = "lsblk: failed", .code = 1});
    g_discarded.clear();
    // With no installer context, review_plan returns BackendFailure before a stage begins or a
    // command runs.
    EngineFixture f(EngineConfig{.runner = runner.runner(),
                                 .artifacts = {.discard_attempt = record_discard},
                                 .installer = {.context = c.configured ? &installer_context : nullptr}});
    // What a successful earlier review left: its attempt goes, its id stays.
    TargetPlan earlier = reviewed_plan(7, "wwn:gpt");
    // A non-empty attempt_dir is what makes cleanup ask the store to discard the attempt.
    earlier.repart_plan = RepartPlan{.attempt = {.attempt_dir = "/run/zox/attempt-1"}};
    f.engine->adopt_plan(std::move(earlier));

    // review answers success even when the review failed; the failure reaches the caller only
    // through the plan_ready event.
    ASSERT_TRUE(f.backend.ops->review_target(f.backend.context, c.request).has_value()) << c.name;
    // The unread plan keeps every request out.
    EXPECT_EQ(f.backend.ops->review_target(f.backend.context, c.request).error(), Error::Busy) << c.name;
    PolledEvent polled = f.backend.ops->poll_event(f.backend.context);
    ASSERT_TRUE(polled.present) << c.name;
    EXPECT_EQ(polled.event.kind, BackendEventKind::plan_ready) << c.name;
    // Id 0 and not ready mark the unavailable summary; the status is the general one because none
    // of these causes is NoExistingBootDefault or SectorSizeUnsupported.
    EXPECT_EQ(polled.event.payload.plan.plan_id, 0u) << c.name;
    EXPECT_EQ(polled.event.payload.plan.ready, 0) << c.name;
    EXPECT_EQ(polled.event.payload.plan.status, kPlanStatusUnavailable) << c.name;
    EXPECT_FALSE(f.backend.ops->poll_event(f.backend.context).present) << c.name;
    EXPECT_FALSE(f.engine->plan().present) << c.name;
    // cleanup resets the plan but restores its id, so 7 survives both cleanups of the review.
    EXPECT_EQ(f.engine->plan().plan_id, 7u) << c.name;
    // Exactly one discard: review's first cleanup discards attempt-1 and resets the plan, so the
    // cleanup after the failure finds no repart plan left to discard.
    EXPECT_EQ(g_discarded, std::vector<std::string>{"/run/zox/attempt-1"}) << c.name;

    const std::string cause(error_name(c.cause));
    auto lines = log.lines();
    if (c.configured) {
      // Configured: the stage start from review_plan, the stage failure from log_stage_failed,
      // then the warning; unconfigured, no stage began and only the warning is written.
      ASSERT_EQ(lines.size(), 3u) << c.name << "\n" << log.text();
      EXPECT_EQ(lines[0], "<6>zox-installer INFO stage=start id=plan_target_source_validation\n") << c.name;
      EXPECT_TRUE(lines[1].starts_with("<3>zox-installer ERROR stage=failed id=plan_target_source_validation "
                                       "duration_ms="))
          << c.name;
      EXPECT_TRUE(lines[1].ends_with(" cause=" + cause + "\n")) << c.name;
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.name << "\n" << log.text();
    }
    EXPECT_EQ(lines.back(), "<4>zox-installer WARN target_review=unavailable cause=" + cause + "\n") << c.name;
  }
}

// A real review on the bench: the engine over the real runner, sysfs and
// staging store reviews a whole disk into a plan whose systemd-repart
// attempt exists, and a later review that fails drops that plan and its
// attempt but not the count of reviews. The review runs the bench's Python
// shims (lsblk, efibootmgr, mount) under the product's few-second command
// limits, which a machine shared by many builds can exceed; this test is
// about the plans, so its commands get the patient runner's deadlines.
TEST(TestbedInstallerEngine, ReviewsAWholeDiskAndDropsThePlanOfAFailedReview) {
  if (!in_testbed()) GTEST_SKIP() << "runs in the testbed (script.blockdev_testbed)";
  // A refused review and a failed command name their cause only in the log.
  LogCapture log;
  // Declared after `log`, so it is destroyed first while the capture still holds its text, and
  // prints it only when the test has failed by then.
  struct LogOnFailure {
    LogCapture& log;
    ~LogOnFailure() {
      if (::testing::Test::HasFailure()) std::cerr << log.text();
    }
  } log_on_failure{log};
  auto disk = make_testbed_disk({"--size", "4G", "--serial", "ENGINE-REVIEW", "empty"});
  ASSERT_TRUE(disk) << error_name(disk.error());
  // One GiB minimum, well under the 4G testbed disk, so the disk is eligible.
  constexpr uint64_t kMinimum = 1ull << 30;
  int installer_context = 0;
  EngineConfig config{.runner = fakes::patient_system_runner(),
                      .walker = system_sysfs_walker(),
                      .artifacts = real_artifact_store(),
                      .installer = {.context = &installer_context},
                      .minimum_target_bytes = kMinimum};
  auto disks = collect_disk_inventory(config.runner, config.walker, kMinimum);
  ASSERT_TRUE(disks) << error_name(disks.error());
  auto targets = collect_install_targets(*disks, kMinimum);
  ASSERT_TRUE(targets) << error_name(targets.error());
  SystemInventory lists;
  InstallerEngine engine(config, lists, std::move(*disks), std::move(*targets));
  BackendInterface backend = engine.interface();
  // Each review must answer success and queue one plan_ready, whose summary the lambda returns.
  auto review = [&](ReviewRequest request) {
    auto started = backend.ops->review_target(backend.context, request);
    EXPECT_TRUE(started.has_value()) << error_name(started.error());
    PolledEvent polled = backend.ops->poll_event(backend.context);
    EXPECT_TRUE(polled.present);
    EXPECT_EQ(polled.event.kind, BackendEventKind::plan_ready);
    return polled.event.payload.plan;
  };

  PlanSummary first = review({"serial:ENGINE-REVIEW"});
  // The counter starts at 0 and a review that yields a plan takes the next id.
  EXPECT_EQ(first.plan_id, 1u);
  EXPECT_EQ(first.ready, 1);
  EXPECT_EQ(first.status, kPlanStatusReady);
  ASSERT_TRUE(engine.plan().present);
  EXPECT_EQ(engine.plan().disk_id, "serial:ENGINE-REVIEW");
  ASSERT_TRUE(engine.plan().repart_plan);
  const std::string attempt = engine.plan().repart_plan->attempt.attempt_dir;
  struct stat st{};
  // The repart attempt exists on disk while the plan holds it.
  EXPECT_EQ(stat(attempt.c_str(), &st), 0) << attempt;

  // No firmware route leads to this disk, so there is no default to keep.
  PlanSummary refused = review({"serial:ENGINE-REVIEW", std::nullopt, 0, 0, BootOrder::keep_existing});
  EXPECT_EQ(refused.plan_id, 0u);
  EXPECT_EQ(refused.ready, 0);
  EXPECT_EQ(refused.status, kPlanStatusNoExistingBootDefault);
  EXPECT_FALSE(engine.plan().present);
  // The failed review's cleanup discarded the attempt through the real staging store, so its
  // directory is gone.
  EXPECT_NE(stat(attempt.c_str(), &st), 0) << attempt;

  PlanSummary again = review({"serial:ENGINE-REVIEW"});
  // Id 2 rather than 3: the refused review took no id, and its cleanup kept the count at 1.
  EXPECT_EQ(again.plan_id, 2u);
  EXPECT_EQ(again.ready, 1);
  // reset drops this second plan and discards its attempt through cleanup.
  backend.ops->reset(backend.context);
  ASSERT_FALSE(engine.plan().present);
}

// The pipeline's retry operations as a double: a scripted status and
// outcome, and a record of what the engine called.
struct RecordingPipeline {
  // The status the pipeline reports: boot files ready, a retry possible, a passphrase required;
  // cases override retry_possible.
  RetryStatus status{.boot_files_ready = 1, .retry_possible = 1, .passphrase_required = 1};
  Error outcome = Error::None;
  int retries = 0;
  int clears = 0;
  std::optional<std::string> passphrase;
  bool execution_lent = false;

  // Either operation can be left out, for the refusals that check for them.
  InstallerBackend table(bool with_status = true, bool with_retry = true) {
    return {.context = this,
            .retry_boot_setup = with_retry ? retry : nullptr,
            .retry_status = with_status ? status_of : nullptr,
            .clear_retry_state = clear};
  }
  static RecordingPipeline& of(void* context) { return *static_cast<RecordingPipeline*>(context); }
  static RetryStatus status_of(void* context) { return of(context).status; }
  static void clear(void* context) { ++of(context).clears; }
  // Records the call, then drives the hooks as a pipeline would: the boot stage, boot progress
  // started, then the scripted failure or boot progress done.
  static Result<void> retry(void* context, std::optional<std::string_view> passphrase, const InstallerHooks& hooks) {
    RecordingPipeline& self = of(context);
    ++self.retries;
    if (passphrase) self.passphrase = std::string(*passphrase);
    // The stage hook answers only while the engine has lent its execution
    // context; the boot item's progress reaches the queue.
    self.execution_lent = hooks.stage(hooks.context, InstallPhase::boot_configuration).has_value();
    // If the engine refuses the progress, the retry ends with that error before the scripted
    // outcome applies.
    TRY(hooks.progress(hooks.context, WorkItem::boot, false));
    if (self.outcome != Error::None) return fail(self.outcome);
    return hooks.progress(hooks.context, WorkItem::boot, true);
  }
};

// What a retry request left: its answer and the events it queued.
struct RetryOutcome {
  Error answer = Error::None;
  std::vector<BackendEvent> events;
};

// Once retry_boot_setup has answered, nothing is pending, so each poll only hands out a queued
// event until the queue is empty.
RetryOutcome request_retry(BackendInterface backend, std::optional<std::string_view> passphrase) {
  RetryOutcome outcome;
  auto answer = backend.ops->retry_boot_setup(backend.context, passphrase);
  if (!answer) outcome.answer = answer.error();
  while (true) {
    PolledEvent polled = backend.ops->poll_event(backend.context);
    if (!polled.present) break;
    outcome.events.push_back(polled.event);
  }
  return outcome;
}

// Every case here stops before the pipeline: refusals answer an error and queue nothing, while
// failures of the disk checks answer success and queue one retry_status.
TEST(InstallerEngine, BootRetryRefusalsAndFailuresBeforeTheDisk) {
  struct Case {
    const char* name;
    bool has_status = true;
    bool has_retry = true;
    uint8_t possible = 1;
    std::string disk = "wwn:gpt";
    uint8_t edit_present = 1;
    bool present = true;
    bool unread_event = false;
    Error expected;  // the request's answer, or None and this failure in the event
    Error failure = Error::None;
  };
  const Case cases[] = {
      {.name = "no retry status operation", .has_status = false, .expected = Error::InvalidPlan},
      {.name = "no retry operation", .has_retry = false, .expected = Error::InvalidPlan},
      {.name = "retry not possible", .possible = 0, .expected = Error::InvalidPlan},
      {.name = "whole-disk plan", .edit_present = 0, .expected = Error::InvalidPlan},
      {.name = "no plan", .present = false, .expected = Error::InvalidPlan},
      {.name = "an unread event", .unread_event = true, .expected = Error::Busy},
      {.name = "the disk left the list", .disk = "wwn:gone", .expected = Error::None,
       .failure = Error::TargetDisappeared},
      {.name = "the listed device numbers are no pair", .disk = "wwn:bad-numbers", .expected = Error::None,
       .failure = Error::InvalidIdentity},
      {.name = "the device cannot be opened", .disk = "wwn:blank", .expected = Error::None,
       .failure = Error::TargetBusy},
  };
  for (const Case& c : cases) {
    LogCapture log;
    fakes::ScriptedRunner runner;
    RecordingPipeline pipeline;
    pipeline.status.retry_possible = c.possible;
    EngineFixture f(EngineConfig{.runner = runner.runner(), .installer = pipeline.table(c.has_status, c.has_retry)});
    // A free-space plan with id 2 on the case's disk; retry_boot_setup refuses without
    // edit_present.
    TargetPlan plan = reviewed_plan(2, c.disk, {.free_space = 1}, c.edit_present);
    plan.present = c.present;
    f.engine->adopt_plan(std::move(plan));
    if (c.unread_event) {
      // An event queued directly makes check_idle answer Busy before any other condition is looked
      // at.
      ASSERT_TRUE(f.engine->reporting().emit(BackendEvent::stage_step(1)).has_value());
    }
    int clears_before = pipeline.clears;

    RetryOutcome outcome = request_retry(f.backend, "secret");
    EXPECT_EQ(outcome.answer, c.expected) << c.name;
    EXPECT_EQ(pipeline.retries, 0) << c.name;
    // The failing disk checks stop on the inventory entry or the device open without running a
    // command.
    EXPECT_TRUE(runner.argvs().empty()) << c.name;
    if (c.expected != Error::None) {
      // A refusal changes nothing: the plan and the retry state stay.
      EXPECT_EQ(f.engine->plan().present, c.present ? 1 : 0) << c.name;
      EXPECT_EQ(pipeline.clears, clears_before) << c.name;
      continue;
    }
    // A failure before the pipeline ran ends the retry for good: the status
    // as the pipeline reports it but with no retry offered, the plan and the
    // retry state dropped, and the cause in the log.
    ASSERT_EQ(outcome.events.size(), 1u) << c.name;
    EXPECT_EQ(outcome.events[0].kind, BackendEventKind::retry_status) << c.name;
    EXPECT_EQ(outcome.events[0].payload.retry.boot_files_ready, 1) << c.name;
    // The cause is neither RetryUnlockFailed nor CauseNotCorrected, so the engine zeroes
    // retry_possible although the pipeline offers one; the other fields pass through unchanged.
    EXPECT_EQ(outcome.events[0].payload.retry.retry_possible, 0) << c.name;
    EXPECT_EQ(outcome.events[0].payload.retry.passphrase_required, 1) << c.name;
    EXPECT_FALSE(f.engine->plan().present) << c.name;
    // cleanup ran because no retry is offered, dropping the plan but keeping id 2.
    EXPECT_EQ(f.engine->plan().plan_id, 2u) << c.name;
    EXPECT_EQ(pipeline.clears, clears_before + 1) << c.name;
    EXPECT_EQ(log.lines(), std::vector<std::string>{"<3>zox-installer ERROR boot_retry=failed cause=" +
                                                    std::string(error_name(c.failure)) + "\n"})
        << c.name;
  }
}

// The boot retry on the bench: a disk laid out as a free-space installation
// leaves it (an ESP and a root partition in an area that was free at review
// time), checked with the real tools, then handed to the recording pipeline.
TEST(TestbedInstallerEngine, BootRetryChecksTheDiskThenRunsThePipeline) {
  if (!in_testbed()) GTEST_SKIP() << "runs in the testbed (script.blockdev_testbed)";
  auto disk = make_testbed_disk({"--size", "4G", "--serial", "ENGINE-RETRY", "linux"});
  ASSERT_TRUE(disk);
  constexpr uint64_t kMinimum = 1ull << 30;
  const CommandRunner runner = system_command_runner();
  const SysfsWalker walker = system_sysfs_walker();
  GptLayout installed;
  {
    GptHandle handle;
    ASSERT_TRUE(open_gpt_readonly(handle, *disk).has_value());
    auto layout = read_gpt_layout(handle);
    ASSERT_TRUE(layout);
    installed = std::move(*layout);
  }
  ASSERT_EQ(installed.partitions.size(), 2u);
  TargetPlan plan = reviewed_plan(3, "serial:ENGINE-RETRY", {.free_space = 1}, /* edit_present= */ 1);
  plan.esp_partition = installed.partitions[0];
  plan.root_partition = installed.partitions[1];
  const GptRegion& root = plan.root_partition.region;
  // The area runs from the ESP's start to the root's end; for example an ESP at 2048 and a root at
  // 1050624 of 4000000 give 1050624 + 4000000 - 2048 = 5048576.
  plan.area = {.start = plan.esp_partition.region.start, .size = root.start + root.size - plan.esp_partition.region.start};
  plan.layout = installed;
  // The layout keeps the disk's other fields but lists no partitions, as the free area looked
  // before the installation.
  plan.layout.partitions.clear();
  {
    auto disks = collect_disk_inventory(runner, walker, kMinimum);
    ASSERT_TRUE(disks);
    // The live source's size as the engine's checks will measure it; a case that adds 512 makes
    // them report IdentityChanged.
    auto source_bytes = probe_source_device(runner, *disks);
    ASSERT_TRUE(source_bytes);
    plan.source_bytes = *source_bytes;
  }
  // Linux names partitions of devices ending in a digit with a "p": /dev/loop0 gives /dev/loop0p2,
  // /dev/sdb gives /dev/sdb2.
  const std::string root_path = *disk + (std::isdigit(static_cast<unsigned char>(disk->back())) ? "p2" : "2");

  struct Case {
    const char* name;
    Error outcome = Error::None;                  // the pipeline's answer
    std::function<void(TargetPlan&)> change = {};  // against what is on the disk
    bool hold_root = false;
    Error failure = Error::None;  // the cause in the log
    bool pipeline_ran = true;
    // Whether the final status still offers a retry, and therefore whether the plan survives.
    uint8_t still_possible = 0;
    bool stopped = false;  // the worker's cancel flag is set
  };
  const Case cases[] = {
      {.name = "success"},
      {.name = "a wrong passphrase may be retried", .outcome = Error::RetryUnlockFailed,
       .failure = Error::RetryUnlockFailed, .still_possible = 1},
      {.name = "read-only firmware variables may be retried", .outcome = Error::CauseNotCorrected,
       .failure = Error::CauseNotCorrected, .still_possible = 1},
      {.name = "another pipeline failure ends the retry", .outcome = Error::CommandFailed,
       .failure = Error::CommandFailed},
      {.name = "the live source changed size",
       .change = [](TargetPlan& p) { p.source_bytes += 512; },
       .failure = Error::IdentityChanged, .pipeline_ran = false},
      {.name = "the root partition is not where it was planned",
       .change = [](TargetPlan& p) { p.root_partition.name = "other"; },
       .failure = Error::UnsafeLayout, .pipeline_ran = false},
      {.name = "the root partition is in use", .hold_root = true, .failure = Error::TargetBusy,
       .pipeline_ran = false},
      // The disk's checks run their commands with the worker's flag.
      {.name = "a stopped worker ends the checks", .failure = Error::Canceled, .pipeline_ran = false,
       .stopped = true},
  };
  for (const Case& c : cases) {
    LogCapture log;
    RecordingPipeline pipeline;
    pipeline.outcome = c.outcome;
    // A fresh inventory per case, because each engine takes ownership of its own.
    auto disks = collect_disk_inventory(runner, walker, kMinimum);
    ASSERT_TRUE(disks) << c.name;
    SystemInventory lists;
    // Set before the retry starts, so the first command of the disk checks ends with Canceled.
    std::atomic<uint8_t> cancel{c.stopped ? uint8_t{1} : uint8_t{0}};
    InstallerEngine engine(EngineConfig{.runner = runner,
                                        .walker = walker,
                                        .installer = pipeline.table(),
                                        .minimum_target_bytes = kMinimum,
                                        .cancel = &cancel},
                           lists, std::move(*disks), InstallTargetList{});
    // A copy, so each case's change stays within its own plan.
    TargetPlan adopted = plan;
    if (c.change) c.change(adopted);
    engine.adopt_plan(std::move(adopted));
    UniqueFd holder;
    if (c.hold_root) {
      // An exclusive open of the root partition, held until the end of the iteration, keeps the
      // partition in use while the engine's checks run.
      holder = UniqueFd(open(root_path.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC));
      ASSERT_TRUE(holder) << root_path;
    }

    RetryOutcome outcome = request_retry(engine.interface(), "secret");
    // The outcome travels as events, so the request itself answers success in every case.
    EXPECT_EQ(outcome.answer, Error::None) << c.name;
    EXPECT_EQ(pipeline.retries, c.pipeline_ran ? 1 : 0) << c.name;
    ASSERT_FALSE(outcome.events.empty()) << c.name;
    const BackendEvent& last = outcome.events.back();
    if (c.pipeline_ran) {
      EXPECT_EQ(pipeline.passphrase, "secret") << c.name;
      EXPECT_TRUE(pipeline.execution_lent) << c.name;
      // The stage hook queued a stage_step, then the pipeline's first boot progress followed.
      EXPECT_EQ(outcome.events[0].kind, BackendEventKind::stage_step) << c.name;
      EXPECT_EQ(outcome.events[1].kind, BackendEventKind::progress) << c.name;
      EXPECT_EQ(outcome.events[1].payload.progress.item, WorkItem::boot) << c.name;
    }
    // The hooks refuse once the retry is over.
    InstallerHooks hooks = engine.reporting().hooks();
    // end_execution withdrew the lent context, so the hooks answer MissingExecutionIo.
    EXPECT_EQ(hooks.stage(hooks.context, InstallPhase::verification).error(), Error::MissingExecutionIo) << c.name;
    if (c.failure == Error::None) {
      EXPECT_EQ(last.kind, BackendEventKind::completed) << c.name;
      // On success the engine completes the stage and runs cleanup, which drops the plan and
      // clears the retry state once.
      EXPECT_FALSE(engine.plan().present) << c.name;
      EXPECT_EQ(pipeline.clears, 1) << c.name;
      EXPECT_NE(log.text().find("INFO stage=completed id=boot_configuration"), std::string::npos) << log.text();
      continue;
    }
    EXPECT_EQ(last.kind, BackendEventKind::retry_status) << c.name;
    EXPECT_EQ(last.payload.retry.retry_possible, c.still_possible) << c.name;
    EXPECT_EQ(last.payload.retry.boot_files_ready, 1) << c.name;
    // cleanup runs only when no retry is offered, so the plan is present exactly when
    // still_possible is 1.
    EXPECT_EQ(engine.plan().present, c.still_possible) << c.name;
    EXPECT_EQ(pipeline.clears, c.still_possible ? 0 : 1) << c.name;
    const std::string cause(error_name(c.failure));
    EXPECT_NE(log.text().find("ERROR boot_retry=failed cause=" + cause + "\n"), std::string::npos) << log.text();
    if (c.pipeline_ran) {
      EXPECT_NE(log.text().find("ERROR stage=failed id=boot_configuration duration_ms="), std::string::npos)
          << log.text();
    }
  }
}

TEST(InstallerEngine, ConnectChecksTheNetworkFirst) {
  EngineFixture f;
  // A wired request is refused before any network is looked up, and the next two fail the lookup
  // and the passphrase rule.
  EXPECT_EQ(f.backend.ops->connect_network(f.backend.context, {NetworkMode::wired, "", ""}).error(), Error::InvalidPlan);
  EXPECT_EQ(f.backend.ops->connect_network(f.backend.context, {NetworkMode::wifi, "wifi:x", "long enough"}).error(),
            Error::InvalidPlan);
  EXPECT_EQ(f.backend.ops->connect_network(f.backend.context, {NetworkMode::wifi, "wifi:home", "short"}).error(),
            Error::InvalidPlan);
  std::string passphrase = "long enough";
  ASSERT_TRUE(f.backend.ops->connect_network(f.backend.context, {NetworkMode::wifi, "wifi:home", passphrase}));
  EXPECT_TRUE(f.engine->connecting());
  // The pending connect request makes check_idle answer Busy.
  EXPECT_EQ(f.backend.ops->connect_network(f.backend.context, {NetworkMode::wifi, "wifi:home", passphrase}).error(),
            Error::Busy);
  // The engine copied the request: the screens may wipe theirs at once.
  passphrase.assign(passphrase.size(), '\0');
  // Without Wi-Fi on the bus the check ends at the association.
  LogCapture log;
  // This poll runs the whole check, drops the request with its passphrase, and hands out the first
  // of the events the check queued.
  PolledEvent first = f.backend.ops->poll_event(f.backend.context);
  ASSERT_TRUE(first.present);
  EXPECT_EQ(first.event.kind, BackendEventKind::connect_status);
  EXPECT_EQ(first.event.payload.connect_phase, ConnectPhase::association_auth);
  EXPECT_FALSE(f.engine->connecting());
  PolledEvent second = f.backend.ops->poll_event(f.backend.context);
  ASSERT_TRUE(second.present);
  EXPECT_EQ(second.event.kind, BackendEventKind::connect_result);
  EXPECT_EQ(second.event.payload.connect_stage, ConnectValidationStage::association_auth);
  EXPECT_NE(log.text().find("connect_validation=result failure=association_auth cause=WifiUnavailable"),
            std::string::npos)
      << log.text();
}

// The queue refills only once it has been read empty.
TEST(InstallerEngine, QueueRefillsOnlyWhenEmpty) {
  EngineFixture f;
  EngineReporting& reporting = f.engine->reporting();
  // Sixteen events fill the queue, and the seventeenth is refused with EventQueueFull.
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(reporting.emit(BackendEvent::stage_step(1)).has_value());
  EXPECT_EQ(reporting.emit(BackendEvent::stage_step(2)).error(), Error::EventQueueFull);
  ASSERT_TRUE(f.backend.ops->poll_event(f.backend.context).present);
  // One read leaves fifteen queued; the queue still refuses until it has been read empty.
  EXPECT_EQ(reporting.emit(BackendEvent::stage_step(2)).error(), Error::EventQueueFull);
  for (int i = 0; i < 15; ++i) ASSERT_TRUE(f.backend.ops->poll_event(f.backend.context).present);
  EXPECT_FALSE(f.backend.ops->poll_event(f.backend.context).present);
  // After sixteen reads and one empty poll the queue accepts events again.
  EXPECT_TRUE(reporting.emit(BackendEvent::stage_step(2)).has_value());
}

TEST(InstallerEngine, SnapshotListsAndReset) {
  EngineFixture f;
  InventorySnapshot snapshot = f.backend.ops->snapshot(f.backend.context);
  // Four disks from the fixture's choices, two keymaps, two networks and the titles from
  // install_step_titles.
  EXPECT_EQ(snapshot.disks.size(), 4u);
  EXPECT_EQ(snapshot.keymaps.size(), 2u);
  EXPECT_EQ(snapshot.networks.size(), 2u);
  EXPECT_EQ(snapshot.step_titles.size(), 6u);
  // The default config has no installer context, so the review queues the unavailable summary and
  // answers success, leaving an unread event for reset to clear.
  ASSERT_TRUE(f.backend.ops->review_target(f.backend.context, ReviewRequest{"wwn:gpt"}).has_value());
  f.backend.ops->reset(f.backend.context);
  // reset emptied the event queue, so nothing is left to hand out.
  EXPECT_FALSE(f.backend.ops->poll_event(f.backend.context).present);
  // reset also empties the snapshot's disks and targets along with the engine's disk inventory.
  EXPECT_TRUE(f.backend.ops->snapshot(f.backend.context).disks.empty());
}

}  // namespace
}  // namespace zox
