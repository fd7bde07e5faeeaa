/*
 * Tests the installed-system step at two levels, with gtest. The plain tests drive the parsers,
 * the package reader and the journal reader against a temporary tree, a fresh bundle and a runner
 * that swaps the medium's filter for sed. The bench tests run only in the testbed: they build loop
 * disks with ext4, FAT or LUKS2, discover candidates through the real sysfs and block tools, call
 * collect_installed_evidence through BenchSession and replay the export's clean-up from its
 * records. They then check that the disks are back as they were: unmounted, writable again and,
 * for a root that needs recovery, byte for byte unchanged.
 */
#include "installer/diagnostics/collect/installed_evidence.h"

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "installer/diagnostics/collect/debug_bundle.h"
#include "installer/diagnostics/collect/candidates.h"
#include "installer/diagnostics/collect/debug_commands.h"
#include "installer/process/command_runner.h"
#include "tests/fakes/loop_device.h"
#include "tests/fakes/testbed_disk.h"
#include "tests/fakes/test_files.h"

namespace zox {
namespace {

namespace fs = std::filesystem;

// Needed to turn export text into real journal files; each journal test skips itself when this
// program is not executable.
constexpr const char* kJournalRemote = "/usr/lib/systemd/systemd-journal-remote";

// The medium's filter exists only on the medium (and in the bench): sed does
// its one replacement here. Every other command runs as asked.
Result<CommandResult> run_with_filter_stand_in(void*, const CommandSpec& spec) {
  // Only argv[0] is compared, so any other program, or an empty argv, runs unchanged through
  // subprocess_run.
  if (spec.argv.empty() || spec.argv[0] != "/usr/bin/zox-support") return subprocess_run(spec);
  // The copy keeps the spec's stdin, limits and timeout, so sed filters exactly the bytes the
  // filter would have received.
  CommandSpec translated = spec;
  translated.argv = {"/usr/bin/sed", "s/ZOXSECRET/[filtered]/g"};
  return subprocess_run(translated);
}

// Fixture trees are written file by file, so each file makes its directories.
void write_tree_text(const fs::path& path, std::string_view text) {
  // create_directories returns false but does not fail when the directory already exists, so files
  // that share a directory can be written one after another.
  fs::create_directories(path.parent_path());
  write_text(path, text);
}

// Journal export text for one boot: `count` entries a second apart.
std::string boot_entries(std::string_view boot_id, int boot, uint64_t& clock_us) {
  // Always three entries. Each one moves `clock_us` on by one second, so boots built one after
  // another with the same clock never overlap in time. Entry 0 has priority 3 and entries 1 and 2
  // have priority 6. Only entry 1 uses the kernel transport. Every message ends in ZOXSECRET, so
  // the filter's replacement can be seen in the output.
  std::string text;
  for (int k = 0; k < 3; ++k) {
    clock_us += 1'000'000;
    text += "__REALTIME_TIMESTAMP=" + std::to_string(clock_us) + "\n";
    text += "__MONOTONIC_TIMESTAMP=" + std::to_string((k + 1) * 1'000'000) + "\n";
    text += "_BOOT_ID=" + std::string(boot_id) + "\n";
    text += "_MACHINE_ID=0123456789abcdef0123456789abcdef\n_HOSTNAME=bench\n";
    text += std::string("PRIORITY=") + (k == 0 ? "3" : "6") + "\n";
    text += std::string("_TRANSPORT=") + (k == 1 ? "kernel" : "syslog") + "\n";
    // The blank line after each MESSAGE ends the entry in the journal export format.
    text += "MESSAGE=boot " + std::to_string(boot) + " line " + std::to_string(k) + " ZOXSECRET\n\n";
  }
  return text;
}

// A journal file written by systemd-journal-remote from export text.
void write_journal(const fs::path& file, const std::string& export_text) {
  fs::create_directories(file.parent_path());
  CommandSpec spec;
  // 120 s in nanoseconds: systemd-journal-remote may be slow on a loaded bench.
  spec.timeout_ns = 120'000'000'000;
  // "-" makes systemd-journal-remote read the export text from stdin.
  spec.argv = {kJournalRemote, "-o", file.string(), "-"};
  spec.stdin = export_text;
  spec.stdin_max = 1 << 20;
  spec.stdout_max = 1 << 16;
  spec.stderr_max = 1 << 16;
  auto ran = subprocess_run(spec);
  // ASSERT_TRUE in a void helper returns only from this helper; the calling test goes on with a
  // missing file and fails later on its own checks.
  ASSERT_TRUE(ran.has_value());
  EXPECT_EQ(ran->code, 0u) << ran->stderr.view();
  free_command_result(*ran);
}

// Each id is 32 hexadecimal digits, the form boot_ids_newest_first accepts; index 0 is the oldest
// boot.
constexpr const char* kBoots[] = {"1111111111111111111111111111111a", "2222222222222222222222222222222b",
                                  "3333333333333333333333333333333c"};
// The directory name under var/log/journal; it must look like a machine id, or the reader marks
// the export partial, as JournalsNewestBootFirst shows.
constexpr const char* kMachine = "0123456789abcdef0123456789abcdef";

// The journal's status lines when every capture of three boots succeeds.
constexpr const char* kThreeBootsStatus =
    "installed/boots.txt: available\n"
    "installed/failures.txt: available\n"
    "installed/services.txt: available\n"
    "installed/kernel.txt: available\n"
    "installed/core-metadata.txt: available\n"
    "installed/boot-0.txt: available\n"
    "installed/boot-1.txt: available\n"
    "installed/boot-2.txt: available\n";

// Each test gets its own mkdtemp directory with "root" as the installed tree and one or more
// bundles beside it, all removed in TearDown.
class InstalledEvidenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, which is why the pattern lives in a mutable
    // std::string.
    std::string pattern = (fs::temp_directory_path() / "zox-installed-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    top_ = pattern;
    root_ = top_ / "root";
    fs::create_directories(root_);
    // A null context is enough, because run_with_filter_stand_in ignores its first argument.
    session_.runner = {nullptr, &run_with_filter_stand_in};
    // The directory descriptor stays open for the whole test, so ConfinedRoot values made by
    // root() refer to this tree even after its contents are removed and written again.
    root_fd_ = UniqueFd(open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(root_fd_.valid());
    // 1 GiB is far beyond any fixture, so no test except the budget one reaches the writer's
    // limit.
    new_bundle("bundle", uint64_t{1} << 30);
  }
  void TearDown() override { fs::remove_all(top_); }

  // Each call gives a new bundle directory under top_ with a new skeleton and writer, so the
  // status.txt of a case holds only that case's lines. Names must differ between calls in one
  // test.
  void new_bundle(const std::string& name, uint64_t budget) {
    bundle_ = top_ / name;
    fs::create_directories(bundle_);
    UniqueFd bundle_fd(open(bundle_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(bundle_fd.valid());
    ASSERT_TRUE(create_bundle_skeleton(bundle_fd.get()).has_value());
    writer_ = std::make_unique<EvidenceWriter>(
        EvidenceWriter{session_, bundle_.string(), budget, 0, std::move(bundle_fd), 0});
  }

  ConfinedRoot root() const { return {root_fd_.get()}; }
  std::string status() const { return read_text(bundle_ / "status.txt"); }

  // Three boots, two in the active file and the oldest in an archived one,
  // beside a user's journal that must never be read.
  void write_three_boots() {
    // The system journals go in one machine-id directory: the oldest boot in an archived "system@"
    // file, the two newer ones in system.journal, and a user's journal beside them.
    const fs::path dir = root_ / "var/log/journal" / kMachine;
    uint64_t clock = 1'700'000'000'000'000;
    const std::string first = boot_entries(kBoots[0], 0, clock);
    const std::string rest = boot_entries(kBoots[1], 1, clock) + boot_entries(kBoots[2], 2, clock);
    write_journal(dir / ("system@00000000000000000000000000000001-0000000000000001-0005f0000000000"
                         "0.journal"),
                  first);
    write_journal(dir / "system.journal", rest);
    // The user journal continues the same clock, so its entries are newer than every system entry;
    // reading it by mistake would put "boot 3" first.
    uint64_t user_clock = clock;
    write_journal(dir / "user-1000.journal", boot_entries("4444444444444444444444444444444d", 3, user_clock));
  }

  fs::path top_, root_, bundle_;
  DebugSession session_;
  std::unique_ptr<EvidenceWriter> writer_;
  UniqueFd root_fd_;
};

TEST(BlankSeparatedFields, RunsOfBlanksAndTabsLeadingOnesIgnored) {
  using Fields = std::vector<std::string_view>;
  // Tabs count like blanks, and a run of mixed blanks and tabs gives a single separator, so no
  // empty fields appear.
  EXPECT_EQ(blank_separated_fields(" -1 abc  Tue\t\t x "), (Fields{"-1", "abc", "Tue", "x"}));
  EXPECT_EQ(blank_separated_fields("  0 id"), (Fields{"0", "id"}));
  // A line of only blanks and tabs, like an empty one, gives no fields at all.
  EXPECT_EQ(blank_separated_fields(" \t "), Fields{});
  EXPECT_EQ(blank_separated_fields(""), Fields{});
}

TEST(BootIdsNewestFirst, JournalctlListingsAsPrinted) {
  // journalctl right-aligns the offsets, so every row starts with blanks.
  const std::string listing =
      "IDX BOOT ID                          FIRST ENTRY                 LAST ENTRY\n"
      "-10 0123456789abcdef0123456789abcdef Tue 2023-11-14 22:13:21 UTC Tue 2023-11-14 22:13:23 UTC\n"
      " -1 22222222222222222222222222222222 Tue 2023-11-14 22:13:24 UTC Tue 2023-11-14 22:13:26 UTC\n"
      " -2 not-a-boot-id Tue\n"
      "\t 0\t33333333333333333333333333333333 Tue 2023-11-14 22:13:27 UTC Tue 2023-11-14 22:13:29 UTC\n";
  // The "not-a-boot-id" row is dropped. The others come out last row first, so the row for offset
  // 0 leads.
  EXPECT_EQ(boot_ids_newest_first(listing),
            (std::vector<std::string>{"33333333333333333333333333333333", "22222222222222222222222222222222",
                                      "0123456789abcdef0123456789abcdef"}));
  EXPECT_EQ(boot_ids_newest_first("No journal boot entry found.\n"), std::vector<std::string>{});
  // A 31-digit id is refused, so the length must be exactly 32.
  EXPECT_EQ(boot_ids_newest_first(" 0 3333333333333333333333333333333\n"), std::vector<std::string>{})
      << "31 digits";
}

TEST(ReducedBootOptions, KeepsOnlyKnownArguments) {
  // root=gpt-auto, rw and quiet are kept; splash and cryptdevice=x each become one placeholder
  // line, in their original places.
  EXPECT_EQ(reduced_boot_options("title Zox\noptions root=gpt-auto rw quiet splash cryptdevice=x\nlinux /vmlinuz\n"),
            "root=gpt-auto\nrw\nquiet\n[omitted boot argument]\n[omitted boot argument]\n");
  // Every "options" line counts, even one with leading blanks or a tab after the keyword, and
  // their arguments are joined in order.
  EXPECT_EQ(reduced_boot_options("options\tro  systemd.unit=graphical.target\noptions rw\n  options quiet\n"),
            "ro\nsystemd.unit=graphical.target\nrw\nquiet\n");
  // "optionsx" is not the keyword, and "options" as a later word of a line does not count, so
  // nothing is returned.
  EXPECT_EQ(reduced_boot_options("optionsx rw\ntitle options\n"), "");
}

TEST(PackageLine, NameAndVersionFromDesc) {
  // Everything after the version, such as %DESC%, is ignored.
  EXPECT_EQ(package_line("%NAME%\nlinux\n\n%VERSION%\n6.12.1-1\n\n%DESC%\nThe kernel\n"),
            std::optional<std::string>("linux 6.12.1-1\n"));
  // A name with a blank, or a version holding "$", is refused whole rather than cleaned up.
  EXPECT_EQ(package_line("%NAME%\nbad name\n\n%VERSION%\n1\n"), std::nullopt);
  EXPECT_EQ(package_line("%NAME%\nlinux\n\n%VERSION%\n1$2\n"), std::nullopt);
  EXPECT_EQ(package_line("%NAME%\nlinux\n"), std::nullopt);
  // A key with no value line, or only one of the two keys, gives nothing.
  EXPECT_EQ(package_line("%VERSION%\n"), std::nullopt);
  EXPECT_EQ(package_line("%VERSION%\n1\n%NAME%\nlate\n"), std::optional<std::string>("late 1\n"));
  // A second %NAME% refuses the entry even though both names are valid text.
  EXPECT_EQ(package_line("%NAME%\na\n%VERSION%\n1\n%NAME%\nb\n"), std::nullopt);
}

// Package entries of `count` lines of `line_size` bytes each ("p00001 v...\n").
void write_packages(const fs::path& root, int count, size_t line_size) {
  // Each line in packages.txt is exactly `line_size` bytes: the 6-character name, a blank,
  // `line_size - 8` v's and a newline. For example, 1024 gives 6 + 1 + 1016 + 1 = 1024.
  const fs::path local = root / "var/lib/pacman/local";
  // The version file goes in first, so the directory exists even when `count` is 0.
  write_tree_text(local / "ALPM_DB_VERSION", "9\n");
  for (int i = 0; i < count; ++i) {
    char name[16];
    snprintf(name, sizeof name, "p%05d", i);
    const std::string version(line_size - 8, 'v');
    write_tree_text(local / (std::string(name) + "-1") / "desc",
               std::string("%NAME%\n") + name + "\n\n%VERSION%\n" + version + "\n\n");
  }
}

// The expected sizes show that the list may hold 524288 bytes. With 512 lines of 1024 bytes the
// list fills it exactly and is not truncated. With 513 lines the last one is left out. With
// 1000-byte lines, 524 lines (524000 bytes) fit and the 525th would reach 525000, so the list
// stops there.
TEST_F(InstalledEvidenceTest, PackagesStopBeforeTheProbeBound) {
  struct Case {
    const char* name;
    int count;
    size_t line_size;
    std::string status;
    uint64_t size;
  };
  const Case cases[] = {
      {"exactly the bound", 512, 1024, "installed/packages.txt: available\n", 524288},
      {"one package beyond it", 513, 1024,
       "installed/packages: truncated: probe bound\ninstalled/packages.txt: available\n", 524288},
      {"lines that do not divide it", 600, 1000,
       "installed/packages: truncated: probe bound\ninstalled/packages.txt: available\n", 524000},
  };
  int bundle = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The tree is rebuilt for each case, so no package from the case before is left behind.
    fs::remove_all(root_ / "var");
    write_packages(root_, c.count, c.line_size);
    new_bundle("packages-" + std::to_string(bundle++), uint64_t{1} << 30);
    ASSERT_EQ(collect_installed_packages(*writer_, root()), Result<void>{});
    EXPECT_EQ(status(), c.status);
    EXPECT_EQ(fs::file_size(bundle_ / "installed/packages.txt"), c.size);
  }
  // bundle_ is now the last case's bundle, so this checks the 1000-byte lines.
  const std::string list = read_text(bundle_ / "installed/packages.txt");
  EXPECT_TRUE(list.starts_with("p00") && list.ends_with("v\n")) << "one line per package, its name first";
}

TEST_F(InstalledEvidenceTest, PackageEntriesThatCannotBeReadMarkTheExportPartial) {
  write_packages(root_, 2, 40);
  // The entry whose desc is refused and the directory with no desc are both skipped; the readable
  // packages are still listed.
  write_tree_text(root_ / "var/lib/pacman/local/odd-1/desc", "%NAME%\nodd name\n\n%VERSION%\n1\n");
  fs::create_directories(root_ / "var/lib/pacman/local/nodesc-1");
  ASSERT_EQ(collect_installed_packages(*writer_, root()), Result<void>{});
  EXPECT_EQ(writer_->partial, 1);
  const std::string list = read_text(bundle_ / "installed/packages.txt");
  EXPECT_NE(list.find("p00000 "), std::string::npos);
  EXPECT_NE(list.find("p00001 "), std::string::npos);
  EXPECT_EQ(list.find("odd"), std::string::npos);

  fs::remove_all(root_ / "var");
  new_bundle("none", uint64_t{1} << 30);
  ASSERT_EQ(collect_installed_packages(*writer_, root()), Result<void>{});
  // With no pacman database the status gives the error name, and no empty list file is written.
  EXPECT_EQ(status(), "installed/packages: FileNotFound\n");
  EXPECT_FALSE(fs::exists(bundle_ / "installed/packages.txt"));
}

TEST_F(InstalledEvidenceTest, JournalsNewestBootFirst) {
  if (access(kJournalRemote, X_OK) != 0) GTEST_SKIP() << "needs systemd-journal-remote";
  write_three_boots();
  // A directory whose name is not a machine id is not read, but it does set partial.
  fs::create_directories(root_ / "var/log/journal/not-a-machine-id");
  ASSERT_EQ(collect_installed_journals(*writer_, root(), root_.string()), Result<void>{});
  EXPECT_EQ(status(), kThreeBootsStatus);
  EXPECT_EQ(writer_->partial, 1) << "the directory that is no machine id";
  for (int n = 0; n < 3; ++n) {
    const std::string boot = read_text(bundle_ / ("installed/boot-" + std::to_string(n) + ".txt"));
    const std::string expected_boot = "boot " + std::to_string(2 - n) + " line ";
    EXPECT_NE(boot.find(expected_boot + "2 [filtered]\n"), std::string::npos) << boot;
    EXPECT_LT(boot.find(expected_boot + "2"), boot.find(expected_boot + "0")) << "newest entry first";
    EXPECT_EQ(boot.find("boot 3"), std::string::npos) << "never the user's journal";
  }
  const std::string boots = read_text(bundle_ / "installed/boots.txt");
  for (const char* id : kBoots) EXPECT_NE(boots.find(id), std::string::npos) << boots;
  const std::string kernel = read_text(bundle_ / "installed/kernel.txt");
  EXPECT_NE(kernel.find("boot 2 line 1"), std::string::npos);
  EXPECT_EQ(kernel.find("line 0"), std::string::npos) << kernel;
  const std::string failures = read_text(bundle_ / "installed/failures.txt");
  EXPECT_NE(failures.find("boot 0 line 0"), std::string::npos);
  EXPECT_EQ(failures.find("line 2"), std::string::npos) << failures;
  // The core-metadata extract holds no message text, so no "boot" appears in it.
  EXPECT_EQ(read_text(bundle_ / "installed/core-metadata.txt").find("boot"), std::string::npos);
}

TEST_F(InstalledEvidenceTest, OnlyUserJournalsAreNoEvidence) {
  if (access(kJournalRemote, X_OK) != 0) GTEST_SKIP() << "needs systemd-journal-remote";
  uint64_t clock = 1'700'000'000'000'000;
  // A user journal alone is reported as missing evidence, with the warning that this proves
  // nothing about errors.
  write_journal(root_ / "var/log/journal" / kMachine / "user-1000.journal", boot_entries(kBoots[0], 0, clock));
  ASSERT_EQ(collect_installed_journals(*writer_, root(), root_.string()), Result<void>{});
  EXPECT_EQ(status(), "installed/journal: missing: no persistent system journals; not proof of no errors\n");

  fs::remove_all(root_ / "var/log/journal");
  new_bundle("no-journal", uint64_t{1} << 30);
  ASSERT_EQ(collect_installed_journals(*writer_, root(), root_.string()), Result<void>{});
  // Without var/log/journal the status names the error instead.
  EXPECT_EQ(status(), "installed/journal: FileNotFound\n");
}

TEST_F(InstalledEvidenceTest, BudgetSpentAfterTheFirstBoot) {
  if (access(kJournalRemote, X_OK) != 0) GTEST_SKIP() << "needs systemd-journal-remote";
  write_three_boots();
  // A run with a large budget measures the space used. Taking away the two older boot files and
  // their status lines leaves exactly what the bundle held once boot-0 was written.
  ASSERT_EQ(collect_installed_journals(*writer_, root(), root_.string()), Result<void>{});
  // What the bundle held once the newest boot was in: everything but the two
  // older boots and their status lines.
  uint64_t after_first_boot = writer_->used;
  for (int n = 1; n < 3; ++n) {
    const std::string name = "installed/boot-" + std::to_string(n) + ".txt";
    after_first_boot -= fs::file_size(bundle_ / name) + (name + ": available\n").size();
  }

  // With exactly that budget, boot-0 still fits and boot-1 does not, so the loop stops and says so
  // in a truncation line.
  new_bundle("spent", after_first_boot);
  ASSERT_EQ(collect_installed_journals(*writer_, root(), root_.string()), Result<void>{});
  EXPECT_TRUE(fs::exists(bundle_ / "installed/boot-0.txt"));
  EXPECT_FALSE(fs::exists(bundle_ / "installed/boot-1.txt"));
  EXPECT_TRUE(status().ends_with("installed/boot-0.txt: available\n"
                                 "installed/journal: truncated: remaining boots omitted for capacity\n"))
      << status();
  // boot-0 is still the newest boot (boot 2), so what was kept is the most recent evidence.
  EXPECT_NE(read_text(bundle_ / "installed/boot-0.txt").find("boot 2 line 0"), std::string::npos);
}

// ---- On the bench's loop disks: the real tools, and a real ext4 root. ----

std::string first_line(const Result<std::string>& out) {
  // A failed command gives "failed", so comparisons fail visibly instead of matching an empty
  // string.
  return out ? out->substr(0, out->find('\n')) : "failed";
}

std::string sha256_of_device(const std::string& device) {
  // Only the 64-digit hash is kept, without the device name that sha256sum prints after it.
  return first_line(run_tool({"/usr/bin/sha256sum", device})).substr(0, 64);
}

// "1" means the kernel's read-only flag is set on the device, "0" that it is clear.
std::string getro(const std::string& device) { return first_line(run_tool({"/usr/sbin/blockdev", "--getro", device})); }


// The system runner, with a record of every argv, and canned answers for
// what the bench cannot show (a device-mapper stack, a vfat mount).
struct BenchRunner {
  // Every argv, canned or run, in order, so tests can ask afterwards which commands the step
  // issued.
  std::vector<std::vector<std::string>> argvs;
  std::function<std::optional<std::string>(const std::vector<std::string>&)> canned;

  static Result<CommandResult> run(void* context, const CommandSpec& spec) {
    auto* self = static_cast<BenchRunner*>(context);
    self->argvs.push_back(spec.argv);
    // A null answer from `canned`, or no `canned` at all, sends the command to the real system.
    std::optional<std::string> answer = self->canned ? self->canned(spec.argv) : std::nullopt;
    if (!answer) return subprocess_run(spec);
    CommandResult result;
    // A canned answer is a clean exit with that stdout, empty stderr and the result's default exit
    // code.
    result.status = SubprocessStatus::exited;
    TRY(result.stdout.append(*answer));
    return result;
  }
  CommandRunner runner() { return {this, &BenchRunner::run}; }
  // True when any recorded call of `program` has `word` as any of its arguments, at any position;
  // argv[0] counts too.
  bool ran(std::string_view program, std::string_view word) const {
    for (const auto& argv : argvs) {
      if (argv.empty() || argv[0] != program) continue;
      for (const auto& arg : argv) {
        if (arg == word) return true;
      }
    }
    return false;
  }
};

// 40 hexadecimal digits, used as both the image revision and the Ghostty commit.
constexpr const char* kRevision = "0123456789abcdef0123456789abcdef01234567";

// The tree of an installed system as the fixture's ext4 holds it.
void write_installed_tree(const fs::path& root) {
  // The real os-release sits in usr/lib and etc/os-release links to it; the recovery test expects
  // this relative symlink to be read.
  write_tree_text(root / "usr/lib/os-release",
             "PRETTY_NAME=\"Zox Linux\"\nVERSION_ID=2026.12\nIMAGE_ID=zox-intel-x86_64\nIMAGE_VERSION=7\n");
  fs::create_directories(root / "etc");
  fs::create_symlink("../usr/lib/os-release", root / "etc/os-release");
  write_tree_text(root / "etc/zox/image.env", std::string("ZOX_IMAGE_REVISION=") + kRevision +
                                             "\nZOX_IMAGE_PROFILE=intel\nZOX_IMAGE_SOURCE_STATE=clean\n");
  write_tree_text(root / "etc/zox/ghostty.env", std::string("GHOSTTY_BUILD_VERSION=1.1.3\nGHOSTTY_COMMIT=") + kRevision +
                                               "\nGHOSTTY_BINARY_SHA256=ZOXSECRET\n");
  write_tree_text(root / "etc/systemd/system/zox-kiosk.service", "[Unit]\nDescription=Kiosk\n");
  write_tree_text(root / "etc/systemd/journald.conf.d/20-zox.conf", "[Journal]\nStorage=persistent\nSystemMaxUse=1G\n");
  // The same kind of link for fstab is expected as "UnsafePath" in the recovery test, so the fstab
  // reader refuses a link that the os-release reader follows.
  write_tree_text(root / "usr/share/fstab", "UUID=x / ext4 rw 0 1\n");
  fs::create_symlink("../usr/share/fstab", root / "etc/fstab");
  std::string log;
  // The log grows past 1 MiB and is then cut to exactly 1 MiB. The recovery test expects only its
  // last 524288 bytes, with a truncation status.
  for (int i = 0; log.size() < (1u << 20); ++i) log += "[2026-12-01T10:00:00+0000] [ALPM] upgraded p" + std::to_string(i) + "\n";
  log.resize(1 << 20);
  write_tree_text(root / "var/log/pacman.log", log);
  write_tree_text(root / "var/lib/pacman/local/ALPM_DB_VERSION", "9\n");
  write_tree_text(root / "var/lib/pacman/local/linux-6.12.1-1/desc", "%NAME%\nlinux\n\n%VERSION%\n6.12.1-1\n");
  // The desc itself is valid, but the expected packages.txt holds only linux, so an entry whose
  // directory name has a blank is left out.
  write_tree_text(root / "var/lib/pacman/local/bad name-1/desc", "%NAME%\nbad\n\n%VERSION%\n1\n");
  // An empty pstore directory gives the "no archived pstore records" status.
  fs::create_directories(root / "var/lib/systemd/pstore");
}

// A session that found the bench's disks, with a copy of the candidate on
// `partition`; the copy leaves out the ESP unless the test reads it.
struct BenchSession {
  DebugSession session;
  BenchRunner runner;
  DebugCandidate candidate;
  // Declared before root_dir and esp_dir, whose initialisers use it; members are built in
  // declaration order, so moving it below them would read a TestDir that is not built yet.
  TestDir dirs;
  std::string root_dir = dirs / "root";
  std::string esp_dir = dirs / "esp";
  std::unique_ptr<EvidenceWriter> writer;
  ProtectionRecord root_protection, esp_protection;
  MappingRecord mapping;
  uint8_t root_mounted = 0, esp_mounted = 0;

  // Must run before collect. It discovers the candidates with the system's sysfs and block tools
  // and copies the one on `partition`; when two match, the last one wins. It fails with
  // FileNotFound when none match.
  Result<void> start(const std::string& partition, bool keep_esp = false) {
    fs::create_directories(root_dir);
    fs::create_directories(esp_dir);
    fs::create_directories(dirs / "bundle");
    session.runner = runner.runner();
    session.sysfs_walker = system_sysfs_walker();
    session.block_ops = system_block_device_ops();
    session.inventory = TRY(discover_candidates(session));
    const DebugCandidate* found = nullptr;
    for (const DebugCandidate& c : session.inventory.candidates) {
      if (c.partition.path == partition) found = &c;
    }
    if (found == nullptr) return fail(Error::FileNotFound);
    candidate = *found;
    // Without an ESP the step does not touch one, and it reports the boot evidence as partial.
    if (!keep_esp) candidate.esp.reset();
    UniqueFd bundle(open((dirs / "bundle").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    TRY(create_bundle_skeleton(bundle.get()));
    writer = std::make_unique<EvidenceWriter>(
        EvidenceWriter{session, dirs / "bundle", uint64_t{1} << 30, 0, std::move(bundle), 0});
    // Discovery's own commands are dropped, so ran() sees only what collect issued.
    runner.argvs.clear();
    return {};
  }

  Result<void> collect() {
    return collect_installed_evidence(session, candidate, root_dir, esp_dir, "/dev/mapper/zox-debug-test",
                                      "zox-debug-test", root_protection, esp_protection, mapping, root_mounted,
                                      esp_mounted, *writer);
  }

  // What the export's clean-up does with the records, in its order.
  void clean_up() {
    // Stage is set first so the unmount, close and restore calls run as clean-up.
    session.stage.store(static_cast<uint8_t>(DebugStage::cleaning));
    // Unmounts go before the close and the restores: a mounted mapping cannot close, and the flags
    // must stay read-only while anything is mounted. esp_mounted is only ever 1 when the ESP was
    // kept, so candidate.esp is present here.
    if (esp_mounted) {
      EXPECT_EQ(unmount_verified(session, esp_dir, candidate.esp->maj_min), Result<void>{});
    }
    if (root_mounted) {
      // With a mapping, the root was mounted from the mapper device, so its unmount is checked
      // against the mapping's maj:min rather than the partition's.
      const std::string& maj_min = mapping.open ? mapping.device.maj_min : candidate.partition.maj_min;
      EXPECT_EQ(unmount_verified(session, root_dir, maj_min), Result<void>{});
    }
    // The mapping is closed only while every earlier clean-up step succeeded.
    if (mapping.open && session.result.cleanup_clean) {
      EXPECT_EQ(close_debug_mapping(session, "/dev/mapper/zox-debug-test", "zox-debug-test", mapping.device),
                Result<void>{});
    }
    if (esp_protection.valid) {
      EXPECT_EQ(restore_source_protection(session, candidate, esp_protection.protection), Result<void>{});
    }
    if (root_protection.valid) {
      EXPECT_EQ(restore_source_protection(session, candidate, root_protection.protection), Result<void>{});
    }
  }

  std::string status() const { return read_text(dirs / "bundle/status.txt"); }
  std::string file(const std::string& name) const { return read_text(dirs / ("bundle/" + name)); }
};

constexpr const char* kPassphrase = "bench passphrase";

// A small GPT disk of the bench with these sfdisk partition lines.
Result<std::string> bench_disk(const std::vector<std::string>& partitions) {
  // The layout file lives in a TestDir of its own. make_testbed_disk reads it through the
  // "script:" argument, and the returned disk's partitions are named disk + "p1" and so on.
  TestDir dir;
  std::string script = "label: gpt\n";
  for (const std::string& line : partitions) script += line + "\n";
  std::ofstream(dir / "layout") << script;
  return make_testbed_disk({"--size", "1G", "script:" + (dir / "layout")});
}

Result<std::string> locked_disk() {
  // The passphrase goes in on stdin through --key-file=-. The fixed pbkdf2 iteration count keeps
  // luksFormat short.
  const std::string disk = TRY(bench_disk({"size=256MiB, type=" + std::string(kRootX86_64Type)}));
  TRY(run_tool({"/usr/sbin/cryptsetup", "luksFormat", "--type", "luks2", "--pbkdf", "pbkdf2",
                "--pbkdf-force-iterations", "1000", "--batch-mode", "--key-file=-", disk + "p1"},
               kPassphrase));
  // The bench is refreshed after formatting so that discovery sees the LUKS signature.
  TRY(refresh_testbed(disk));
  return disk;
}

std::string mounted_at(const std::string& dir) {
  // Empty when nothing is mounted there or findmnt fails.
  return run_tool({"/usr/bin/findmnt", "--noheadings", "--mountpoint", dir}).value_or("");
}

TEST(TestbedInstalledEvidence, AnExt4RootThatNeedsRecoveryIsReadWithoutAChange) {
  if (!in_testbed()) GTEST_SKIP() << "runs in the testbed (script.blockdev_testbed)";
  auto disk = bench_disk({"size=256MiB, type=" + std::string(kRootX86_64Type)});
  ASSERT_TRUE(disk);
  const std::string partition = *disk + "p1";
  TestDir tree;
  write_installed_tree(tree.path());
  {
    uint64_t clock = 1'700'000'000'000'000;
    std::string boots;
    for (int b = 0; b < 3; ++b) boots += boot_entries(kBoots[b], b, clock);
    write_journal(fs::path(tree.path()) / "var/log/journal" / kMachine / "system.journal", boots);
  }
  // mkfs.ext4 -d copies the fixture tree, journal included, into the new filesystem.
  ASSERT_TRUE(run_tool({"/usr/sbin/mkfs.ext4", "-q", "-F", "-d", tree.path(), partition}));
  // The journal of an installed system that was not shut down cleanly: a
  // read-write mount, or a read-only one that replays it, writes to it.
  ASSERT_TRUE(run_tool({"/usr/sbin/debugfs", "-w", "-R", "feature needs_recovery", partition}));
  ASSERT_TRUE(refresh_testbed(*disk));
  // The hash is taken after the recovery flag is set, so any journal replay or metadata write
  // during the step would change it.
  const std::string before = sha256_of_device(partition);
  ASSERT_EQ(before.size(), 64u);

  BenchSession bench;
  ASSERT_EQ(bench.start(partition), Result<void>{});
  // A passphrase is put in even though the root is plain ext4, to check that it is wiped anyway.
  ASSERT_TRUE(bench.session.passphrase.append("unused"));
  ASSERT_EQ(bench.collect(), Result<void>{});
  EXPECT_TRUE(bench.session.passphrase.wiped());
  EXPECT_EQ(debug_stage(bench.session), DebugStage::collecting);
  EXPECT_EQ(bench.root_protection.valid, 1);
  EXPECT_EQ(bench.root_protection.protection.switched_on, 1);
  EXPECT_EQ(bench.root_mounted, 1);
  // With the ESP dropped from the candidate, none of the ESP's or mapping's records may be set.
  EXPECT_EQ(bench.esp_mounted | bench.esp_protection.valid | bench.mapping.open, 0);
  EXPECT_EQ(getro(partition), "1");

  EXPECT_EQ(bench.status(),
            "installed/os-release.txt: available\n"
            "installed/image.txt: available\n"
            "installed/ghostty.txt: available\n"
            "installed/policy-0.txt: available\n"
            "installed/policy-1.txt: FileNotFound\n"
            "installed/policy-legacy-unit.txt: available\n"
            "installed/policy-legacy-account.txt: available\n"
            "installed/journal-policy.txt: available\n"
            "installed/fstab.txt: UnsafePath\n"
            "installed/pacman-history.txt: available\n"
            "installed/pacman-history.txt: truncated: latest bounded file bytes only; first line may be incomplete\n"
            "installed/packages.txt: available\n"
            + std::string(kThreeBootsStatus) +
            "installed/pstore: missing: no archived pstore records\n"
            "boot: partial: ESP missing, busy or ambiguous; shared ESP labels are not required\n");
  // The output is rebuilt from known keys: PRETTY_NAME loses its quotes and the absent BUILD_ID
  // shows as "unknown".
  EXPECT_EQ(bench.file("installed/os-release.txt"),
            "PRETTY_NAME=Zox Linux\nVERSION_ID=2026.12\nBUILD_ID=unknown\nIMAGE_ID=zox-intel-x86_64\n"
            "IMAGE_VERSION=7\n");
  // The filter turns ZOXSECRET into "[filtered]", and the missing patch-series hash is written as
  // "unknown".
  EXPECT_EQ(bench.file("installed/ghostty.txt"), std::string("GHOSTTY_BUILD_VERSION=1.1.3\nGHOSTTY_COMMIT=") +
                                                     kRevision +
                                                     "\nGHOSTTY_PATCH_SERIES_SHA256=unknown\n"
                                                     "GHOSTTY_BINARY_SHA256=[filtered]\n");
  EXPECT_EQ(bench.file("installed/policy-0.txt"),
            "etc/systemd/system/zox-kiosk.service\nregular-file bytes=25\nsha256=" +
                first_line(run_tool({"/usr/bin/sha256sum", tree / "etc/systemd/system/zox-kiosk.service"}))
                    .substr(0, 64) +
                "\n");
  EXPECT_EQ(bench.file("installed/packages.txt"), "linux 6.12.1-1\n");
  EXPECT_EQ(bench.file("installed/pacman-history.txt").size(), 524288u);
  EXPECT_NE(bench.file("installed/boot-0.txt").find("boot 2 line 0 [filtered]"), std::string::npos);

  // The mount is read-only and replays nothing.
  const std::string options = run_tool({"/usr/bin/findmnt", "--noheadings", "--output", "OPTIONS", "--mountpoint",
                                        bench.root_dir}).value_or("");
  // "ro" first, and no recovery, is the mount the step must make; nosuid, nodev and noexec come
  // with it.
  EXPECT_TRUE(options.starts_with("ro,nosuid,nodev,noexec")) << options;
  bench.clean_up();
  EXPECT_EQ(mounted_at(bench.root_dir), "");
  EXPECT_EQ(getro(partition), "0");
  EXPECT_EQ(sha256_of_device(partition), before);
  // needs_recovery is still set after the unmount, so the journal was never replayed.
  EXPECT_NE(run_tool({"/usr/sbin/dumpe2fs", "-h", partition}).value_or("").find("needs_recovery"), std::string::npos);
}

// The refusals around the unlock leave only the root's protection, which
// the clean-up takes back, and never a mapping.
TEST(TestbedInstalledEvidence, LockedRootsThatDoNotOpen) {
  if (!in_testbed()) GTEST_SKIP() << "runs in the testbed (script.blockdev_testbed)";
  auto disk = locked_disk();
  ASSERT_TRUE(disk);
  const std::string partition = *disk + "p1";
  const struct {
    const char* name;
    bool stand_in;
    const char* passphrase;
    Error error;
    bool unlock_ran;
  } cases[] = {
      // Debian's cryptsetup, without device-mapper, fails the open itself.
      {"no device-mapper", false, kPassphrase, Error::UnlockFailed, true},
      {"empty passphrase", true, "", Error::UnlockRequired, false},
      {"wrong passphrase", true, "not the passphrase", Error::UnlockFailed, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream("/run/testbed/knobs.json") << (c.stand_in ? R"({"cryptsetup_standin": true})"
                                                            : R"({"cryptsetup_standin": false})");
    BenchSession bench;
    ASSERT_EQ(bench.start(partition), Result<void>{});
    ASSERT_EQ(bench.candidate.locked, 1);
    ASSERT_TRUE(bench.session.passphrase.append(c.passphrase));
    EXPECT_EQ(bench.collect(), Result<void>(fail(c.error)));
    std::ofstream("/run/testbed/knobs.json") << R"({"cryptsetup_standin": true})";
    EXPECT_TRUE(bench.session.passphrase.wiped());
    // Each refusal stops in the unlocking stage, after the root was made read-only and before any
    // mapping exists.
    EXPECT_EQ(debug_stage(bench.session), DebugStage::unlocking);
    EXPECT_EQ(bench.session.result.cleanup_clean, 1);
    EXPECT_EQ(bench.mapping.open | bench.root_mounted | bench.esp_protection.valid, 0);
    EXPECT_EQ(bench.root_protection.valid, 1);
    EXPECT_TRUE(bench.runner.ran("/usr/bin/cryptsetup", "luksDump"));
    // An empty passphrase is refused before cryptsetup open runs; luksDump, the metadata check,
    // runs in every case.
    EXPECT_EQ(bench.runner.ran("/usr/bin/cryptsetup", "open"), c.unlock_ran);
    EXPECT_FALSE(fs::exists("/dev/mapper/zox-debug-test"));
    // Refusals add no status lines.
    EXPECT_EQ(bench.status(), "");
    bench.clean_up();
    EXPECT_EQ(getro(partition), "0");
  }
}

// The bench has vfat only as a bind mount of the FAT's extracted content,
// which its findmnt reports as the partition's vfat with the bind's real
// mount flags; the mount check and the verified unmount run on that.
TEST(TestbedInstalledEvidence, TheEspsBootFiles) {
  if (!in_testbed()) GTEST_SKIP() << "runs in the testbed (script.blockdev_testbed)";
  auto disk = bench_disk({"size=64MiB, type=" + std::string(kEspType), "size=256MiB, type=" + std::string(kRootX86_64Type)});
  ASSERT_TRUE(disk);
  const std::string esp = *disk + "p1";
  TestDir tree;
  write_installed_tree(tree.path());
  ASSERT_TRUE(run_tool({"/usr/sbin/mkfs.ext4", "-q", "-F", "-d", tree.path(), *disk + "p2"}));
  ASSERT_TRUE(run_tool({"/usr/sbin/mkfs.fat", "-F", "32", esp}));
  TestDir fat;
  write_tree_text(fs::path(fat.path()) / "loader/entries/zox.conf",
             "title Zox\nlinux /EFI/Zox/zox.efi\noptions root=gpt-auto rw quiet splash cryptdevice=x\n");
  write_tree_text(fs::path(fat.path()) / "EFI/Zox/zox.efi", std::string(70000, 'z'));
  write_tree_text(fs::path(fat.path()) / "EFI/systemd/systemd-bootx64.efi", "MZ boot");
  for (const char* top : {"loader", "EFI"}) {
    // mcopy -s copies each top directory into the FAT image recursively; MTOOLS_SKIP_CHECK lets it
    // write to an image that fails mtools' own checks.
    ASSERT_TRUE(run_tool({"/usr/bin/env", "MTOOLS_SKIP_CHECK=1", "/usr/bin/mcopy", "-s", "-i", esp,
                          fat / top, "::/"}));
  }
  ASSERT_TRUE(refresh_testbed(*disk));

  BenchSession bench;
  ASSERT_EQ(bench.start(*disk + "p2", /* keep_esp= */ true), Result<void>{});
  ASSERT_TRUE(bench.candidate.esp.has_value());
  ASSERT_EQ(bench.candidate.esp->path, esp);
  ASSERT_EQ(bench.collect(), Result<void>{});
  EXPECT_EQ(bench.esp_mounted, 1);
  EXPECT_EQ(bench.esp_protection.valid, 1);
  EXPECT_EQ(getro(esp), "1");
  // The boot files come last, after pstore. Their status lines follow the order of the step's ESP
  // readers.
  EXPECT_TRUE(bench.status().ends_with("installed/pstore: missing: no archived pstore records\n"
                                       "boot/entry-options.txt: available\n"
                                       "boot/entry.txt: available\n"
                                       "boot/zox-efi.txt: available\n"
                                       "boot/systemd-boot.txt: available\n"))
      << bench.status();
  // The same reduction as the unit test, now read from the entry on the ESP.
  EXPECT_EQ(bench.file("boot/entry-options.txt"),
            "root=gpt-auto\nrw\nquiet\n[omitted boot argument]\n[omitted boot argument]\n");
  EXPECT_EQ(bench.file("boot/zox-efi.txt"),
            "EFI/Zox/zox.efi\nregular-file bytes=70000\nsha256=" +
                first_line(run_tool({"/usr/bin/sha256sum", fat / "EFI/Zox/zox.efi"})).substr(0, 64) + "\n");
  bench.clean_up();
  EXPECT_EQ(mounted_at(bench.esp_dir), "");
  EXPECT_EQ(mounted_at(bench.root_dir), "");
  EXPECT_EQ(getro(esp), "0");
}

// An unlock the bench can show: the cryptsetup stand-in maps the volume's
// data area as a read-only loop device, which the bench's lsblk shows as a
// kernel shows a crypt mapping (inverted, with its partition as its child);
// the mount, its check, the identity on an exclusive open and the read-only
// flag are real.
TEST(TestbedInstalledEvidence, AnUnlockedRootIsMountedThroughItsMapping) {
  if (!in_testbed()) GTEST_SKIP() << "runs in the testbed (script.blockdev_testbed)";
  auto disk = locked_disk();
  ASSERT_TRUE(disk);
  const std::string partition = *disk + "p1";
  TestDir tree;
  write_installed_tree(tree.path());
  // The volume is opened here only to put an ext4 filesystem inside it. It is closed again before
  // the mkfs result is checked, so a failed mkfs does not leave the "prep" mapping open.
  ASSERT_TRUE(run_tool({"/usr/bin/cryptsetup", "open", "--type=luks2", "--key-file=-", partition, "prep"},
                       kPassphrase));
  auto formatted = run_tool({"/usr/sbin/mkfs.ext4", "-q", "-F", "-d", tree.path(), "/dev/mapper/prep"});
  ASSERT_TRUE(run_tool({"/usr/bin/cryptsetup", "close", "prep"}));
  ASSERT_TRUE(formatted);

  BenchSession bench;
  ASSERT_EQ(bench.start(partition), Result<void>{});
  const std::string mapper = "/dev/mapper/zox-debug-test";
  ASSERT_TRUE(bench.session.passphrase.append(kPassphrase));
  auto collected = bench.collect();
  EXPECT_TRUE(collected) << error_name(collected.error());
  EXPECT_TRUE(bench.session.passphrase.wiped());
  EXPECT_EQ(bench.mapping.open, 1);
  EXPECT_EQ(bench.root_mounted, 1);
  EXPECT_EQ(bench.session.result.cleanup_clean, 1);
  // It is the mapper device, not only the partition, that is read-only while mounted.
  EXPECT_EQ(getro(mapper), "1");
  EXPECT_EQ(bench.file("installed/packages.txt"), "linux 6.12.1-1\n");
  bench.clean_up();
  EXPECT_FALSE(fs::exists(mapper));
  EXPECT_EQ(mounted_at(bench.root_dir), "");
  EXPECT_EQ(getro(partition), "0");
}


// Refusals before anything changes, and the provenance rules after the
// mount. `change` runs after the discovery, as another tool would.
TEST(TestbedInstalledEvidence, IdentityAndProvenance) {
  if (!in_testbed()) GTEST_SKIP() << "runs in the testbed (script.blockdev_testbed)";
  const std::string foreign_release = "ID=arch\nIMAGE_ID=arch\n";
  const std::string conflicting_release = "IMAGE_ID=zox-amd-x86_64\n";
  const struct {
    const char* name;
    // A pointer, so null can mean "keep the fixture's os-release".
    const std::string* os_release;  // replaces usr/lib/os-release; null keeps the tree's
    bool remove_zox_files;
    bool reformat_after_discovery;
    bool refresh_after_reformat;
    Error error;  // None for success
    uint8_t protected_and_mounted;
  } cases[] = {
      {"reformatted, lsblk sees it", nullptr, false, true, true, Error::IdentityChanged, 0},
      {"reformatted, only the probe sees it", nullptr, false, true, false, Error::SignatureChanged, 0},
      {"not the distribution's", &foreign_release, true, false, false, Error::NotZoxEvidence, 1},
      {"conflicting provenance", &conflicting_release, false, false, false, Error::None, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case builds its own disk, so a reformat in one case cannot affect the next.
    auto disk = bench_disk({"size=64MiB, type=" + std::string(kRootX86_64Type)});
    ASSERT_TRUE(disk);
    const std::string partition = *disk + "p1";
    TestDir tree;
    write_installed_tree(tree.path());
    if (c.os_release) write_tree_text(fs::path(tree.path()) / "usr/lib/os-release", *c.os_release);
    if (c.remove_zox_files) fs::remove_all(fs::path(tree.path()) / "etc/zox");
    ASSERT_TRUE(run_tool({"/usr/sbin/mkfs.ext4", "-q", "-F", "-d", tree.path(), partition}));
    ASSERT_TRUE(refresh_testbed(*disk));
    BenchSession bench;
    ASSERT_EQ(bench.start(partition), Result<void>{});
    if (c.reformat_after_discovery) {
      ASSERT_TRUE(run_tool({"/usr/sbin/mkfs.ext2", "-q", "-F", partition}));
      if (c.refresh_after_reformat) {
        ASSERT_TRUE(refresh_testbed(*disk));
      }
    }
    auto collected = bench.collect();
    if (c.error == Error::None) {
      EXPECT_TRUE(collected) << error_name(collected.error());
    } else {
      EXPECT_EQ(collected, Result<void>(fail(c.error)));
    }
    EXPECT_EQ(bench.root_protection.valid, c.protected_and_mounted);
    EXPECT_EQ(bench.root_mounted, c.protected_and_mounted);
    // The passphrase is wiped on every path, refusals included.
    EXPECT_TRUE(bench.session.passphrase.wiped());
    if (c.error == Error::None) {
      EXPECT_NE(bench.status().find("installed/identity: partial: missing or conflicting Zox provenance; "
                                    "not authenticated\n"),
                std::string::npos)
          << bench.status();
    } else {
      EXPECT_EQ(bench.status(), "");
    }
    bench.clean_up();
    EXPECT_EQ(mounted_at(bench.root_dir), "");
    EXPECT_EQ(getro(partition), "0");
  }
}

}  // namespace
}  // namespace zox
