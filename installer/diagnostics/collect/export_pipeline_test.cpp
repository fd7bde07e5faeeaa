#include "installer/diagnostics/collect/export_pipeline.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "installer/diagnostics/collect/candidates.h"
#include "installer/diagnostics/collect/debug_commands.h"
#include "installer/diagnostics/collect/source_protection.h"
#include "installer/diagnostics/debug_tasks.h"
#include "tests/fakes/loop_device.h"
#include "tests/fakes/patient_runner.h"
#include "tests/fakes/testbed_disk.h"
#include "tests/fakes/test_files.h"

namespace zox {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogProgram = "/usr/lib/zox/installer-log";
const std::string kStore = "/run/testbed/zoxlogs";

Result<CommandResult> answer(std::string_view out, uint32_t code = 0) {
  CommandResult result;
  result.status = SubprocessStatus::exited;
  result.code = code;
  TRY(result.stdout.append(out));
  return result;
}

// What the test says in place of a program: nothing, and the real program
// (in the bench, the medium's stand-ins for its own) runs.
using Hook = std::function<std::optional<Result<CommandResult>>(DebugSession&, const CommandSpec&)>;

// The bench's programs are Python shims that a loaded machine can make
// slower than the product's deadlines; the rows check what the export makes
// of their answers, not their speed.
Result<CommandResult> run_real(const CommandSpec& spec) { return fakes::patient_system_runner()(spec); }

// The live commands print what depends on this machine and this moment; in
// the table they print fixed texts, so that every export of the table packs
// the same bytes and a ZIP's size can be known before it is made.
std::optional<Result<CommandResult>> fixed_live_output(const CommandSpec& spec) {
  if (spec.operation != OperationId::debug_collect || spec.argv[0] == "/usr/bin/zox-support") return std::nullopt;
  return answer("fixed output of " + spec.argv[0] + "\n");
}

bool is_call(const CommandSpec& spec, std::string_view program, std::string_view first) {
  return spec.argv.size() >= 2 && spec.argv[0] == program && spec.argv[1] == first;
}

// The stand-in's own receipt, changed by `edit`.
Hook edited_receipt(std::function<std::string(std::string)> edit) {
  return [edit](DebugSession&, const CommandSpec& spec) -> std::optional<Result<CommandResult>> {
    if (!is_call(spec, kLogProgram, "debug-export")) return std::nullopt;
    auto ran = run_real(spec);
    if (!ran) return ran;
    std::string receipt(ran->stdout.view());
    free_command_result(*ran);
    return answer(edit(receipt));
  };
}

Hook debug_info_says(std::string text) {
  return [text](DebugSession&, const CommandSpec& spec) -> std::optional<Result<CommandResult>> {
    if (!is_call(spec, kLogProgram, "debug-info")) return std::nullopt;
    return answer(text);
  };
}

// The bundle's status.txt as the archiver found it: the clean-up removes
// the bundle, and an export that ends there has no ZIP to read it from.
std::string status_at_archive(const CommandSpec& spec) {
  const auto dir = std::find(spec.argv.begin(), spec.argv.end(), "-C");
  if (dir == spec.argv.end() || dir + 1 == spec.argv.end()) return {};
  return read_text(*(dir + 1) + "/status.txt");
}

struct HookedRunner {
  DebugSession* session = nullptr;
  Hook hook;
  std::string archived_status;
  static Result<CommandResult> run(void* context, const CommandSpec& spec) {
    auto* self = static_cast<HookedRunner*>(context);
    if (spec.argv[0] == "/usr/bin/bsdtar" && spec.operation == OperationId::debug_export) {
      self->archived_status = status_at_archive(spec);
    }
    if (self->hook) {
      if (auto answered = self->hook(*self->session, spec)) return std::move(*answered);
    }
    if (auto fixed = fixed_live_output(spec)) return std::move(*fixed);
    return run_real(spec);
  }
};

// The installed-system step of the row being run; the task table can hold
// only a plain function.
InstalledEvidenceStep g_installed_step = nullptr;
ExportIdSource g_export_ids = random_name_string;

Result<void> export_with_row_step(DebugSession& session) {
  return run_debug_export_with(session, g_installed_step, g_export_ids);
}

constexpr std::string_view kFixedId = "0123456789abcdef0123456789abcdef";
Result<std::string> fixed_export_id() { return std::string(kFixedId); }

constexpr DebugTaskOps kRowTaskOps = {
    .discover_candidates = nullptr,
    .query_log_partition = nullptr,
    .run_debug_export = export_with_row_step,
};

Result<void> step_nothing(DebugSession&, const DebugCandidate&, std::string_view, std::string_view, std::string_view,
                          std::string_view, ProtectionRecord&, ProtectionRecord&, MappingRecord&, uint8_t&, uint8_t&,
                          EvidenceWriter&) {
  return {};
}

Result<void> step_unlock_failed(DebugSession&, const DebugCandidate&, std::string_view, std::string_view,
                                std::string_view, std::string_view, ProtectionRecord&, ProtectionRecord&,
                                MappingRecord&, uint8_t&, uint8_t&, EvidenceWriter&) {
  return fail(Error::UnlockFailed);
}

// What the real step does to a plain ext4 root, in its order: the
// protection first, the mark, then the read-only mount without journal
// replay (left out with `mount` false).
Result<void> protect_and_mount(DebugSession& session, const DebugCandidate& candidate, std::string_view root_dir,
                               ProtectionRecord& root, uint8_t& root_mounted, bool mount) {
  root.protection = TRY(protect_source_device(session.block_ops, candidate.partition, candidate.disk.disk_seq));
  root.valid = 1;
  root_mounted = 1;
  if (!mount) return {};
  return mount_read_only(session, candidate.partition.path, root_dir, "ext4", "ro,nodev,nosuid,noexec,noload");
}

Result<void> step_protect_and_mount(DebugSession& session, const DebugCandidate& candidate, std::string_view root_dir,
                                   std::string_view, std::string_view, std::string_view, ProtectionRecord& root,
                                   ProtectionRecord&, MappingRecord&, uint8_t& root_mounted, uint8_t&,
                                   EvidenceWriter&) {
  return protect_and_mount(session, candidate, root_dir, root, root_mounted, /*mount=*/true);
}

// The user cancels while the installed system is read; the step itself
// ends well.
Result<void> step_cancel(DebugSession& session, const DebugCandidate&, std::string_view, std::string_view,
                         std::string_view, std::string_view, ProtectionRecord&, ProtectionRecord&, MappingRecord&,
                         uint8_t&, uint8_t&, EvidenceWriter&) {
  session.cancel.fetch_or(1);
  return {};
}

// The mount fails after the root was marked as mounted: the clean-up must
// find nothing there and go on.
Result<void> step_mount_failed(DebugSession& session, const DebugCandidate& candidate, std::string_view root_dir,
                               std::string_view, std::string_view, std::string_view, ProtectionRecord& root,
                               ProtectionRecord&, MappingRecord&, uint8_t& root_mounted, uint8_t&,
                               EvidenceWriter&) {
  TRY(protect_and_mount(session, candidate, root_dir, root, root_mounted, /*mount=*/false));
  return fail(Error::ProbeFailed);
}

// A file held open on the mounted root keeps the clean-up's unmount busy.
UniqueFd g_pinned_file;

Result<void> step_mount_and_pin(DebugSession& session, const DebugCandidate& candidate, std::string_view root_dir,
                                std::string_view, std::string_view, std::string_view, ProtectionRecord& root,
                                ProtectionRecord&, MappingRecord&, uint8_t& root_mounted, uint8_t&,
                                EvidenceWriter&) {
  TRY(protect_and_mount(session, candidate, root_dir, root, root_mounted, /*mount=*/true));
  g_pinned_file = UniqueFd(open(std::string(root_dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!g_pinned_file) return fail(error_from_errno(errno));
  return {};
}

// What the real step does to an encrypted root: the protection, the
// read-only unlock with the passphrase on standard input, the mapping's
// identity recorded before anything else uses it, the mark, the mount.
Result<void> unlock_and_mount(DebugSession& session, const DebugCandidate& candidate, std::string_view root_dir,
                              std::string_view mapper_path, std::string_view mapper_name, ProtectionRecord& root,
                              MappingRecord& mapping, uint8_t& root_mounted) {
  root.protection = TRY(protect_source_device(session.block_ops, candidate.partition, candidate.disk.disk_seq));
  root.valid = 1;
  TRY(run_debug_command(session, OperationId::debug_unlock,
                        {"/usr/bin/cryptsetup", "open", "--type=luks2", "--readonly", "--key-file=-",
                         candidate.partition.path, std::string(mapper_name)},
                        session.passphrase.view(), Cancellable::yes));
  mapping.device = TRY(query_device_identity(session, mapper_path));
  mapping.open = 1;
  root_mounted = 1;
  return mount_read_only(session, mapper_path, root_dir, "ext4", "ro,nodev,nosuid,noexec,noload");
}

std::string g_mapper_name;

Result<void> step_unlock(DebugSession& session, const DebugCandidate& candidate, std::string_view root_dir,
                         std::string_view, std::string_view mapper_path, std::string_view mapper_name,
                         ProtectionRecord& root, ProtectionRecord&, MappingRecord& mapping, uint8_t& root_mounted,
                         uint8_t&, EvidenceWriter&) {
  g_mapper_name = mapper_name;
  return unlock_and_mount(session, candidate, root_dir, mapper_path, mapper_name, root, mapping, root_mounted);
}

Result<void> step_unlock_and_pin(DebugSession& session, const DebugCandidate& candidate, std::string_view root_dir,
                                 std::string_view esp_dir, std::string_view mapper_path, std::string_view mapper_name,
                                 ProtectionRecord& root, ProtectionRecord& esp, MappingRecord& mapping,
                                 uint8_t& root_mounted, uint8_t& esp_mounted, EvidenceWriter& writer) {
  TRY(step_unlock(session, candidate, root_dir, esp_dir, mapper_path, mapper_name, root, esp, mapping, root_mounted,
                  esp_mounted, writer));
  g_pinned_file = UniqueFd(open(std::string(root_dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!g_pinned_file) return fail(error_from_errno(errno));
  return {};
}

// The installed-system step itself; the mount points it was given are kept
// for the checks.
std::string g_root_dir;
std::string g_esp_dir;

Result<void> step_installed(DebugSession& session, const DebugCandidate& candidate, std::string_view root_dir,
                            std::string_view esp_dir, std::string_view mapper_path, std::string_view mapper_name,
                            ProtectionRecord& root, ProtectionRecord& esp, MappingRecord& mapping,
                            uint8_t& root_mounted, uint8_t& esp_mounted, EvidenceWriter& writer) {
  g_root_dir = root_dir;
  g_esp_dir = esp_dir;
  return collect_installed_evidence(session, candidate, root_dir, esp_dir, mapper_path, mapper_name, root, esp,
                                    mapping, root_mounted, esp_mounted, writer);
}

// The same, with a file then held open on the ESP's mount, which keeps the
// clean-up's unmount of it busy.
Result<void> step_installed_esp_busy(DebugSession& session, const DebugCandidate& candidate,
                                     std::string_view root_dir, std::string_view esp_dir,
                                     std::string_view mapper_path, std::string_view mapper_name,
                                     ProtectionRecord& root, ProtectionRecord& esp, MappingRecord& mapping,
                                     uint8_t& root_mounted, uint8_t& esp_mounted, EvidenceWriter& writer) {
  TRY(step_installed(session, candidate, root_dir, esp_dir, mapper_path, mapper_name, root, esp, mapping,
                     root_mounted, esp_mounted, writer));
  g_pinned_file = UniqueFd(open((std::string(esp_dir) + "/EFI").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!g_pinned_file) return fail(error_from_errno(errno));
  return {};
}

// What the export's own thread and the process's main thread see of the
// root mount while it is there.
struct MountSightings {
  bool on_export_thread = false;
  bool on_main_thread = false;
};
MountSightings g_sightings;

Result<void> step_mount_and_look(DebugSession& session, const DebugCandidate& candidate, std::string_view root_dir,
                                 std::string_view, std::string_view, std::string_view, ProtectionRecord& root,
                                 ProtectionRecord&, MappingRecord&, uint8_t& root_mounted, uint8_t&,
                                 EvidenceWriter&) {
  TRY(protect_and_mount(session, candidate, root_dir, root, root_mounted, /*mount=*/true));
  const std::string needle = " " + std::string(root_dir) + " ";
  g_sightings.on_export_thread = read_text("/proc/thread-self/mountinfo").find(needle) != std::string::npos;
  // /proc/self is the thread group's leader: the test's main thread.
  g_sightings.on_main_thread = read_text("/proc/self/mountinfo").find(needle) != std::string::npos;
  return {};
}

bool all_available(std::string_view status) {
  for (size_t start = 0; start < status.size();) {
    size_t end = status.find('\n', start);
    if (end == std::string_view::npos) end = status.size();
    if (!status.substr(start, end - start).ends_with(": available")) return false;
    start = end + 1;
  }
  return true;
}

// Everything under /run/zox that an export left, with its id written "ID".
std::vector<std::string> left_under_run_zox() {
  std::vector<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator("/run/zox")) {
    std::string path = entry.path().string().substr(std::string("/run/zox/").size());
    if (!path.starts_with("debug-")) continue;
    const std::string id = path.substr(6, 32);
    for (size_t at = path.find(id); at != std::string::npos; at = path.find(id)) path.replace(at, id.size(), "ID");
    left.push_back(path);
  }
  std::sort(left.begin(), left.end());
  return left;
}

void remove_exports_under_run_zox() {
  for (const auto& entry : fs::directory_iterator("/run/zox")) {
    if (entry.path().filename().string().starts_with("debug-")) fs::remove_all(entry.path());
  }
}

// How often the bench's programs were run with these two arguments in a row.
size_t runs_with(const std::string& first, const std::string& second) {
  const std::string transcript = read_text("/run/testbed/transcript");
  const std::string needle = "\"" + first + "\", \"" + second + "\"";
  size_t count = 0;
  for (size_t at = transcript.find(needle); at != std::string::npos; at = transcript.find(needle, at + 1)) ++count;
  return count;
}

// Bench disks and the candidate on one of them, shared by every export.
class TestbedExport : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!in_testbed()) return;
    auto disk = make_testbed_disk({"--size", "4G", "linux"});
    ASSERT_TRUE(disk);
    ASSERT_TRUE(mark_as_zox(*disk));
    const std::string luks = make_encrypted_disk();
    ASSERT_FALSE(luks.empty());
    DebugSession session;
    session.runner = fakes::patient_system_runner();
    session.sysfs_walker = system_sysfs_walker();
    session.block_ops = system_block_device_ops();
    auto inventory = discover_candidates(session);
    ASSERT_TRUE(inventory) << error_name(inventory.error());
    for (size_t i = 0; i < inventory->candidates.size(); ++i) {
      if (inventory->candidates[i].partition.path == *disk + "p2") index_ = i;
    }
    ASSERT_LT(index_, inventory->candidates.size());
    for (size_t i = 0; i < inventory->candidates.size(); ++i) {
      if (inventory->candidates[i].partition.path == luks + "p1") locked_index_ = i;
    }
    ASSERT_LT(locked_index_, inventory->candidates.size());
    inventory_ = new CandidateInventory(std::move(*inventory));
    candidate_ = &inventory_->candidates[index_];
  }
  // The distribution's marks on the root and a loader on the ESP, which the
  // installed-system step reads.
  static bool mark_as_zox(const std::string& disk) {
    TestDir scratch;
    const std::string root = scratch / "root";
    fs::create_directories(root);
    if (!run_tool({"/usr/bin/mount", "--types", "ext4", "--", disk + "p2", root})) return false;
    const std::string revision = "0123456789abcdef0123456789abcdef01234567";
    fs::create_directories(root + "/etc/zox");
    write_text(root + "/etc/os-release", "NAME=Zox\nIMAGE_ID=zox-intel-x86_64\nIMAGE_VERSION=1\n");
    write_text(root + "/etc/zox/image.env", "ZOX_IMAGE_PROFILE=intel\nZOX_IMAGE_REVISION=" + revision + "\n");
    write_text(root + "/etc/zox/ghostty.env", "GHOSTTY_COMMIT=" + revision + "\n");
    const bool unmounted = run_tool({"/usr/bin/umount", root}).has_value();
    write_text(scratch / "zox.efi", "MZ zox loader\n");
    const std::string mtools = "MTOOLS_SKIP_CHECK=1";
    const bool copied =
        run_tool({"/usr/bin/env", mtools, "/usr/bin/mmd", "-i", disk + "p1", "::/EFI/Zox"}).has_value() &&
        run_tool({"/usr/bin/env", mtools, "/usr/bin/mcopy", "-i", disk + "p1", scratch / "zox.efi",
                  "::/EFI/Zox/zox.efi"})
            .has_value();
    return unmounted && copied && refresh_testbed(disk).has_value();
  }

  // A LUKS2 root alone on its disk whose ext4 lies plainly behind the
  // header, which is what the bench's cryptsetup stand-in opens.
  static std::string make_encrypted_disk() {
    TestDir scratch;
    write_text(scratch / "layout", "label: gpt\nsize=512MiB, type=4F68BCE3-E8CD-4DB1-96E7-FBCAF984B709\n");
    auto disk = make_testbed_disk({"--size", "1G", "script:" + (scratch / "layout")});
    if (!disk) return {};
    const std::string partition = *disk + "p1";
    const std::string setup = "zox-export-test-setup";
    bool made = run_tool({"/usr/sbin/cryptsetup", "luksFormat", "--type", "luks2", "--pbkdf", "pbkdf2",
                          "--pbkdf-force-iterations", "1000", "--batch-mode", "--key-file=-", partition},
                         kPassphrase)
                    .has_value() &&
                run_tool({"/usr/bin/cryptsetup", "open", "--key-file=-", partition, setup}, kPassphrase).has_value();
    made = made && run_tool({"/usr/sbin/mkfs.ext4", "-q", "-F", "/dev/mapper/" + setup}).has_value();
    made = run_tool({"/usr/bin/cryptsetup", "close", setup}).has_value() && made;
    made = made && refresh_testbed(*disk).has_value();
    return made ? *disk : std::string();
  }

  static void TearDownTestSuite() {
    delete inventory_;
    inventory_ = nullptr;
    candidate_ = nullptr;
  }

  void SetUp() override {
    if (!in_testbed()) GTEST_SKIP() << "runs in the testbed (script.blockdev_testbed)";
    ASSERT_NE(candidate_, nullptr);
    fs::create_directories("/run/zox");
    fs::permissions("/run/zox", fs::perms::owner_all, fs::perm_options::replace);
    remove_exports_under_run_zox();
    fs::remove_all(kStore);
    set_bench("{}", "[]");
  }
  void TearDown() override {
    set_bench("{}", "[]");
    g_pinned_file.reset();
  }

  static void set_bench(std::string_view knobs, std::string_view faults) {
    std::string all(knobs);
    all.insert(1, all.size() > 2 ? R"("cryptsetup_standin": true, )" : R"("cryptsetup_standin": true)");
    write_text("/run/testbed/knobs.json", all);
    write_text("/run/testbed/faults.json", faults);
  }

  // One export as the task runs it, on a thread of its own; the session is
  // left for the row's checks.
  void run_export(DebugSession& session, HookedRunner& runner, InstalledEvidenceStep step) {
    run_export_of(session, runner, step, index_, "");
  }
  void run_export_of(DebugSession& session, HookedRunner& runner, InstalledEvidenceStep step, size_t index,
                     std::string_view passphrase) {
    g_installed_step = step;
    runner.session = &session;
    session.runner = {&runner, &HookedRunner::run};
    session.sysfs_walker = system_sysfs_walker();
    session.block_ops = system_block_device_ops();
    session.task_ops = &kRowTaskOps;
    // The clean-up checks the source against the discovery the export
    // started from.
    session.inventory = *inventory_;
    session.inventory_present = 1;
    session.candidates = session.inventory.candidates;
    ASSERT_EQ(start_debug_export(session, index, passphrase), Result<void>{});
    // Generous: a loaded machine runs a dozen commands and an archiver here.
    for (int i = 0; i < 30000 && !debug_task_reap(session); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(session.running, 0) << "the export did not end";
  }

  std::string stored_zip(const DebugSession& session) {
    return kStore + "/" + std::string(session.result.zip_name.data(), session.result.zip_name_len);
  }

  static constexpr const char* kPassphrase = "bench passphrase";
  static CandidateInventory* inventory_;
  static size_t index_;
  static size_t locked_index_;
  static const DebugCandidate* candidate_;
};

CandidateInventory* TestbedExport::inventory_ = nullptr;
size_t TestbedExport::index_ = SIZE_MAX;
size_t TestbedExport::locked_index_ = SIZE_MAX;
const DebugCandidate* TestbedExport::candidate_ = nullptr;

using Outcome = DebugExportOutcome;

// What a row sets up around its export, and afterwards undoes, first
// checking what the export had to leave alone.
struct Surroundings {
  std::function<void()> set_up;
  std::function<void()> check_and_undo;
};

// Sets a row's surroundings up and undoes them however the row's checks
// end, so that the next row starts clean.
class InSurroundings {
 public:
  explicit InSurroundings(const Surroundings& around) : around_(around) {
    if (around_.set_up) around_.set_up();
  }
  ~InSurroundings() {
    if (around_.check_and_undo) around_.check_and_undo();
  }
  InSurroundings(const InSurroundings&) = delete;
  InSurroundings& operator=(const InSurroundings&) = delete;

 private:
  const Surroundings& around_;
};

// A file system of its own on /run/zox, with these tmpfs options.
Surroundings small_run_zox(std::string options) {
  return {[options] {
            ASSERT_EQ(mount("tmpfs", "/run/zox", "tmpfs", MS_NOSUID | MS_NODEV, ("mode=0700," + options).c_str()), 0)
                << strerror(errno);
          },
          [] { EXPECT_EQ(umount2("/run/zox", 0), 0) << strerror(errno); }};
}

// The staging directory's name already taken: by a directory of another
// mode with a file in it, or by a symbolic link to such a directory. The
// export must neither use nor change it.
Surroundings existing_staging(bool as_link) {
  const std::string staging = "/run/zox/debug-" + std::string(kFixedId);
  const std::string elsewhere = "/run/zox-elsewhere";
  const std::string held = as_link ? elsewhere : staging;
  return {[=] {
            ASSERT_EQ(mkdir(held.c_str(), 0755), 0) << strerror(errno);
            ASSERT_EQ(chmod(held.c_str(), 0755), 0);
            write_text(held + "/keep", "kept\n");
            if (as_link) {
              ASSERT_EQ(symlink(elsewhere.c_str(), staging.c_str()), 0) << strerror(errno);
            }
          },
          [=] {
            if (as_link) {
              EXPECT_EQ(fs::read_symlink(staging).string(), elsewhere);
            }
            EXPECT_EQ(fs::status(held).permissions(),
                      fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec);
            std::vector<std::string> names;
            for (const auto& entry : fs::directory_iterator(held)) names.push_back(entry.path().filename());
            EXPECT_EQ(names, std::vector<std::string>{"keep"});
            EXPECT_EQ(read_text(held + "/keep"), "kept\n");
            fs::remove_all(staging);
            fs::remove_all(elsewhere);
          }};
}

// The medium's log program adds more to the bundle than the budget knows of.
std::optional<Result<CommandResult>> snapshot_of_1200_kib(DebugSession&, const CommandSpec& spec) {
  if (!is_call(spec, kLogProgram, "debug-snapshot")) return std::nullopt;
  auto ran = run_real(spec);
  if (ran) write_text(spec.argv[2] + "/installation-media/medium.img", std::string(1200 * 1024, 'm'));
  return ran;
}

TEST_F(TestbedExport, StepTable) {
  const std::vector<std::string> kNothing;
  const std::vector<std::string> kEmptyStaging = {"debug-ID"};
  const std::string zeros(64, '0');
  struct Row {
    const char* name;
    std::string knobs;
    std::string faults;
    Hook hook;
    InstalledEvidenceStep step;
    mode_t umask;
    Error error;
    Outcome outcome;
    uint8_t saved;
    std::vector<std::string> left;
    std::string status_line;  // a line status.txt must hold, in the ZIP or when archived
    ExportIdSource ids = random_name_string;
    Surroundings around = {};
  };
  const std::string kBudgetExhausted = "summary.txt: truncated: measured staging/output budget exhausted";
  const Row rows[] = {
      {"the log partition reports 0 free bytes", R"({"installer_log": "full"})", "[]", nullptr, step_nothing, 022,
       Error::OutputFull, Outcome::not_started, 0, kNothing, ""},
      {"free bytes between blanks and line ends", "{}", "[]", debug_info_says(" 1073741824\r\n"), step_nothing, 022,
       Error::None, Outcome::partial, 1, kNothing, ""},
      {"free bytes followed by a tab", "{}", "[]", debug_info_says("1073741824\t"), step_nothing, 022,
       Error::ZOXLOGSUnavailable, Outcome::not_started, 0, kNothing, ""},
      {"the log program fails", R"({"installer_log": "fail"})", "[]", nullptr, step_nothing, 022, Error::ProbeFailed,
       Outcome::not_started, 0, kNothing, ""},
      {"a creation mask without the owner's execute bit", "{}", "[]", nullptr, step_nothing, 0100,
       Error::UnsafeStaging, Outcome::not_started, 0, kEmptyStaging, ""},
      {"the installed system cannot be unlocked", "{}", "[]", nullptr, step_unlock_failed, 022, Error::UnlockFailed,
       Outcome::partial, 1, kNothing, "installed: UnlockFailed"},
      {"canceled while a live command runs", "{}", "[]",
       [](DebugSession& session, const CommandSpec& spec) -> std::optional<Result<CommandResult>> {
         if (spec.argv[0] != "/usr/bin/uname") return std::nullopt;
         session.cancel.fetch_or(1);
         CommandSpec slow = spec;
         slow.argv = {"/usr/bin/sleep", "60"};
         return run_real(slow);
       },
       step_nothing, 022, Error::Canceled, Outcome::canceled, 0, kNothing, ""},
      {"du prints nothing", "{}", "[]",
       [](DebugSession&, const CommandSpec& spec) -> std::optional<Result<CommandResult>> {
         if (spec.argv[0] != "/usr/bin/du") return std::nullopt;
         return answer("");
       },
       step_nothing, 022, Error::StagingFull, Outcome::partial, 0, kNothing, ""},
      {"the filter fails, so summary.txt is missing and the archiver fails", R"({"zox_support": "fail"})", "[]",
       nullptr, step_nothing, 022, Error::ProbeFailed, Outcome::partial, 0, kNothing, ""},
      {"a receipt in upper case", "{}", "[]",
       edited_receipt([](std::string receipt) {
         std::transform(receipt.begin(), receipt.end(), receipt.begin(), ::toupper);
         return receipt;
       }),
       step_nothing, 022, Error::None, Outcome::partial, 1, kNothing, ""},
      {"a receipt with a third token", "{}", "[]", edited_receipt([](std::string r) { return r + " more\n"; }),
       step_nothing, 022, Error::InvalidExportReceipt, Outcome::partial, 0, kNothing, ""},
      {"a receipt with 63 digits", "{}", "[]",
       edited_receipt([](std::string r) { return r.substr(0, r.find_last_not_of("\n")); }), step_nothing, 022,
       Error::InvalidExportReceipt, Outcome::partial, 0, kNothing, ""},
      {"a receipt with another size", R"({"installer_log": "bad-receipt"})", "[]", nullptr, step_nothing, 022,
       Error::InvalidExportReceipt, Outcome::partial, 0, kNothing, ""},
      {"a receipt with another file's digest", "{}", "[]",
       edited_receipt([zeros](std::string r) { return r.substr(0, r.find(' ') + 1) + zeros + "\n"; }), step_nothing,
       022, Error::InvalidExportReceipt, Outcome::partial, 0, kNothing, ""},
      {"the root mount failed after it was marked", "{}", "[]", nullptr, step_mount_failed, 022, Error::ProbeFailed,
       Outcome::partial, 1, kNothing, "installed: ProbeFailed"},
      {"canceled once the installed system is read", "{}", "[]", nullptr, step_cancel, 022, Error::Canceled,
       Outcome::canceled, 0, kNothing, ""},
      {"the medium's snapshot fails", "{}",
       R"([{"match": "/usr/lib/zox/installer-log debug-snapshot *", "exit": 1, "stderr": "no snapshot\n"}])",
       nullptr, step_nothing, 022, Error::None, Outcome::partial, 1, kNothing, "installation-media: ProbeFailed"},
      {"the staging directory's name is taken by a directory", "{}", "[]", nullptr, step_nothing, 022,
       Error::PathAlreadyExists, Outcome::not_started, 0, {"debug-ID", "debug-ID/keep"}, "", fixed_export_id,
       existing_staging(false)},
      {"the staging directory's name is taken by a symbolic link", "{}", "[]", nullptr, step_nothing, 022,
       Error::PathAlreadyExists, Outcome::not_started, 0, {"debug-ID"}, "", fixed_export_id, existing_staging(true)},
      {"no inode left for the bundle's directories", "{}", "[]", nullptr, step_nothing, 022, Error::NoSpaceLeft,
       Outcome::not_started, 0, kNothing, "", random_name_string, small_run_zox("size=4m,nr_inodes=5")},
      {"no more than the staging reserve free: nothing fits the budget, so the archiver misses summary.txt", "{}",
       "[]", nullptr, step_protect_and_mount, 022, Error::ProbeFailed, Outcome::partial, 0, kNothing,
       kBudgetExhausted, random_name_string, small_run_zox("size=1m")},
      {"the log partition's free bytes cap the budget", "{}", "[]", debug_info_says("400\n"), step_protect_and_mount,
       022, Error::ProbeFailed, Outcome::partial, 0, kNothing, kBudgetExhausted},
      {"the medium's snapshot leaves no room for the ZIP", "{}", "[]", snapshot_of_1200_kib, step_protect_and_mount,
       022, Error::StagingFull, Outcome::partial, 0, kNothing, "", random_name_string, small_run_zox("size=2m")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    remove_exports_under_run_zox();
    fs::remove_all(kStore);
    set_bench(row.knobs, row.faults);
    DebugSession session;
    HookedRunner runner{.hook = row.hook};
    const InSurroundings around(row.around);
    g_export_ids = row.ids;
    const mode_t before = umask(row.umask);
    run_export(session, runner, row.step);
    umask(before);
    g_export_ids = random_name_string;
    const DebugExportResult& result = session.result;
    EXPECT_EQ(error_name(static_cast<Error>(result.error)), error_name(row.error));
    if (!row.saved) {
      EXPECT_EQ(debug_export_outcome_name(result.outcome), debug_export_outcome_name(row.outcome));
    }
    EXPECT_EQ(result.saved, row.saved);
    EXPECT_EQ(result.receipt_ok, row.saved);
    EXPECT_EQ(result.cleanup_clean, 1);
    EXPECT_EQ(left_under_run_zox(), row.left);
    EXPECT_EQ(debug_stage(session), DebugStage::finished);
    EXPECT_EQ(session.passphrase.size(), 0u);
    EXPECT_EQ(read_trimmed_file("/sys/class/block/" + candidate_->partition.kname + "/ro").value_or("?"), "0");
    if (!row.saved) {
      if (!row.status_line.empty()) {
        EXPECT_NE(runner.archived_status.find(row.status_line + "\n"), std::string::npos) << runner.archived_status;
      }
      continue;
    }
    // What the log program stored is what the result describes.
    const std::string zip = stored_zip(session);
    EXPECT_EQ(result.zip_name_len, 46u);
    EXPECT_EQ(fs::file_size(zip), result.zip_size);
    auto digest = run_tool({"/usr/bin/sha256sum", "--", zip});
    ASSERT_TRUE(digest);
    std::string shown(result.sha256.data(), 64);
    std::string lowered = shown;
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), ::tolower);
    EXPECT_EQ(digest->substr(0, 64), lowered);
    if (std::string_view(row.name) == "a receipt in upper case") {
      EXPECT_NE(shown, lowered);
    }
    auto status = run_tool({"/usr/bin/unzip", "-p", zip, "status.txt"});
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->starts_with("summary.txt: available\n")) << *status;
    // Complete only when every item was and nothing failed.
    const bool complete = row.error == Error::None && all_available(*status);
    EXPECT_EQ(debug_export_outcome_name(result.outcome),
              debug_export_outcome_name(complete ? Outcome::collected : Outcome::partial));
    if (!row.status_line.empty()) {
      EXPECT_NE(status->find(row.status_line + "\n"), std::string::npos) << *status;
    }
  }
}

// The ZIP may use every byte the log partition reported, not one more.
TEST_F(TestbedExport, AZipAsLargeAsTheFreeBytes) {
  DebugSession first;
  HookedRunner runner;
  run_export(first, runner, step_nothing);
  ASSERT_EQ(first.result.saved, 1);
  const uint64_t size = first.result.zip_size;
  ASSERT_GT(size, 0u);
  for (uint64_t free_bytes : {size, size - 1}) {
    SCOPED_TRACE(free_bytes);
    DebugSession session;
    HookedRunner limited{.hook = debug_info_says(std::to_string(free_bytes) + "\n")};
    run_export(session, limited, step_nothing);
    const bool fits = free_bytes == size;
    EXPECT_EQ(session.result.saved, fits ? 1 : 0);
    EXPECT_EQ(error_name(static_cast<Error>(session.result.error)), error_name(fits ? Error::None : Error::OutputFull));
    if (fits) {
      EXPECT_EQ(session.result.zip_size, size);
    }
    EXPECT_EQ(session.result.cleanup_clean, 1);
    EXPECT_EQ(left_under_run_zox(), std::vector<std::string>{});
  }
}

// A busy root mount: the clean-up keeps the source read-only and the staging
// tree in place, and a receipt that was valid still counts.
TEST_F(TestbedExport, AFailedUnmountKeepsTheRest) {
  DebugSession session;
  HookedRunner runner;
  run_export(session, runner, step_mount_and_pin);
  EXPECT_EQ(session.result.error, 0);
  EXPECT_EQ(session.result.saved, 1);
  EXPECT_EQ(session.result.cleanup_clean, 0);
  const std::string ro_flag = "/sys/class/block/" + candidate_->partition.kname + "/ro";
  EXPECT_EQ(read_trimmed_file(ro_flag).value_or("?"), "1");
  const std::vector<std::string> left = left_under_run_zox();
  for (const char* kept : {"debug-ID/bundle/status.txt", "debug-ID/bundle/zox-debug-ID.zip", "debug-ID/root",
                           "debug-ID/esp"}) {
    EXPECT_NE(std::find(left.begin(), left.end(), kept), left.end()) << kept;
  }
  // The export's namespace went with its thread; the pinned mount goes with
  // the file, and the source is handed back by hand.
  g_pinned_file.reset();
  EXPECT_TRUE(run_tool({"/usr/bin/blockdev", "--setrw", candidate_->partition.path}));
  EXPECT_EQ(read_trimmed_file(ro_flag).value_or("?"), "0");
  remove_exports_under_run_zox();
}

// An encrypted source: the clean-up unmounts the mapping's file system,
// closes the mapping and hands the partition back writable. When the unmount
// fails the mapping is never closed; when the close fails the file system is
// gone but the mapping stays. Either way the partition stays read-only and
// the staging tree stays, while a receipt that was valid still counts.
TEST_F(TestbedExport, AnEncryptedSourceIsClosedOnlyAfterItsUnmount) {
  const DebugCandidate& locked = inventory_->candidates[locked_index_];
  const std::string ro_flag = "/sys/class/block/" + locked.partition.kname + "/ro";
  const struct {
    const char* name;
    InstalledEvidenceStep step;
    const char* faults;
    bool clean;
    bool close_tried;  // the root's unmount went well
  } rows[] = {
      {"everything undone", step_unlock, "[]", true, true},
      {"the unmount fails", step_unlock_and_pin, "[]", false, false},
      {"the mapping's close fails", step_unlock,
       R"([{"match": "/usr/bin/cryptsetup close *", "exit": 5, "stderr": "Device is still in use.\n"}])", false,
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    set_bench("{}", row.faults);
    DebugSession session;
    HookedRunner runner;
    run_export_of(session, runner, row.step, locked_index_, kPassphrase);
    set_bench("{}", "[]");
    EXPECT_EQ(error_name(static_cast<Error>(session.result.error)), error_name(Error::None));
    EXPECT_EQ(session.result.saved, 1);
    EXPECT_EQ(session.result.cleanup_clean, row.clean ? 1 : 0);
    EXPECT_EQ(debug_stage(session), DebugStage::finished);
    EXPECT_EQ(fs::exists("/dev/mapper/" + g_mapper_name), !row.clean);
    EXPECT_EQ(read_trimmed_file(ro_flag).value_or("?"), row.clean ? "0" : "1");
    EXPECT_EQ(runs_with("close", g_mapper_name), row.close_tried ? 1u : 0u);
    const std::vector<std::string> left = left_under_run_zox();
    if (row.clean) {
      EXPECT_EQ(left, std::vector<std::string>{});
      continue;
    }
    for (const char* kept : {"debug-ID/bundle/status.txt", "debug-ID/bundle/zox-debug-ID.zip", "debug-ID/root",
                             "debug-ID/esp"}) {
      EXPECT_NE(std::find(left.begin(), left.end(), kept), left.end()) << kept;
    }
    g_pinned_file.reset();
    EXPECT_TRUE(run_tool({"/usr/bin/cryptsetup", "close", g_mapper_name}));
    EXPECT_TRUE(run_tool({"/usr/bin/blockdev", "--setrw", locked.partition.path}));
    remove_exports_under_run_zox();
  }
}

// The installed-system step on a root with its ESP, both mounted read-only.
// The clean-up unmounts both and hands both partitions back writable; when
// the ESP's unmount fails it still unmounts the root, but restores neither
// partition's flag and keeps the tree.
TEST_F(TestbedExport, ARootWithItsEsp) {
  ASSERT_TRUE(candidate_->esp.has_value());
  const std::string root_ro = "/sys/class/block/" + candidate_->partition.kname + "/ro";
  const std::string esp_ro = "/sys/class/block/" + candidate_->esp->kname + "/ro";
  const struct {
    const char* name;
    InstalledEvidenceStep step;
    bool clean;
  } rows[] = {
      {"everything undone", step_installed, true},
      {"the ESP stays busy", step_installed_esp_busy, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    DebugSession session;
    HookedRunner runner;
    run_export(session, runner, row.step);
    EXPECT_EQ(error_name(static_cast<Error>(session.result.error)), error_name(Error::None));
    EXPECT_EQ(session.result.saved, 1);
    EXPECT_EQ(session.result.cleanup_clean, row.clean ? 1 : 0);
    auto status = run_tool({"/usr/bin/unzip", "-p", stored_zip(session), "status.txt"});
    ASSERT_TRUE(status);
    EXPECT_NE(status->find("\nboot/zox-efi.txt: available\n"), std::string::npos) << *status;
    // Each mount is checked once after the mount and once by the clean-up.
    EXPECT_EQ(runs_with("--mountpoint", g_esp_dir), 2u);
    EXPECT_EQ(runs_with("--mountpoint", g_root_dir), 2u);
    EXPECT_EQ(read_trimmed_file(root_ro).value_or("?"), row.clean ? "0" : "1");
    EXPECT_EQ(read_trimmed_file(esp_ro).value_or("?"), row.clean ? "0" : "1");
    const std::vector<std::string> left = left_under_run_zox();
    if (row.clean) {
      EXPECT_EQ(left, std::vector<std::string>{});
      continue;
    }
    for (const char* kept : {"debug-ID/bundle/status.txt", "debug-ID/root", "debug-ID/esp"}) {
      EXPECT_NE(std::find(left.begin(), left.end(), kept), left.end()) << kept;
    }
    g_pinned_file.reset();
    for (const std::string& device : {candidate_->partition.path, candidate_->esp->path}) {
      EXPECT_TRUE(run_tool({"/usr/bin/blockdev", "--setrw", device}));
    }
    remove_exports_under_run_zox();
  }
}

// As from the --media screens: the process's namespace is shared, so the
// export's thread moves into a private one; its mounts never show on the
// main thread, and nothing stays mounted.
TEST_F(TestbedExport, FromASharedMountNamespace) {
  ASSERT_TRUE(run_tool({"/usr/bin/mount", "--make-rshared", "/"}));
  ASSERT_NE(read_text("/proc/self/mountinfo").find(" shared:"), std::string::npos);
  g_sightings = {};
  DebugSession session;
  HookedRunner runner;
  run_export(session, runner, step_mount_and_look);
  EXPECT_TRUE(run_tool({"/usr/bin/mount", "--make-rprivate", "/"}));
  EXPECT_EQ(session.result.error, 0);
  EXPECT_EQ(session.result.saved, 1);
  EXPECT_EQ(session.result.cleanup_clean, 1);
  EXPECT_TRUE(g_sightings.on_export_thread);
  EXPECT_FALSE(g_sightings.on_main_thread);
  EXPECT_EQ(read_text("/proc/self/mountinfo").find("/run/zox/debug-"), std::string::npos);
  EXPECT_EQ(left_under_run_zox(), std::vector<std::string>{});
  EXPECT_EQ(read_trimmed_file("/sys/class/block/" + candidate_->partition.kname + "/ro").value_or("?"), "0");
}

}  // namespace
}  // namespace zox
