// The installation run on the simulated live medium's loop disks: the real
// command runner, lsblk, systemd-repart (through the bench's stand-in, which
// sends progress datagrams), libfdisk and the firmware simulator; the
// pipeline is a recording double, except where a cancelled run must release
// what the real one set up. Run inside the bench by
// script.installation_run_bench; skipped anywhere else.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include "base/unique_fd.h"
#include "installer/blockdev/sysfs_walker.h"
#include "installer/engine/installation_run.h"
#include "installer/engine/installer_engine.h"
#include "installer/engine/installation_run_test.h"
#include "installer/install/artifact_store.h"
#include "installer/install/installation.h"
#include "installer/storage/disk_checks.h"
#include "installer/storage/gpt_reader.h"
#include "installer/storage/install_targets.h"
#include "installer/storage/target_review.h"
#include "tests/fakes/log_capture.h"
#include "tests/fakes/loop_device.h"
#include "tests/fakes/testbed_disk.h"
#include "tests/fakes/test_files.h"

namespace zox {
namespace {

namespace fs = std::filesystem;
using run_test::EventLog;
using run_test::RecordingInstaller;
using run_test::RequestTexts;
using run_test::sha256_of;

constexpr uint64_t kBenchMinimum = 1ull << 30;
const std::string kFirmwareState = "/run/testbed/firmware.json";
const std::string kFaults = "/run/testbed/faults.json";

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

// The keymap and time zone lists that RequestTexts' requests choose from.
SystemInventory request_lists() {
  SystemInventory lists;
  lists.keymaps.rows = {ChoiceEntry{"us", "English (US)"}};
  lists.timezones.entries = {TimezoneEntry{.name = "Europe/Berlin", .label = "Europe/Berlin"}};
  return lists;
}

// An engine over the bench's disks as they are now, with the lists the
// requests choose from, which outlive it.
struct BenchEngine {
  SystemInventory lists = request_lists();
  std::unique_ptr<InstallerEngine> engine;
};

Result<void> start_engine(BenchEngine& bench, const EngineConfig& config) {
  DiskInventory disks = TRY(collect_disk_inventory(config.runner, config.walker, kBenchMinimum));
  InstallTargetList targets = TRY(collect_install_targets(disks, kBenchMinimum));
  bench.engine = std::make_unique<InstallerEngine>(config, bench.lists, std::move(disks), std::move(targets));
  return {};
}

class TestbedInstallationRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in_testbed()) GTEST_SKIP() << "runs in the testbed (script.installation_run_bench)";
    ::mkdir("/run/zox", 0700);
    run_test::ensure_live_account();
    firmware_before_ = read_text(kFirmwareState);
    write_text(kFaults, "[]");
  }
  void TearDown() override {
    if (!in_testbed()) return;
    write_text(kFaults, "[]");
    write_text(kFirmwareState, firmware_before_);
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

  // The review of a free-space area of a disk the test laid out itself.
  Result<PlanSummary> review_free_area(const std::string& disk, const std::string& serial, const GptRegion& area) {
    disk_ = disk;
    disk_id_ = "serial:" + serial;
    inventory_ = TRY(collect_disk_inventory(runner_, walker(), kBenchMinimum));
    ReviewContext context{runner_, walker(), store_, kBenchMinimum, &inventory_, nullptr};
    ReviewRequest request;
    request.disk_id = disk_id_;
    request.free_space = 1;
    request.region = area;
    return review_target_plan(context, request, plan_);
  }

  RequestTexts texts() const {
    RequestTexts texts;
    texts.disk_id = disk_id_;
    return texts;
  }

  Result<void> run(const RequestTexts& texts, std::optional<RandomSource> random = std::nullopt,
                   std::optional<InstallerBackend> installer = std::nullopt) {
    // Each run begins as the engine's begin would leave it.
    reporting_.clear_events();
    reporting_.reset_progress(texts.encryption.has_value(), texts.wifi);
    reporting_.set_sink(events_.sink());
    InstallationRun run;
    run.runner = runner_;
    run.walker = walker();
    run.artifacts = store_;
    run.installer = installer.value_or(installer_.table());
    run.minimum_target_bytes = kBenchMinimum;
    run.reporting = &reporting_;
    run.disk_inventory = &inventory_;
    run.plan = &plan_;
    if (random) run.random = *random;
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
    write_text(kFaults, c.faults);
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
         write_text(kFaults, rule);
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
    write_text(kFaults, "[]");
    write_text(kFirmwareState, firmware_before_);
    store_.discard_attempt(store_.context, plan_.repart_plan->attempt);
    plan_ = TargetPlan{};
  }
}

