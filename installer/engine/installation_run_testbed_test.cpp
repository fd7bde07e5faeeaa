// The installation run on the simulated live medium's loop disks: the real
// command runner, lsblk, systemd-repart (through the bench's stand-in, which
// sends progress datagrams), libfdisk and the firmware simulator; only the
// pipeline is a recording double. Run inside the bench by
// script.installation_run_bench; skipped anywhere else.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "installer/blockdev/sysfs_walker.h"
#include "installer/engine/installation_run.h"
#include "installer/engine/installation_run_test.h"
#include "installer/install/artifact_store.h"
#include "installer/storage/disk_checks.h"
#include "installer/storage/target_review.h"
#include "tests/fakes/log_capture.h"
#include "tests/fakes/loop_device.h"
#include "tests/fakes/testbed_disk.h"

namespace zox {
namespace {

namespace fs = std::filesystem;
using run_test::EventLog;
using run_test::RecordingInstaller;
using run_test::RequestTexts;

constexpr uint64_t kBenchMinimum = 1ull << 30;
const std::string kFirmwareState = "/run/testbed/firmware.json";
const std::string kFaults = "/run/testbed/faults.json";

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// The bench's own /etc is the host's with a private upper layer; the live
// medium's account is added there, as the medium's image carries it.
void ensure_live_account() {
  if (read_file("/etc/passwd").find("\nzox:") != std::string::npos) return;
  std::ofstream("/etc/passwd", std::ios::app) << "zox:x:1000:1000:Zox:/home/zox:/bin/sh\n";
  std::ofstream("/etc/group", std::ios::app) << "zox:x:1000:\n";
}

// A JSON string literal of plain text.
std::string json_text(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Any text as a JSON string.
std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// systemd-repart's answer for these partitions, as its --json=short prints it.
std::string repart_json(const std::vector<RepartPartition>& partitions) {
  std::string out = "[";
  for (const RepartPartition& p : partitions) {
    if (out.size() > 1) out += ",";
    out += "{\"type\":" + json_text(p.type) + ",\"label\":\"x\",\"uuid\":" + json_text(p.uuid) +
           ",\"partno\":" + std::to_string(p.partno) + ",\"file\":\"x\",\"node\":" + json_text(p.node) +
           ",\"offset\":" + std::to_string(p.offset) + ",\"old_size\":0,\"raw_size\":" + std::to_string(p.raw_size) +
           ",\"old_padding\":0,\"raw_padding\":0,\"activity\":" + json_text(p.activity) + "}";
  }
  return out + "]";
}

class TestbedInstallationRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in_testbed()) GTEST_SKIP() << "runs in the testbed (script.installation_run_bench)";
    ::mkdir("/run/zox", 0700);
    ensure_live_account();
    firmware_before_ = read_file(kFirmwareState);
    write_file(kFaults, "[]");
  }
  void TearDown() override {
    if (!in_testbed()) return;
    write_file(kFaults, "[]");
    write_file(kFirmwareState, firmware_before_);
    if (plan_.repart_plan) store_.discard_attempt(store_.context, plan_.repart_plan->attempt);
  }

  // A fresh disk, the inventory the user chooses from, and the review.
  void review(const std::string& serial, const std::vector<std::string>& layout, bool free_space, bool encrypt,
              std::optional<GptRegion> region = std::nullopt) {
    std::vector<std::string> args = {"--serial", serial};
    args.insert(args.end(), layout.begin(), layout.end());
    auto made = make_testbed_disk(args);
    ASSERT_TRUE(made);
    disk_ = *made;
    disk_id_ = "serial:" + serial;
    auto inventory = collect_disk_inventory(runner_, walker(), kBenchMinimum);
    ASSERT_TRUE(inventory) << error_name(inventory.error());
    inventory_ = std::move(*inventory);
    ReviewContext context{runner_, walker(), store_, kBenchMinimum, &inventory_, nullptr};
    ReviewRequest request;
    request.disk_id = disk_id_;
    request.free_space = free_space ? 1 : 0;
    request.encrypt = encrypt ? 1 : 0;
    request.region = region;
    auto summary = review_target_plan(context, request, plan_);
    ASSERT_TRUE(summary) << error_name(summary.error());
  }

  RequestTexts texts() const {
    RequestTexts texts;
    texts.disk_id = disk_id_;
    return texts;
  }

