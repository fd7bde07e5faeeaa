/*
 * Exercises the evidence writer against a fresh temporary bundle and installed root per test. sed
 * stands in for the medium's filter, and every other command runs for real. The tests read back
 * the stored files and the exact text of status.txt, check the used, partial and refused outcomes,
 * and check the limits each filter run was given. Cancel, budget and confinement cases show which
 * inputs turn into status lines and which fail the step.
 */
#include "installer/diagnostics/collect/evidence_writer.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "installer/diagnostics/collect/debug_bundle.h"
#include "installer/process/command_runner.h"
#include "tests/fakes/test_files.h"

namespace zox {
namespace {

namespace fs = std::filesystem;

// The medium's filter does not exist here: a real program stands in for it,
// fed the same standard input under the same limits. Every other command runs
// as asked.
struct FilterStandIn {
  // Replaces only the marker ZOXSECRET, so a stored file shows that its bytes went through the
  // filter.
  std::vector<std::string> argv = {"/usr/bin/sed", "s/ZOXSECRET/[filtered]/g"};
  std::vector<CommandSpec> filter_runs;

  static Result<CommandResult> run(void* context, const CommandSpec& spec) {
    auto* self = static_cast<FilterStandIn*>(context);
    // Anything but the filter, including live commands under test, runs exactly as asked.
    if (spec.argv.empty() || spec.argv[0] != "/usr/bin/zox-support") return subprocess_run(spec);
    // Kept so that tests can count filter runs and check their limits.
    self->filter_runs.push_back(spec);
    // The copy keeps the stdin, caps, timeout and cancel pointer; only the program changes.
    CommandSpec translated = spec;
    translated.argv = self->argv;
    return subprocess_run(translated);
  }
  CommandRunner runner() { return {this, &FilterStandIn::run}; }
};

// Reads all input first, so that the runner's feeding never meets a closed pipe.
std::vector<std::string> shell(const std::string& script) {
  // Swallows the piped raw bytes before the script runs, whatever the script prints.
  return {"/usr/bin/sh", "-c", "cat >/dev/null; " + script};
}

std::string sha256sum_of(const fs::path& path) {
  CommandSpec spec;
  spec.timeout_ns = 60'000'000'000;
  spec.argv = {"/usr/bin/sha256sum", "--", path.string()};
  spec.stdout_max = 4096;
  spec.stderr_max = 4096;
  auto result = subprocess_run(spec);
  if (!result) return {};
  // The first 64 characters of sha256sum's output are the hex digest. An empty string on failure
  // makes the comparison fail.
  std::string digest(result->stdout.view().substr(0, 64));
  free_command_result(*result);
  return digest;
}

class EvidenceWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X's in place, giving each test its own directory tree.
    std::string pattern = (fs::temp_directory_path() / "zox-evidence-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    top_ = pattern;
    bundle_ = top_ / "bundle";
    root_ = top_ / "root";
    fs::create_directories(bundle_);
    // The systemd directory is there for the legacy unit tests.
    fs::create_directories(root_ / "etc/systemd/system");
    fs::create_directories(root_ / "usr/lib");
    session_.runner = filter_.runner();
    UniqueFd bundle_fd(open(bundle_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(bundle_fd.valid());
    // The skeleton has to exist first, because append_status_line opens status.txt without
    // creating it.
    ASSERT_TRUE(create_bundle_skeleton(bundle_fd.get()).has_value());
    writer_ = std::make_unique<EvidenceWriter>(
        EvidenceWriter{session_, bundle_.string(), uint64_t{1} << 30, 0, std::move(bundle_fd), 0});
    // The root descriptor outlives every open_confined call in the test, since ConfinedRoot does
    // not own it.
    root_fd_ = UniqueFd(open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(root_fd_.valid());
  }
  void TearDown() override { fs::remove_all(top_); }

  ConfinedRoot root() const { return {root_fd_.get()}; }
  // The tests compare status.txt's whole text, so line order and count matter.
  std::string status() const { return read_text(bundle_ / "status.txt"); }

  fs::path top_, bundle_, root_;
  FilterStandIn filter_;
  DebugSession session_;
  std::unique_ptr<EvidenceWriter> writer_;
  UniqueFd root_fd_;
};

TEST_F(EvidenceWriterTest, FilteredFilesAreStoredPrivatelyAndAccounted) {
  ASSERT_TRUE(write_evidence_file(*writer_, "live/kernel.txt", "token=ZOXSECRET\n").has_value());
  // The marker was replaced, so the stored bytes are the filter's output, not the raw input.
  EXPECT_EQ(read_text(bundle_ / "live/kernel.txt"), "token=[filtered]\n");
  struct stat info {};
  ASSERT_EQ(stat((bundle_ / "live/kernel.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(status(), "live/kernel.txt: available\n");
  EXPECT_EQ(writer_->partial, 0);
  // The used figure is the 17 filtered bytes plus the 28-byte status line.
  EXPECT_EQ(writer_->used, std::string("token=[filtered]\n").size() + status().size());

  ASSERT_EQ(filter_.filter_runs.size(), 1u);
  const CommandSpec& spec = filter_.filter_runs[0];
  EXPECT_EQ(spec.argv, (std::vector<std::string>{"/usr/bin/zox-support", "--debug-filter"}));
  EXPECT_EQ(spec.operation, OperationId::debug_collect);
  EXPECT_EQ(spec.stdout_max, 512u * 1024);
  EXPECT_TRUE(spec.stop_at_stdout_max);
  EXPECT_EQ(spec.stderr_max, 8u * 1024);
  // The timeout and the environment and private-run flags come from the debug command spec that
  // evidence_command_spec starts from.
  EXPECT_EQ(spec.timeout_ns, int64_t{8'000'000'000});
  EXPECT_TRUE(spec.minimal_environment && spec.private_run);
  // Cancel is shared with the session, so canceling the export also reaches a running filter.
  EXPECT_EQ(spec.cancel, &session_.cancel);

  // A name that exists already stops the step.
  EXPECT_EQ(write_evidence_file(*writer_, "live/kernel.txt", "again\n"),
            Result<void>(fail(Error::PathAlreadyExists)));
}

TEST_F(EvidenceWriterTest, FilterOutcomesBecomeStatusLines) {
  struct Case {
    const char* name;
    std::vector<std::string> filter;
    uint64_t used_before_budget;  // room left in the budget; 0 for plenty
    std::string expected_status;
    int64_t expected_size;  // -1: no file
  };
  const std::string item = "live/x.txt";
  const Case cases[] = {
      {"failing filter", shell("printf 0123456789; exit 1"), 0,
       item + ": partial: filtering failed; no raw output retained\n", -1},
      {"oversized output", shell("head -c 614400 /dev/zero"), 0,
       item + ": available\n" + item + ": truncated: filtered output exceeded probe bound\n", 524288},
      {"oversized failing output", shell("head -c 614400 /dev/zero; exit 3"), 0,
       item + ": available\n" + item + ": truncated: filtered output exceeded probe bound\n", 524288},
      {"budget spent", shell("head -c 20 /dev/zero"), 10,
       item + ": truncated: measured staging/output budget exhausted\n", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(bundle_ / item);
    write_text(bundle_ / "status.txt", "");
    writer_->partial = 0;
    // used is set so that exactly used_before_budget bytes of room are left.
    writer_->used = c.used_before_budget ? writer_->budget - c.used_before_budget : 0;
    filter_.argv = c.filter;
    ASSERT_TRUE(write_evidence_file(*writer_, item, "raw").has_value());
    EXPECT_EQ(status(), c.expected_status);
    // Each case has some status other than "available", so each one marks the export partial.
    EXPECT_EQ(writer_->partial, 1);
    if (c.expected_size < 0) {
      EXPECT_FALSE(fs::exists(bundle_ / item));
    } else {
      EXPECT_EQ(static_cast<int64_t>(fs::file_size(bundle_ / item)), c.expected_size);
    }
  }
}

TEST_F(EvidenceWriterTest, CanceledBeforeTheFilterRuns) {
  // Bit 0 set is a cancel.
  session_.cancel.store(1);
  EXPECT_EQ(write_evidence_file(*writer_, "live/x.txt", "raw"), Result<void>(fail(Error::Canceled)));
  // Canceling is checked before the filter is started.
  EXPECT_TRUE(filter_.filter_runs.empty());
}

TEST_F(EvidenceWriterTest, LiveCommandsKeepOutputAndExplainFailures) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::vector<std::string> statuses;
    bool companion;
    std::string companion_text;
  };
  const Case cases[] = {
      {"clean", {"/usr/bin/printf", "hello\\n"}, {"available"}, false, ""},
      {"failing",
       {"/usr/bin/sh", "-c", "echo out; echo bad ZOXSECRET >&2; exit 3"},
       {"available", "partial/corrupt: reader reported an error; retained readable output", "available"},
       true,
       "bad [filtered]\n"},
      {"endless",
       {"/usr/bin/head", "-c", "614400", "/dev/zero"},
       {"available", "truncated: existing 512 KiB probe bound",
        "partial/corrupt: reader reported an error; retained readable output", "available"},
       true,
       ""},
      {"not startable", {"/usr/bin/zox-no-such-program"}, {"FileNotFound"}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string item = std::string("live/") + c.name + ".txt";
    write_text(bundle_ / "status.txt", "");
    ASSERT_TRUE(capture_live_command(*writer_, item, c.argv).has_value());
    std::string expected;
    for (size_t i = 0; i < c.statuses.size(); ++i) {
      // When a companion exists, the last expected line belongs to it.
      const bool last_is_companion = c.companion && i + 1 == c.statuses.size();
      expected += (last_is_companion ? item + "-errors.txt" : item) + ": " + c.statuses[i] + "\n";
    }
    EXPECT_EQ(status(), expected);
    EXPECT_EQ(fs::exists(bundle_ / (item + "-errors.txt")), c.companion);
    if (c.companion) {
      EXPECT_EQ(read_text(bundle_ / (item + "-errors.txt")), c.companion_text);
    }
  }
  EXPECT_EQ(read_text(bundle_ / "live/clean.txt"), "hello\n");
  EXPECT_EQ(fs::file_size(bundle_ / "live/endless.txt"), 524288u);
}

TEST_F(EvidenceWriterTest, ConfinedOpensFollowOnlyOsReleaseAndOnlyInsideTheRoot) {
  write_text(root_ / "usr/lib/os-release", "ID=zox\n");
  // A relative link that stays inside the root, allowed only because this is os-release.
  fs::create_symlink("../usr/lib/os-release", root_ / "etc/os-release");
  write_text(top_ / "outside", "secret\n");
  // This link leads out of the root, so following it is refused.
  fs::create_symlink("../../outside", root_ / "etc/fstab");
  // An absolute link is refused here, even though it would resolve inside the root for os-release.
  fs::create_symlink("/usr/lib/os-release", root_ / "etc/absolute-link");
  // 9000 and 8192 bytes fall just over and exactly at kSmallFileLimit.
  write_text(root_ / "etc/big", std::string(9000, 'x'));
  write_text(root_ / "etc/exact", std::string(8192, 'x'));
  // Thanks to O_NONBLOCK, opening the FIFO does not hang, and fstat then rejects it.
  mkfifo((root_ / "etc/fifo").c_str(), 0600);

  EXPECT_EQ(read_small_file(root(), "etc/os-release"), Result<std::string>("ID=zox\n"));
  struct Case {
    std::string path;
    WantKind kind;
    Error error;
  };
  const Case cases[] = {
      {"etc/fstab", WantKind::file, Error::UnsafePath},
      {"etc/absolute-link", WantKind::file, Error::UnsafePath},
      {"../outside", WantKind::file, Error::UnsafePath},
      {"/etc/passwd", WantKind::file, Error::UnsafePath},
      {"", WantKind::file, Error::UnsafePath},
      {std::string("etc\0x", 5), WantKind::file, Error::UnsafePath},
      {std::string(4096, 'a'), WantKind::file, Error::NameTooLong},
      {"etc/missing", WantKind::file, Error::FileNotFound},
      {"etc", WantKind::file, Error::NotRegularFile},
      {"etc/fifo", WantKind::file, Error::NotRegularFile},
      {"usr/lib/os-release", WantKind::directory, Error::ConfinedOpenFailed},
  };
  for (const Case& c : cases) {
    auto opened = open_confined(root(), c.path, c.kind);
    ASSERT_FALSE(opened.has_value()) << c.path.substr(0, 40);
    EXPECT_EQ(opened.error(), c.error) << c.path.substr(0, 40);
  }
  // A plain directory below the root opens as a directory.
  EXPECT_TRUE(open_confined(root(), "etc/systemd", WantKind::directory).has_value());
  EXPECT_EQ(read_small_file(root(), "etc/big"), Result<std::string>(fail(Error::StreamTooLong)));
  EXPECT_EQ(read_small_file(root(), "etc/exact")->size(), 8192u);
}

// A file system mounted inside the root belongs to someone else. The mount
// is made in a child's own mount namespace, so the host never sees it.
TEST_F(EvidenceWriterTest, ConfinedOpensDoNotCrossMounts) {
  fs::create_directories(root_ / "var");
  const fs::path inner = root_ / "var";
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Marking every mount private keeps the tmpfs from propagating back to the host's namespace.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(100);
    if (mount("tmpfs", inner.c_str(), "tmpfs", 0, "size=1m") != 0) _exit(101);
    { std::ofstream(inner / "log") << "inside\n"; }
    // A handle opened before the unshare still walks the old namespace's mounts.
    UniqueFd fresh(open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const ConfinedRoot here{fresh.get()};
    auto through_mount = open_confined(here, "var/log", WantKind::file);
    auto mount_point = open_confined(here, "var", WantKind::directory);
    auto beside = open_confined(here, "etc/systemd", WantKind::directory);
    // Each exit code names one wrong outcome, decoded in the parent's message.
    if (through_mount || through_mount.error() != Error::UnsafePath) _exit(1);
    if (mount_point || mount_point.error() != Error::UnsafePath) _exit(2);
    // A directory beside the mount still opens, so the refusals come from the mount crossing
    // alone.
    _exit(beside.has_value() ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Exiting normally rules out a crash being read as a pass.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: read through the mount, 2: opened the mount, 3: refused the root itself";
}

TEST(ParseEnvValue, OneLinePerKeyWithOnePairOfQuotesRemoved) {
  struct Case {
    std::string_view text;
    std::string_view key;
    std::optional<std::string_view> value;
  };
  const Case cases[] = {
      {"IMAGE_ID=x\nIMAGE_ID=x\n", "IMAGE_ID", std::nullopt},
      {"IMAGE_ID='a b'\n", "IMAGE_ID", "a b"},
      {"IMAGE_ID=\"a b'\n", "IMAGE_ID", "\"a b'"},
      {"IMAGE_ID=\"\"\n", "IMAGE_ID", ""},
      {"IMAGE_ID='\n", "IMAGE_ID", "'"},
      {"IMAGE_ID=\n", "IMAGE_ID", ""},
      {"IMAGE_ID=v\r\n", "IMAGE_ID", "v\r"},
      {"ID=zox\nIMAGE_ID=live", "IMAGE_ID", "live"},
      {"IMAGE_ID_LIKE=x\n", "IMAGE_ID", std::nullopt},
      {" IMAGE_ID=x\n", "IMAGE_ID", std::nullopt},
      {"IMAGE_ID =x\n", "IMAGE_ID", std::nullopt},
      {"IMAGE_ID", "IMAGE_ID", std::nullopt},
      {std::string_view("IMAGE_ID=x\n\0", 12), "IMAGE_ID", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_env_value(c.text, c.key), c.value) << c.text;
}

TEST_F(EvidenceWriterTest, KeyValuesNameEveryKeyInOrder) {
  constexpr std::string_view keys[] = {"IMAGE_VERSION", "ID", "VARIANT"};
  ASSERT_TRUE(write_key_values(*writer_, "installed/image.txt", "ID=zox\nIMAGE_VERSION=\"7\"\n", keys));
  // The keys appear in the given order, the quotes are removed, and the absent key reads
  // "unknown".
  EXPECT_EQ(read_text(bundle_ / "installed/image.txt"), "IMAGE_VERSION=7\nID=zox\nVARIANT=unknown\n");
}

TEST_F(EvidenceWriterTest, HashRecordsMatchSha256sum) {
  std::string bytes(1 << 20, '\0');
  // A megabyte of varying bytes takes many 8 KiB hash blocks, the last one full.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) >> 5);
  write_text(root_ / "etc/fstab", bytes);
  ASSERT_TRUE(write_file_hash_record(*writer_, root(), "etc/fstab", "installed/fstab.txt").has_value());
  EXPECT_EQ(read_text(bundle_ / "installed/fstab.txt"),
            "etc/fstab\nregular-file bytes=1048576\nsha256=" + sha256sum_of(root_ / "etc/fstab") + "\n");

  // Absent, linked and oversized inputs leave only a status.
  fs::create_symlink("fstab", root_ / "etc/linked");
  // The first record left used well under 1000, so the budget is not spent yet, but the 1 MiB file
  // is larger than the budget.
  writer_->budget = 1000;
  ASSERT_TRUE(write_file_hash_record(*writer_, root(), "etc/missing", "installed/a.txt").has_value());
  // A link is refused by open_confined, so no file is hashed through it.
  ASSERT_TRUE(write_file_hash_record(*writer_, root(), "etc/linked", "installed/b.txt").has_value());
  ASSERT_TRUE(write_file_hash_record(*writer_, root(), "etc/fstab", "installed/c.txt").has_value());
  EXPECT_EQ(status(),
            "installed/fstab.txt: available\n"
            "installed/a.txt: FileNotFound\n"
            "installed/b.txt: UnsafePath\n"
            "installed/c.txt: truncated: hash input exceeds measured collection budget\n");
  // A status-only item leaves no file in the bundle.
  EXPECT_FALSE(fs::exists(bundle_ / "installed/a.txt"));

  session_.cancel.store(1);
  writer_->budget = uint64_t{1} << 30;
  // Cancel is checked before any open or read.
  EXPECT_EQ(write_file_hash_record(*writer_, root(), "etc/fstab", "installed/d.txt"),
            Result<void>(fail(Error::Canceled)));
}

TEST_F(EvidenceWriterTest, LegacyUnitPolicyTellsAbsentAliasAndForeignLinks) {
  const std::string weston = "etc/systemd/system/zox-weston.service";
  // With no unit at all, the result is a note file, not a missing status.
  ASSERT_TRUE(collect_legacy_unit_policy(*writer_, root(), weston, "installed/policy-legacy-unit.txt"));
  EXPECT_EQ(read_text(bundle_ / "installed/policy-legacy-unit.txt"), "optional legacy policy absent\n");

  // A link to the kiosk unit is the one known alias; it is noted without being followed.
  fs::create_symlink("zox-kiosk.service", root_ / weston);
  ASSERT_TRUE(collect_legacy_unit_policy(*writer_, root(), weston, "installed/alias.txt"));
  EXPECT_EQ(read_text(bundle_ / "installed/alias.txt"),
            "expected legacy alias deliberately uncollected; target not followed or hashed\n");

  fs::remove(root_ / weston);
  // Any other link target leaves only an UnsafePath status.
  fs::create_symlink("/etc/shadow", root_ / weston);
  ASSERT_TRUE(collect_legacy_unit_policy(*writer_, root(), weston, "installed/foreign.txt"));
  EXPECT_FALSE(fs::exists(bundle_ / "installed/foreign.txt"));

  fs::remove(root_ / weston);
  // A real unit file is hashed like any other file; its 7 bytes show in the record.
  write_text(root_ / weston, "[Unit]\n");
  ASSERT_TRUE(collect_legacy_unit_policy(*writer_, root(), weston, "installed/unit.txt"));
  EXPECT_TRUE(read_text(bundle_ / "installed/unit.txt").starts_with(weston + "\nregular-file bytes=7\nsha256="));
  EXPECT_EQ(status(),
            "installed/policy-legacy-unit.txt: available\n"
            "installed/alias.txt: available\n"
            "installed/foreign.txt: UnsafePath\n"
            "installed/unit.txt: available\n");
}

TEST_F(EvidenceWriterTest, LogTailsKeepTheLatestBytes) {
  std::string log;
  for (int i = 0; log.size() < (1u << 20); ++i) log += "line " + std::to_string(i) + "\n";
  // Exactly 1 MiB, so the tail starts at byte 524288 and may begin mid-line.
  log.resize(1 << 20);
  write_text(root_ / "installer.log", log);
  ASSERT_TRUE(collect_log_tail(*writer_, root(), "installer.log", "installed/log.txt").has_value());
  EXPECT_EQ(read_text(bundle_ / "installed/log.txt"), log.substr(log.size() - 524288));
  EXPECT_EQ(status(),
            "installed/log.txt: available\n"
            "installed/log.txt: truncated: latest bounded file bytes only; first line may be incomplete\n");
}

TEST_F(EvidenceWriterTest, PstoreRecordsOneFileEachOrAMissingLine) {
  fs::create_directories(root_ / "pstore-empty");
  // An empty directory has no records and no unsafe names, so it gets the missing line.
  ASSERT_TRUE(collect_pstore(*writer_, root(), "pstore-empty", "installed").has_value());
  EXPECT_EQ(status(), "installed/pstore: missing: no archived pstore records\n");

  fs::create_directories(root_ / "pstore");
  write_text(root_ / "pstore/dmesg-efi-1", "panic one\n");
  // The space makes this name unsafe, so it is skipped.
  write_text(root_ / "pstore/bad name", "skipped\n");
  write_text(bundle_ / "status.txt", "");
  writer_->partial = 0;
  auto names = list_confined_directory(*writer_, root(), "pstore");
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(*names, std::vector<std::string>{"dmesg-efi-1"});
  EXPECT_EQ(writer_->partial, 1) << "a skipped name marks the export partial";

  // Only one name is safe, so directory order cannot change which file becomes pstore-0.
  ASSERT_TRUE(collect_pstore(*writer_, root(), "pstore", "live").has_value());
  EXPECT_EQ(read_text(bundle_ / "live/pstore-0.txt"), "panic one\n");
  EXPECT_EQ(status(), "live/pstore-0.txt: available\n");

  ASSERT_TRUE(collect_pstore(*writer_, root(), "no-such-dir", "boot").has_value());
  // A missing folder is reported on the prefix's pstore item.
  EXPECT_TRUE(status().ends_with("boot/pstore: FileNotFound\n"));

  writer_->budget = 20;
  // With a budget of 20, the 27-byte cost of "dmesg-efi-1" fails the listing.
  EXPECT_EQ(list_confined_directory(*writer_, root(), "pstore"),
            Result<std::vector<std::string>>(fail(Error::DirectoryListingTruncated)));
}

// A spent budget ends the work before it begins: no command, no filter, no
// read, one status line per item, and one line for the rest of a folder.
TEST_F(EvidenceWriterTest, NothingIsRunOrReadOnceTheBudgetIsSpent) {
  fs::create_directories(root_ / "pstore");
  for (int i = 0; i < 50; ++i) write_text(root_ / "pstore" / ("dmesg-efi-" + std::to_string(i)), "x\n");
  // Each record costs its 2 bytes and a status line of 34 bytes (35 from
  // pstore-10 on): after 41 records 1507 of 1500 bytes are used.
  writer_->budget = 1500;
  ASSERT_TRUE(collect_pstore(*writer_, root(), "pstore", "installed").has_value());
  // Each of the 41 records ran the filter once, and the 9 records left out ran nothing.
  EXPECT_EQ(filter_.filter_runs.size(), 41u);
  // The closing summary line is charged on top of the 1507 bytes.
  EXPECT_EQ(writer_->used, 1507u + status().substr(status().rfind("installed/pstore:")).size());
  EXPECT_TRUE(status().ends_with(
      "installed/pstore: truncated: measured staging/output budget exhausted; 9 of 50 records left out\n"))
      << status();
  EXPECT_EQ(writer_->partial, 1);

  write_text(bundle_ / "status.txt", "");
  const fs::path ran = top_ / "ran";
  // touch would leave a file if the command ran; the spent budget stops it before it starts.
  ASSERT_TRUE(capture_live_command(*writer_, "live/kernel.txt", shell("touch " + ran.string())).has_value());
  ASSERT_TRUE(write_evidence_file(*writer_, "summary.txt", "bytes\n").has_value());
  ASSERT_TRUE(collect_log_tail(*writer_, root(), "pstore/dmesg-efi-0", "installed/log.txt").has_value());
  ASSERT_TRUE(write_file_hash_record(*writer_, root(), "pstore/dmesg-efi-0", "installed/hash.txt").has_value());
  EXPECT_FALSE(fs::exists(ran));
  // The count is unchanged from 41, so the filter never ran for these items.
  EXPECT_EQ(filter_.filter_runs.size(), 41u);
  EXPECT_EQ(status(),
            "live/kernel.txt: truncated: measured staging/output budget exhausted\n"
            "summary.txt: truncated: measured staging/output budget exhausted\n"
            "installed/log.txt: truncated: measured staging/output budget exhausted\n"
            "installed/hash.txt: truncated: measured staging/output budget exhausted\n");
  for (const char* name : {"live/kernel.txt", "summary.txt", "installed/log.txt", "installed/hash.txt"})
    EXPECT_FALSE(fs::exists(bundle_ / name)) << name;
}

// A record the budget refused ends the folder as a spent budget does: the
// records after it are of the same kind and would not fit either.
TEST_F(EvidenceWriterTest, PstoreRecordsStopAtTheFirstThatDoesNotFit) {
  fs::create_directories(root_ / "pstore");
  // Each record is 600 bytes. The first leaves 366 of 1000 bytes after its 34-byte status line, so
  // the second is refused.
  for (int i = 0; i < 10; ++i) write_text(root_ / "pstore" / ("dmesg-efi-" + std::to_string(i)), std::string(599, 'r') + "\n");
  writer_->budget = 1000;
  ASSERT_TRUE(collect_pstore(*writer_, root(), "pstore", "installed").has_value());
  // The refused record still ran the filter, because refusal happens only when its output is
  // stored.
  EXPECT_EQ(filter_.filter_runs.size(), 2u);
  EXPECT_EQ(status(),
            "installed/pstore-0.txt: available\n"
            "installed/pstore-1.txt: truncated: measured staging/output budget exhausted\n"
            "installed/pstore: truncated: measured staging/output budget exhausted; 8 of 10 records left out\n");
}

// Records that are there but all refused for their names are not "no
// records".
TEST_F(EvidenceWriterTest, PstoreRecordsWithOnlyUnsafeNamesAreCounted) {
  fs::create_directories(root_ / "pstore");
  write_text(root_ / "pstore/bad name", "panic\n");
  write_text(root_ / "pstore/also$bad", "panic\n");
  ASSERT_TRUE(collect_pstore(*writer_, root(), "pstore", "installed").has_value());
  // Both names are unsafe, so the listing is empty but the count is 2.
  EXPECT_EQ(status(), "installed/pstore: partial: 2 pstore records with unsafe names not collected\n");
  EXPECT_EQ(writer_->partial, 1);
  // No record is read or filtered.
  EXPECT_TRUE(filter_.filter_runs.empty());
}

TEST(SafePackageText, AllowsOnlyPlainNames) {
  EXPECT_TRUE(is_safe_package_text("linux-6.12.1-arch1-1"));
  // Every allowed punctuation mark appears once in this name.
  EXPECT_TRUE(is_safe_package_text("lib32-glibc@2.40+r16~x:1"));
  for (std::string_view bad : {"", ".", "..", "a b", "a/b", "a\tb", "a$b", "ä"}) {
    EXPECT_FALSE(is_safe_package_text(bad)) << bad;
  }
  // The NUL has to be caught on its own, because strchr would otherwise accept it.
  EXPECT_FALSE(is_safe_package_text(std::string_view("a\0b", 3)));
}

}  // namespace
}  // namespace zox