// What the pipeline reads from the live medium, and whether the live root's
// 1 KiB blocks can live on the disk's sectors, is known before the first
// write: such a run ends before it, with every byte of the disk as it was.
TEST_F(TestbedInstallationRun, AMediumTheRunCouldNotFinishWithLeavesTheDiskUntouched) {
  InstallerContext pipeline;
  pipeline.runner = runner_;
  pipeline.console_options = "console=tty0";
  const std::string variant = "/etc/zox/variant";
  const std::string hidden = "/etc/zox/variant.hidden";
  struct Case {
    const char* name;
    std::function<void()> change;
    std::function<void()> undo;
    bool real_pipeline;
    Error expected;
  };
  const Case cases[] = {
      {"no variant file", [&] { fs::rename(variant, hidden); }, [&] { fs::rename(hidden, variant); }, true,
       Error::CommandFailed},
      {"a variant file that links to /dev/zero",
       [&] {
         fs::rename(variant, hidden);
         fs::create_symlink("/dev/zero", variant);
       },
       [&] {
         fs::remove(variant);
         fs::rename(hidden, variant);
       },
       true, Error::StreamTooLong},
      // The chosen disk as if it had 4 KiB sectors: the review would have
      // refused it, the run refuses it as well.
      {"4 KiB sectors",
       [&] {
         for (DiskEntry& disk : inventory_.disks)
           if (disk.id == disk_id_) disk.log_sec = 4096;
       },
       [] {}, false, Error::SectorSizeUnsupported},
  };
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    review("RUNLIVE" + std::to_string(serial++), {"--size", "4G", "empty"}, false, false);
    ASSERT_TRUE(plan_.repart_plan);
    const std::string before = sha256_of(disk_);
    const size_t writes_before = transcript_count(kExecute);
    c.change();
    auto ran = run(texts(), std::nullopt,
                   c.real_pipeline ? std::optional<InstallerBackend>(installer_backend(pipeline)) : std::nullopt);
    c.undo();
    ASSERT_FALSE(ran);
    EXPECT_EQ(error_name(ran.error()), error_name(c.expected));
    EXPECT_EQ(sha256_of(disk_), before);
    EXPECT_EQ(transcript_count(kExecute), writes_before);
    EXPECT_FALSE(installer_.plan);
    store_.discard_attempt(store_.context, plan_.repart_plan->attempt);
    plan_ = TargetPlan{};
  }

  // A disk with 4 KiB sectors is refused by the review itself, with the
  // status the review screen explains.
  auto disk = make_testbed_disk({"--size", "4G", "--sector", "4096", "--serial", "RUNLIVE4K", "empty"});
  ASSERT_TRUE(disk);
  const std::string before = sha256_of(*disk);
  EngineConfig config{.runner = runner_,
                      .walker = walker(),
                      .artifacts = store_,
                      .installer = installer_backend(pipeline),
                      .minimum_target_bytes = kBenchMinimum};
  BenchEngine bench;
  ASSERT_TRUE(start_engine(bench, config));
  InstallerEngine& engine = *bench.engine;
  BackendInterface backend = engine.interface();
  LogCapture log;
  ASSERT_TRUE(backend.ops->review_target(backend.context, ReviewRequest{.disk_id = "serial:RUNLIVE4K"}));
  PolledEvent plan = backend.ops->poll_event(backend.context);
  ASSERT_TRUE(plan.present);
  EXPECT_EQ(plan.event.payload.plan.ready, 0);
  EXPECT_EQ(plan.event.payload.plan.status, kPlanStatusSectorSizeUnsupported);
  EXPECT_NE(log.text().find("target_review=unavailable cause=SectorSizeUnsupported"), std::string::npos)
      << log.text();
  EXPECT_FALSE(engine.plan().present);
  EXPECT_EQ(sha256_of(*disk), before);
}

// The free region at the end of a Windows-like disk, as libfdisk lists it.
std::optional<GptRegion> last_gap(const std::string& disk) {
  GptHandle handle;
  if (!open_gpt_readonly(handle, disk)) return std::nullopt;
  auto layout = read_gpt_layout(handle);
  if (!layout || layout->free_regions.empty()) return std::nullopt;
  return layout->free_regions.back();
}