  Result<void> run(const RequestTexts& texts) {
    // Each run begins as the engine's begin would leave it.
    reporting_.clear_events();
    reporting_.reset_progress(texts.encryption.has_value(), texts.wifi);
    reporting_.set_sink(events_.sink());
    InstallationRun run;
    run.runner = runner_;
    run.walker = walker();
    run.artifacts = store_;
    run.installer = installer_.table();
    run.minimum_target_bytes = kBenchMinimum;
    run.reporting = &reporting_;
    run.disk_inventory = &inventory_;
    run.plan = &plan_;
    OwnedInstallRequest request = texts.owned();
    return run_installation(run, request);
  }

  SysfsWalker walker() { return make_sysfs_walker(sysfs_); }

  // Consecutive repeats (the copy's percentages) read as one line.
  std::vector<std::string> event_lines() const {
    std::vector<std::string> lines;
    for (const std::string& line : events_.lines())
      if (lines.empty() || lines.back() != line) lines.push_back(line);
    return lines;
  }

  CommandRunner runner_ = system_command_runner();
  SysfsContext sysfs_;
  ArtifactStore store_ = real_artifact_store();
  EventLog events_;
  EngineReporting reporting_;
  RecordingInstaller installer_;
  DiskInventory inventory_;
  TargetPlan plan_;
  std::string disk_;
  std::string disk_id_;
  std::string firmware_before_;
};

TEST_F(TestbedInstallationRun, WholeDiskReportsInOrderAndHandsOverThePartitions) {
  LogCapture log;
  review("RUNWHOLE", {"--size", "4G", "empty"}, /* free_space= */ false, /* encrypt= */ false);
  ASSERT_TRUE(plan_.repart_plan);
  ASSERT_TRUE(run(texts())) << log.text();

  ASSERT_TRUE(installer_.plan);
  const run_test::RecordedPlan& plan = *installer_.plan;
  EXPECT_EQ(plan.target_device, disk_ + "p2");
  EXPECT_EQ(plan.esp_device, disk_ + "p1");
  EXPECT_EQ(plan.disk_path, disk_);
  EXPECT_EQ(plan.explicit_boot, 1);
  EXPECT_EQ(plan.boot_policy, &plan_.boot);
  EXPECT_EQ(plan.esp_partition.region.start, 2048u);
  EXPECT_EQ(plan.esp_partition.region.size, 2097152u);
  EXPECT_EQ(plan.esp_partition.region.entry, 0u);
  EXPECT_EQ(plan.esp_partition.type_guid, kEspTypeGuid);
  EXPECT_EQ(plan.esp_partition.name, "Zox ESP");
  EXPECT_EQ(plan.raw_copy, 0);
  EXPECT_EQ(plan.source_bytes, 0u);
  EXPECT_EQ(plan.encrypt, 0);
  EXPECT_FALSE(plan.luks_passphrase);
  EXPECT_EQ(plan.username, "ada");
  EXPECT_EQ(plan.user_password, "user secret");
  EXPECT_EQ(plan.voice_enabled, 1);

  const std::vector<std::string> expected = {
      "progress preflight",       "progress preflight done",   "progress revalidation",
      "progress revalidation done", "step 1",                  "progress storage_prepare",
      "progress storage_prepare done", "progress copy_image",  "progress copy_image done",
      "progress storage_finish",  "progress storage_finish done", "step 1",
      "progress mount_target done", "step 2",                  "progress system_files done",
      "step 3",                   "progress accounts done",    "step 4",
      "progress boot done",       "step 5",                    "progress verify done",
      "progress cleanup done",    "completed",
  };
  EXPECT_EQ(event_lines(), expected);
  const std::string text = log.text();
  EXPECT_NE(text.find("INFO stage=start id=completion_intent"), std::string::npos);
  EXPECT_NE(text.find("INFO stage=completed id=completion_intent"), std::string::npos);
  EXPECT_EQ(text.find("stage=failed"), std::string::npos);
}

// How often the transcript shows a command line starting with `prefix`.
size_t transcript_count(const std::string& prefix) {
  std::ifstream in("/run/testbed/transcript");
  size_t count = 0;
  std::string quoted_prefix = "[\"" + prefix;
  for (std::string line; std::getline(in, line);)
    if (line.find(quoted_prefix) != std::string::npos) ++count;
  return count;
}

const std::string kExecute = "/usr/bin/systemd-repart\", \"--dry-run=no\", \"--json=short\", \"--pretty=no\", "
                             "\"--no-pager\", \"--seed=";