// The partition's start in sectors as sfdisk --json reports it now.
std::string sfdisk_start(const std::string& disk, const std::string& node) {
  auto json = run_tool({"/usr/sbin/sfdisk", "--json", disk});
  if (!json) return "none";
  size_t at = json->find("\"node\":\"" + node + "\"");
  if (at == std::string::npos) at = json->find("\"node\": \"" + node + "\"");
  if (at == std::string::npos) return "none in " + *json;
  size_t start = json->find("\"start\":", at);
  size_t digits = json->find_first_of("0123456789", start);
  return json->substr(digits, json->find_first_not_of("0123456789", digits) - digits);
}

// Random bytes that spell one FAT volume id.
struct FixedRandom {
  uint32_t id = 0;
  static Result<void> fill(void* context, std::span<uint8_t> out) {
    uint32_t id = static_cast<FixedRandom*>(context)->id;
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(id >> (24 - 8 * (i % 4)));
    return {};
  }
};

// A fresh FAT on `node` holding `files` (path below the root, content).
Result<void> make_fat(const std::string& node, const std::string& fat_id,
                      const std::vector<std::pair<std::string, std::string>>& files) {
  TRY(run_tool({"/usr/bin/mkfs.fat", "-F", "32", "-i", fat_id, "-n", "SYSTEM", node}));
  const std::string tree = "/run/testbed/tree-" + fs::path(node).filename().string();
  for (const auto& [path, content] : files) {
    fs::create_directories(fs::path(tree + "/" + path).parent_path());
    write_text(tree + "/" + path, content);
  }
  std::vector<std::string> argv = {"/usr/bin/env", "MTOOLS_SKIP_CHECK=1", "/usr/bin/mcopy", "-s", "-i", node};
  for (const auto& top : fs::directory_iterator(tree)) argv.push_back(top.path().string());
  argv.push_back("::/");
  auto copied = run_tool(argv);
  fs::remove_all(tree);
  if (!copied) return fail(copied.error());
  return {};
}

// A small disk laid out as Windows leaves one (ESP, MSR, basic data, free
// space behind), whose FAT ESP holds the Windows loader; `more` adds rows
// to the sfdisk script behind those three.
Result<std::string> make_windows_disk(const std::string& serial, const std::string& fat_id,
                                      const std::string& more = {}, const std::string& size = "3G") {
  const std::string layout = "/run/testbed/layout-" + serial;
  write_text(layout,
             "label: gpt\n"
             "size=260MiB, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, name=\"EFI system partition\"\n"
             "size=16MiB, type=E3C9E316-0B5C-4DB8-817D-F92DF00215AE, name=\"Microsoft reserved partition\"\n"
             "size=256MiB, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, name=\"Basic data partition\"\n" +
                 more);
  std::string disk = TRY(make_testbed_disk({"--size", size, "--serial", serial, "script:" + layout}));
  TRY(make_fat(disk + "p1", fat_id, {{"EFI/Microsoft/Boot/bootmgfw.efi", "MZ windows"}}));
  TRY(refresh_testbed(fs::path(disk).filename().string()));
  return disk;
}

TEST_F(TestbedInstallationRun, FreeSpaceBesideWindowsAddsTwoPartitionsAndLeavesTheRestAlone) {
  LogCapture log;
  // A Windows-like disk whose loader the firmware names, so the run looks
  // into its ESP once more; the bench's mount then opens the whole disk
  // exclusively, as a kernel mount would.
  auto windows_disk = make_windows_disk("RUNWIN", "1A2B3C4D");
  ASSERT_TRUE(windows_disk) << error_name(windows_disk.error());
  // The fixture's own Windows entry names a disk the bench does not have.
  ASSERT_TRUE(run_tool({"/usr/bin/efibootmgr", "--bootnum", "0000", "--delete-bootnum"}));
  ASSERT_TRUE(run_tool({"/usr/bin/efibootmgr", "--create-only", "--bootnum", "0005", "--disk", *windows_disk,
                        "--part", "1", "--loader", "\\EFI\\Microsoft\\Boot\\bootmgfw.efi", "--label",
                        "Windows Boot Manager"}));
  write_text("/run/testbed/knobs.json", R"({"cryptsetup_standin": true, "mount_exclusive": true})");
  const std::string disk = *windows_disk;
  std::optional<GptRegion> gap = last_gap(disk);
  ASSERT_TRUE(gap);
  auto summary = review_free_area(disk, "RUNWIN", *gap);
  ASSERT_TRUE(summary) << error_name(summary.error()) << log.text();
  ASSERT_TRUE(plan_.boot.windows_esp_uuid);
  EXPECT_EQ(*plan_.boot.windows_esp_uuid, "1A2B-3C4D");

  const std::vector<std::string> preserved = {disk + "p1", disk + "p2", disk + "p3"};
  std::vector<std::string> hashes;
  for (const std::string& node : preserved) hashes.push_back(sha256_of(node));
  size_t mounts_before = transcript_count("/usr/bin/mount");

  // The random source names the Windows ESP's own id: the run counts past it.
  FixedRandom random{0x1A2B3C4D};
  std::optional<std::string> flock_during;
  installer_.during = [&](const InstallPlan&) {
    auto locked = run_tool({"/usr/bin/flock", "-n", disk, "/usr/bin/true"});
    flock_during = locked ? "acquired" : "refused";
  };
  RequestTexts request = texts();
  request.free_space = true;
  request.region = gap;
  auto ran = run(request, RandomSource{&random, FixedRandom::fill});
  write_text("/run/testbed/knobs.json", R"({"cryptsetup_standin": true})");
  ASSERT_TRUE(ran) << error_name(ran.error()) << log.text();

  EXPECT_GT(transcript_count("/usr/bin/mount"), mounts_before) << "the Windows ESP was looked into again";
  EXPECT_EQ(flock_during, "refused");
  ASSERT_TRUE(installer_.plan);
  const run_test::RecordedPlan& plan = *installer_.plan;
  EXPECT_EQ(plan.esp_device, disk + "p4");
  EXPECT_EQ(plan.target_device, disk + "p5");
  EXPECT_EQ(plan.raw_copy, 1);
  EXPECT_EQ(plan.source_device, inventory_.source.path);
  EXPECT_EQ(plan.source_bytes, plan_.source_bytes);
  EXPECT_EQ(plan.target_capacity, plan_.root_partition.region.size * 512);
  EXPECT_EQ(plan.esp_volume_id, "1A2B3C4E");
  EXPECT_EQ(plan.disk_path, disk);
  EXPECT_EQ(plan.explicit_boot, 1);
  EXPECT_EQ(plan.has_windows, plan_.boot.grub_windows);
  EXPECT_EQ(plan.windows_esp_uuid.has_value(), plan_.boot.grub_windows != 0);
  EXPECT_EQ(plan.esp_partition.region.start, plan_.esp_partition.region.start);
  EXPECT_EQ(plan.esp_partition.region.entry, 3u);

  EXPECT_EQ(sfdisk_start(disk, disk + "p4"), std::to_string(plan_.esp_partition.region.start));
  EXPECT_EQ(sfdisk_start(disk, disk + "p5"), std::to_string(plan_.root_partition.region.start));
  for (size_t i = 0; i < preserved.size(); ++i) EXPECT_EQ(sha256_of(preserved[i]), hashes[i]) << preserved[i];

  const std::vector<std::string> expected = {
      "progress preflight", "progress preflight done", "progress revalidation", "progress revalidation done",
      "step 1",             "progress storage_prepare", "progress storage_prepare done",
      "step 1",             "progress mount_target done", "step 2",
      "progress system_files done", "step 3", "progress accounts done", "step 4",
      "progress boot done", "step 5", "progress verify done", "progress cleanup done",
      "completed",
  };
  EXPECT_EQ(event_lines(), expected);
  const std::string text = log.text();
  EXPECT_EQ(text.find("completion_intent"), std::string::npos);
  // The pipeline's first phase begins the next stage; the run does not.
  EXPECT_EQ(text.find("stage=start id=target_open_check_resize_mount"),
            text.rfind("stage=start id=target_open_check_resize_mount"));
}

// The loader entry this system's boot setup writes for an ext4 root, as an
// earlier installation left it on its ESP.
std::string own_loader_entry(const std::string& root_uuid) {
  return "title Zox\nuki /EFI/Zox/zox.efi\noptions root=UUID=" + root_uuid +
         " rw rd.systemd.gpt_auto=0 systemd.gpt_auto=0 systemd.unit=graphical.target console=tty0 log_buf_len=4M "
         "quiet logo.nologo vt.global_cursor_default=0 systemd.show_status=error\n";
}

// The table entry `entry` (0-based) as libfdisk lists it: the area of a
// plan that replaces that partition.
std::optional<GptRegion> partition_area(const std::string& disk, uint64_t entry) {
  GptHandle handle;
  if (!open_gpt_readonly(handle, disk)) return std::nullopt;
  auto layout = read_gpt_layout(handle);
  if (!layout) return std::nullopt;
  for (const GptPartition& partition : layout->partitions)
    if (partition.region.entry == entry) return partition.region;
  return std::nullopt;
}