TEST_F(TestbedInstallationRun, RepartKeyIsShreddedAfterSuccessAndAfterAFailedExecution) {
  struct Case {
    const char* name;
    std::string faults;
    Error expected;
  };
  const Case cases[] = {
      {"installed", "[]", Error::None},
      {"execution failed", R"([{"match": "/usr/bin/systemd-repart --dry-run=no *--empty=refuse*", "exit": 1}])",
       Error::RepartExecuteFailed},
  };
  int serial = 0;
  for (const Case& c : cases) {
    review("RUNKEY" + std::to_string(serial++), {"--size", "4G", "empty"}, false, /* encrypt= */ true);
    ASSERT_TRUE(plan_.repart_plan && plan_.repart_plan->attempt.key_path) << c.name;
    const std::string key = *plan_.repart_plan->attempt.key_path;
    write_file(kFaults, c.faults);
    bool key_during_install = true;
    installer_.during = [&](const InstallPlan&) { key_during_install = fs::exists(key); };
    RequestTexts request = texts();
    request.encryption = "disk secret";
    auto ran = run(request);
    EXPECT_EQ(error_name(ran ? Error::None : ran.error()), error_name(c.expected)) << c.name;
    EXPECT_FALSE(fs::exists(key)) << c.name;
    if (c.expected == Error::None) {
      EXPECT_FALSE(key_during_install) << c.name;
      ASSERT_TRUE(installer_.plan) << c.name;
      EXPECT_EQ(installer_.plan->encrypt, 1) << c.name;
      EXPECT_EQ(installer_.plan->luks_passphrase, "disk secret") << c.name;
      // The key really reached systemd-repart: the root is a LUKS volume.
      auto type = run_tool({"/usr/bin/blkid", "-p", "-s", "TYPE", "-o", "value", installer_.plan->target_device});
      EXPECT_EQ(type.value_or(""), "crypto_LUKS\n") << c.name;
    } else {
      EXPECT_FALSE(installer_.plan) << c.name;
    }
    store_.discard_attempt(store_.context, plan_.repart_plan->attempt);
    plan_ = TargetPlan{};
    installer_ = RecordingInstaller{};
  }
}

TEST_F(TestbedInstallationRun, ChangesAfterTheReviewStopTheRunBeforeTheDiskIsWritten) {
  struct Case {
    const char* name;
    std::function<void(const TargetPlan&)> change;
    Error expected;
  };
  const Case cases[] = {
      {"the dry run now places the root elsewhere",
       [](const TargetPlan& plan) {
         std::vector<RepartPartition> moved = plan.repart_plan->partitions;
         moved.back().offset += 1 << 20;
         std::string rule = R"([{"match": "/usr/bin/systemd-repart --dry-run=yes *", "stdout": )" +
                            json_string(repart_json(moved)) + "}]";
         write_file(kFaults, rule);
       },
       Error::RepartPlanChanged},
      {"a firmware entry was added",
       [](const TargetPlan&) {
         auto added = run_tool({"/usr/bin/efibootmgr", "--create-only", "--bootnum", "0007", "--disk",
                                *make_testbed_disk({"--size", "1G", "--serial", "OTHERESP", "linux"}), "--part", "1",
                                "--loader", "\\EFI\\other\\boot.efi", "--label", "Other"});
         ASSERT_TRUE(added);
       },
       Error::FirmwareChanged},
  };
  int serial = 0;
  for (const Case& c : cases) {
    review("RUNCHANGE" + std::to_string(serial++), {"--size", "4G", "empty"}, false, false);
    ASSERT_TRUE(plan_.repart_plan) << c.name;
    c.change(plan_);
    size_t writes_before = transcript_count(kExecute);
    auto ran = run(texts());
    ASSERT_FALSE(ran) << c.name;
    EXPECT_EQ(error_name(ran.error()), error_name(c.expected)) << c.name;
    EXPECT_EQ(failure_reason_name(failure_reason_for(ran.error())), "validation_changed") << c.name;
    EXPECT_EQ(transcript_count(kExecute), writes_before) << c.name;
    EXPECT_FALSE(installer_.plan) << c.name;
    write_file(kFaults, "[]");
    write_file(kFirmwareState, firmware_before_);
    store_.discard_attempt(store_.context, plan_.repart_plan->attempt);
    plan_ = TargetPlan{};
  }
}

}  // namespace
}  // namespace zox