// How many transcript lines hold `text` anywhere.
size_t transcript_lines_with(const std::string& text) {
  std::ifstream in("/run/testbed/transcript");
  size_t count = 0;
  for (std::string line; std::getline(in, line);)
    if (line.find(text) != std::string::npos) ++count;
  return count;
}

Result<void> mtools(std::vector<std::string> args) {
  std::vector<std::string> argv = {"/usr/bin/env", "MTOOLS_SKIP_CHECK=1"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto ran = run_tool(argv);
  if (!ran) return fail(ran.error());
  return {};
}

// A Windows disk beside which an earlier installation of this system lives:
// its own ESP (p4) with systemd-boot and the loader entry for its ext4 root
// (p5), and a firmware entry that starts that systemd-boot. The plan
// replaces the old root, so the review finds the entry stale; just before
// the table is written the run looks into the old ESP again and must find
// the same stale entries, or stop without writing.
TEST_F(TestbedInstallationRun, FreeSpaceOverAnEarlierInstallationLooksAgainAtItsStaleEntries) {
  struct Case {
    const char* name;
    // Done to the disk between the review and the run.
    std::function<Result<void>(const std::string& disk)> change;
    Error expected;
    // Whether the run gets as far as the old ESP.
    bool looks_again = true;
  };
  const Case cases[] = {
      {"still the earlier installation's", nullptr, Error::None},
      {"its loader entry now names another root",
       [](const std::string& disk) -> Result<void> {
         write_text("/run/testbed/zox.conf", own_loader_entry("0b9f3c1e-6a2d-4e58-9f71-3c5d2a8e4b10"));
         return mtools(
             {"/usr/bin/mcopy", "-o", "-i", disk + "p4", "/run/testbed/zox.conf", "::/loader/entries/zox.conf"});
       },
       Error::TargetChanged},
      {"its loader entry is gone",
       [](const std::string& disk) { return mtools({"/usr/bin/mdel", "-i", disk + "p4", "::/loader/entries/zox.conf"}); },
       Error::TargetChanged},
      // The area itself is gone: the disk's own check stops the run first.
      {"the old root was deleted",
       [](const std::string& disk) -> Result<void> {
         TRY(run_tool({"/usr/sbin/sfdisk", "--quiet", "--delete", disk, "5"}));
         return refresh_testbed(fs::path(disk).filename().string());
       },
       Error::IdentityChanged, /* looks_again= */ false},
  };
  const std::string sd_boot = "\\EFI\\systemd\\systemd-bootx64.efi";
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    const std::string n = std::to_string(serial++);
    // FAT ids and the serial differ per case: earlier cases' disks stay.
    auto made = make_windows_disk("RUNSTALE" + n, "5A6B7C0" + n,
                                  "size=260MiB, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\n"
                                  "size=2560MiB, type=4F68BCE3-E8CD-4DB1-96E7-FBCAF984B709\n",
                                  "4G");
    ASSERT_TRUE(made) << error_name(made.error());
    const std::string disk = *made;
    ASSERT_TRUE(run_tool({"/usr/sbin/mkfs.ext4", "-q", "-F", disk + "p5"}));
    auto root_uuid = run_tool({"/usr/bin/blkid", "-p", "-s", "UUID", "-o", "value", disk + "p5"});
    ASSERT_TRUE(root_uuid);
    const std::string uuid = root_uuid->substr(0, root_uuid->find('\n'));
    ASSERT_TRUE(make_fat(disk + "p4", "3C4D5E6" + n,
                         {{"EFI/systemd/systemd-bootx64.efi", "MZ sd"},
                          {"loader/entries/zox.conf", own_loader_entry(uuid)}}));
    ASSERT_TRUE(refresh_testbed(fs::path(disk).filename().string()));
    ASSERT_TRUE(run_tool({"/usr/bin/efibootmgr", "--bootnum", "0000", "--delete-bootnum"}));
    ASSERT_TRUE(run_tool({"/usr/bin/efibootmgr", "--create-only", "--bootnum", "0005", "--disk", disk, "--part", "1",
                          "--loader", "\\EFI\\Microsoft\\Boot\\bootmgfw.efi", "--label",
                          "Windows Boot Manager"}));
    ASSERT_TRUE(run_tool({"/usr/bin/efibootmgr", "--create-only", "--bootnum", "0003", "--disk", disk, "--part", "4",
                          "--loader", sd_boot, "--label", "Linux Boot Manager"}));
    write_text("/run/testbed/knobs.json", R"({"cryptsetup_standin": true, "mount_exclusive": true})");

    std::optional<GptRegion> area = partition_area(disk, 4);
    ASSERT_TRUE(area);
    auto summary = review_free_area(disk, "RUNSTALE" + n, *area);
    ASSERT_TRUE(summary) << error_name(summary.error()) << log.text();
    ASSERT_EQ(plan_.boot.stale_routes, std::vector<uint16_t>{3}) << log.text();
    EXPECT_EQ(summary->removes_stale_routes, 1);

    if (c.change) {
      ASSERT_TRUE(c.change(disk));
    }
    const std::string disk_before = c.expected == Error::None ? "" : sha256_of(disk);
    std::vector<std::string> kept;
    for (const char* part : {"p1", "p2", "p3", "p4"}) kept.push_back(sha256_of(disk + part));
    const size_t looks_before = transcript_lines_with("/run/zox/selected-esp-");

    RequestTexts request = texts();
    request.free_space = true;
    request.region = area;
    auto ran = run(request);
    write_text("/run/testbed/knobs.json", R"({"cryptsetup_standin": true})");
    EXPECT_EQ(transcript_lines_with("/run/zox/selected-esp-") > looks_before, c.looks_again)
        << "the old ESP was looked into again";

    if (c.expected == Error::None) {
      ASSERT_TRUE(ran) << error_name(ran.error()) << log.text();
      ASSERT_TRUE(installer_.plan);
      const run_test::RecordedPlan& plan = *installer_.plan;
      ASSERT_NE(plan.boot_policy, nullptr);
      EXPECT_EQ(plan.boot_policy->stale_routes, std::vector<uint16_t>{3});
      // The new ESP takes the old root's entry, the root the next free one.
      EXPECT_EQ(plan.esp_device, disk + "p5");
      EXPECT_EQ(plan.target_device, disk + "p6");
      EXPECT_EQ(sfdisk_start(disk, disk + "p5"), std::to_string(plan_.esp_partition.region.start));
      EXPECT_EQ(sfdisk_start(disk, disk + "p6"), std::to_string(plan_.root_partition.region.start));
      for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(sha256_of(disk + "p" + std::to_string(i + 1)), kept[i]);
    } else {
      ASSERT_FALSE(ran);
      EXPECT_EQ(error_name(ran.error()), error_name(c.expected));
      EXPECT_EQ(failure_reason_name(failure_reason_for(ran.error())), "validation_changed");
      EXPECT_FALSE(installer_.plan);
      EXPECT_EQ(sha256_of(disk), disk_before) << "nothing was written";
    }
    write_text(kFaults, "[]");
    write_text(kFirmwareState, firmware_before_);
    plan_ = TargetPlan{};
    installer_ = RecordingInstaller{};
  }
}

// The engine around the run: a failure that is not the boot setup's reads
// the disks again for the screens; a boot-phase failure sends retry_status
// alone and keeps the plan for the retry.
TEST_F(TestbedInstallationRun, EngineReportsFailuresAsTheScreensNeedThem) {
  struct Case {
    const char* name;
    Error pipeline;
    BackendEventKind final_kind;
    bool plan_kept;
  };
  const Case cases[] = {
      {"copy failed", Error::CommandFailed, BackendEventKind::failed, false},
      {"firmware entry not written", Error::FirmwareIncomplete, BackendEventKind::retry_status, true},
  };
  int serial = 0;
  for (const Case& c : cases) {
    auto disk = make_testbed_disk({"--size", "4G", "--serial", "RUNENGINE" + std::to_string(serial++), "empty"});
    ASSERT_TRUE(disk);
    auto other = make_testbed_disk({"--size", "4G", "--serial", "RUNOTHER" + std::to_string(serial), "linux"});
    ASSERT_TRUE(other);
    RecordingInstaller installer;
    installer.result = c.pipeline;
    installer.retry = {.boot_files_ready = 0, .retry_possible = 1, .passphrase_required = 0};
    // Another disk gains a partition while the installation runs.
    installer.during = [&](const InstallPlan&) {
      ASSERT_TRUE(run_tool({"/usr/sbin/sfdisk", "--append", *other}, ",512MiB,L\n"));
      ASSERT_TRUE(refresh_testbed(fs::path(*other).filename().string()));
    };
    EngineConfig config{.runner = runner_,
                        .walker = walker(),
                        .artifacts = store_,
                        .installer = installer.table(),
                        .minimum_target_bytes = kBenchMinimum};
    auto disks = collect_disk_inventory(config.runner, config.walker, kBenchMinimum);
    ASSERT_TRUE(disks);
    auto targets = collect_install_targets(*disks, kBenchMinimum);
    ASSERT_TRUE(targets);
    const size_t targets_before = targets->targets.size();
    SystemInventory lists = request_lists();
    InstallerEngine engine(config, lists, std::move(*disks), std::move(*targets));
    BackendInterface backend = engine.interface();
    RequestTexts texts;
    texts.disk_id = "serial:RUNENGINE" + std::to_string(serial - 1);
    ASSERT_TRUE(backend.ops->review_target(backend.context, ReviewRequest{texts.disk_id}).has_value()) << c.name;
    PolledEvent plan = backend.ops->poll_event(backend.context);
    ASSERT_EQ(plan.event.payload.plan.ready, 1) << c.name;
    OwnedInstallRequest owned = texts.owned();
    InstallRequest request = owned.view();
    request.plan_id = plan.event.payload.plan.plan_id;
    ASSERT_TRUE(backend.ops->begin_installation(backend.context, request).has_value()) << c.name;

    std::vector<BackendEventKind> finals;
    for (PolledEvent polled = backend.ops->poll_event(backend.context); polled.present;
         polled = backend.ops->poll_event(backend.context))
      if (polled.event.kind != BackendEventKind::progress && polled.event.kind != BackendEventKind::stage_step)
        finals.push_back(polled.event.kind);
    EXPECT_EQ(finals, std::vector<BackendEventKind>{c.final_kind}) << c.name;
    EXPECT_EQ(engine.plan().present != 0, c.plan_kept) << c.name;
    EXPECT_FALSE(engine.installing()) << c.name;
    size_t targets_after = backend.ops->snapshot(backend.context).targets.size();
    if (c.final_kind == BackendEventKind::failed)
      EXPECT_GT(targets_after, targets_before) << c.name << ": the new partition is listed";
    else
      EXPECT_EQ(targets_after, targets_before) << c.name << ": the lists stay for the retry";
    if (engine.plan().repart_plan) store_.discard_attempt(store_.context, engine.plan().repart_plan->attempt);
  }
}


// The route by which a stopped worker ends the work in progress: the cancel
// flag in the engine's configuration and the pipeline's context, set from
// another thread while a stand-in command sleeps. Before the target is
// released the run ends Canceled and nothing stays mounted, mapped, locked
// or keyed; once the release has begun the run completes. Partitioning and
// the mounts are never cut short: a stop that lands while one runs, or once
// the ESP is mounted but its mount has not yet answered, ends the run at the
// next command, and the recovery releases what was set up.
TEST_F(TestbedInstallationRun, ACancelFromAnotherThreadEndsTheRunAndReleasesEverything) {
  struct Case {
    const char* name;
    std::string fault;  // a rule that makes the watched command sleep first
    std::string watched;
    BackendEventKind final_kind;
    bool free_space = false;
    // The stop waits until the new ESP is mounted.
    bool esp_mounted = false;
  };
  const std::string esp_mount = "/usr/bin/mount\", \"--types=vfat\", \"--options=rw,";
  const std::string esp_sleeps = R"([{"match": "/usr/bin/mount --types=vfat --options=rw,*", "delay_after": 3}])";
  const Case cases[] = {
      {"partitioning", R"([{"match": "/usr/bin/systemd-repart --dry-run=no *--empty=refuse*", "delay": 3}])",
       kExecute, BackendEventKind::failed},
      {"the ESP mount", esp_sleeps, esp_mount, BackendEventKind::failed, false, /* esp_mounted= */ true},
      {"the release", R"([{"match": "/usr/bin/umount /run/zox/target-*/boot", "delay": 5}])",
       "/usr/bin/umount\", \"/run/zox/target-", BackendEventKind::completed},
      // The free-space form holds the disk open and locked from its last
      // checks to its end.
      {"the ESP mount beside another system", esp_sleeps, esp_mount, BackendEventKind::failed,
       /* free_space= */ true, /* esp_mounted= */ true},
  };
  auto esp_is_mounted = [] {
    std::istringstream lines(read_text("/proc/self/mountinfo"));
    for (std::string line; std::getline(lines, line);)
      if (line.find(" /run/zox/target-") != std::string::npos && line.find("/boot ") != std::string::npos)
        return true;
    return false;
  };
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string disk_id = "serial:RUNCANCEL" + std::to_string(serial);
    auto disk = make_testbed_disk({"--size", "8G", "--serial", "RUNCANCEL" + std::to_string(serial++),
                                   c.free_space ? "linux" : "empty"});
    ASSERT_TRUE(disk);
    std::optional<GptRegion> gap;
    if (c.free_space) {
      gap = last_gap(*disk);
      ASSERT_TRUE(gap);
    }
    std::atomic<uint8_t> cancel{0};
    InstallerContext pipeline;
    pipeline.runner = runner_;
    pipeline.cancel = &cancel;
    pipeline.console_options = "console=tty0";
    EngineConfig config{.runner = runner_,
                        .walker = walker(),
                        .artifacts = store_,
                        .installer = installer_backend(pipeline),
                        .minimum_target_bytes = kBenchMinimum,
                        .cancel = &cancel};
    BenchEngine bench;
    ASSERT_TRUE(start_engine(bench, config));
    InstallerEngine& engine = *bench.engine;
    BackendInterface backend = engine.interface();
    ReviewRequest review{.disk_id = disk_id, .region = gap, .free_space = c.free_space, .encrypt = 1};
    ASSERT_TRUE(backend.ops->review_target(backend.context, review).has_value());
    PolledEvent plan = backend.ops->poll_event(backend.context);
    ASSERT_EQ(plan.event.payload.plan.ready, 1) << plan.event.payload.plan.status;
    std::optional<std::string> key;
    if (!c.free_space) {
      ASSERT_TRUE(engine.plan().repart_plan && engine.plan().repart_plan->attempt.key_path);
      key = *engine.plan().repart_plan->attempt.key_path;
    }
    RequestTexts texts;
    texts.disk_id = disk_id;
    texts.encryption = "disk secret";
    texts.free_space = c.free_space;
    texts.region = gap;
    OwnedInstallRequest owned = texts.owned();
    InstallRequest request = owned.view();
    request.plan_id = plan.event.payload.plan.plan_id;
    ASSERT_TRUE(backend.ops->begin_installation(backend.context, request).has_value());

    write_text(kFaults, c.fault);
    const size_t before = transcript_count(c.watched);
    LogCapture log;
    std::vector<BackendEventKind> finals;
    // The worker's side: the step runs the whole installation.
    std::thread worker([&] {
      for (PolledEvent polled = backend.ops->poll_event(backend.context); polled.present;
           polled = backend.ops->poll_event(backend.context))
        if (polled.event.kind != BackendEventKind::progress && polled.event.kind != BackendEventKind::stage_step)
          finals.push_back(polled.event.kind);
    });
    // The screens' side: the stop arrives while the stand-in sleeps.
    bool seen = false;
    for (int i = 0; i < 12'000 && !seen; ++i) {
      seen = transcript_count(c.watched) > before && (!c.esp_mounted || esp_is_mounted());
      if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Meanwhile another writer cannot lock the disk the free-space form holds.
    if (c.free_space) {
      EXPECT_FALSE(run_tool({"/usr/bin/flock", "-n", *disk, "/usr/bin/true"}));
    }
    cancel.fetch_or(1);
    worker.join();
    write_text(kFaults, "[]");
    const std::string text = log.text();
    EXPECT_TRUE(seen) << text;
    EXPECT_EQ(finals, std::vector<BackendEventKind>{c.final_kind}) << text;
    if (c.final_kind == BackendEventKind::failed) {
      EXPECT_NE(text.find("installation=operation_failed stage="), std::string::npos) << text;
      EXPECT_NE(text.find(" cause=Canceled"), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find("INFO target_cleanup=result completed"), std::string::npos) << text;
      EXPECT_EQ(text.find("cause=Canceled"), std::string::npos) << text;
    }
    EXPECT_EQ(text.find("target_cleanup=operation_failed"), std::string::npos) << text;

    // Nothing of the target is left: no mount or directory below /run/zox,
    // no mapping, no key, and the disk is free for another writer's lock.
    EXPECT_EQ(read_text("/proc/self/mountinfo").find(" /run/zox/"), std::string::npos);
    for (const auto& entry : fs::directory_iterator("/run/zox"))
      EXPECT_FALSE(entry.path().filename().string().starts_with("target-")) << entry.path();
    for (const auto& entry : fs::directory_iterator("/dev/mapper"))
      EXPECT_FALSE(entry.path().filename().string().starts_with("zox-target-")) << entry.path();
    if (key) {
      EXPECT_FALSE(fs::exists(*key));
    }
    UniqueFd held(::open(disk->c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(held);
    EXPECT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
  }
}

}  // namespace
}  // namespace zox
