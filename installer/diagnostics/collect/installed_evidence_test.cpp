#include "installer/diagnostics/collect/installed_evidence.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "installer/diagnostics/collect/debug_bundle.h"
#include "installer/process/command_runner.h"

namespace zox {
namespace {

namespace fs = std::filesystem;

constexpr const char* kJournalRemote = "/usr/lib/systemd/systemd-journal-remote";

// The medium's filter exists only on the medium (and in the bench): sed does
// its one replacement here. Every other command runs as asked.
Result<CommandResult> run_with_filter_stand_in(void*, const CommandSpec& spec) {
  if (spec.argv.empty() || spec.argv[0] != "/usr/bin/zox-support") return subprocess_run(spec);
  CommandSpec translated = spec;
  translated.argv = {"/usr/bin/sed", "s/ZOXSECRET/[filtered]/g"};
  return subprocess_run(translated);
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Journal export text for one boot: `count` entries a second apart.
std::string boot_entries(std::string_view boot_id, int boot, uint64_t& clock_us) {
  std::string text;
  for (int k = 0; k < 3; ++k) {
    clock_us += 1'000'000;
    text += "__REALTIME_TIMESTAMP=" + std::to_string(clock_us) + "\n";
    text += "__MONOTONIC_TIMESTAMP=" + std::to_string((k + 1) * 1'000'000) + "\n";
    text += "_BOOT_ID=" + std::string(boot_id) + "\n";
    text += "_MACHINE_ID=0123456789abcdef0123456789abcdef\n_HOSTNAME=bench\n";
    text += std::string("PRIORITY=") + (k == 0 ? "3" : "6") + "\n";
    text += std::string("_TRANSPORT=") + (k == 1 ? "kernel" : "syslog") + "\n";
    text += "MESSAGE=boot " + std::to_string(boot) + " line " + std::to_string(k) + " ZOXSECRET\n\n";
  }
  return text;
}

// A journal file written by systemd-journal-remote from export text.
void write_journal(const fs::path& file, const std::string& export_text) {
  fs::create_directories(file.parent_path());
  CommandSpec spec;
  spec.timeout_ns = 120'000'000'000;
  spec.argv = {kJournalRemote, "-o", file.string(), "-"};
  spec.stdin = export_text;
  spec.stdin_max = 1 << 20;
  spec.stdout_max = 1 << 16;
  spec.stderr_max = 1 << 16;
  auto ran = subprocess_run(spec);
  ASSERT_TRUE(ran.has_value());
  EXPECT_EQ(ran->code, 0u) << ran->stderr.view();
  free_command_result(*ran);
}

constexpr const char* kBoots[] = {"1111111111111111111111111111111a", "2222222222222222222222222222222b",
                                  "3333333333333333333333333333333c"};
constexpr const char* kMachine = "0123456789abcdef0123456789abcdef";

class InstalledEvidenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zox-installed-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    top_ = pattern;
    root_ = top_ / "root";
    fs::create_directories(root_);
    session_.runner = {nullptr, &run_with_filter_stand_in};
    root_fd_ = UniqueFd(open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(root_fd_.valid());
    new_bundle("bundle", uint64_t{1} << 30);
  }
  void TearDown() override { fs::remove_all(top_); }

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
    const fs::path dir = root_ / "var/log/journal" / kMachine;
    uint64_t clock = 1'700'000'000'000'000;
    const std::string first = boot_entries(kBoots[0], 0, clock);
    const std::string rest = boot_entries(kBoots[1], 1, clock) + boot_entries(kBoots[2], 2, clock);
    write_journal(dir / ("system@00000000000000000000000000000001-0000000000000001-0005f0000000000"
                         "0.journal"),
                  first);
    write_journal(dir / "system.journal", rest);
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
  EXPECT_EQ(blank_separated_fields(" -1 abc  Tue\t\t x "), (Fields{"-1", "abc", "Tue", "x"}));
  EXPECT_EQ(blank_separated_fields("  0 id"), (Fields{"0", "id"}));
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
  EXPECT_EQ(boot_ids_newest_first(listing),
            (std::vector<std::string>{"33333333333333333333333333333333", "22222222222222222222222222222222",
                                      "0123456789abcdef0123456789abcdef"}));
  EXPECT_EQ(boot_ids_newest_first("No journal boot entry found.\n"), std::vector<std::string>{});
  EXPECT_EQ(boot_ids_newest_first(" 0 3333333333333333333333333333333\n"), std::vector<std::string>{})
      << "31 digits";
}

TEST(ReducedBootOptions, KeepsOnlyKnownArguments) {
  EXPECT_EQ(reduced_boot_options("title Zox\noptions root=gpt-auto rw quiet splash cryptdevice=x\nlinux /vmlinuz\n"),
            "root=gpt-auto\nrw\nquiet\n[omitted boot argument]\n[omitted boot argument]\n");
  EXPECT_EQ(reduced_boot_options("options\tro  systemd.unit=graphical.target\noptions rw\n  options quiet\n"),
            "ro\nsystemd.unit=graphical.target\nrw\nquiet\n");
  EXPECT_EQ(reduced_boot_options("optionsx rw\ntitle options\n"), "");
}

TEST(PackageLine, NameAndVersionFromDesc) {
  EXPECT_EQ(package_line("%NAME%\nlinux\n\n%VERSION%\n6.12.1-1\n\n%DESC%\nThe kernel\n"),
            std::optional<std::string>("linux 6.12.1-1\n"));
  EXPECT_EQ(package_line("%NAME%\nbad name\n\n%VERSION%\n1\n"), std::nullopt);
  EXPECT_EQ(package_line("%NAME%\nlinux\n\n%VERSION%\n1$2\n"), std::nullopt);
  EXPECT_EQ(package_line("%NAME%\nlinux\n"), std::nullopt);
  EXPECT_EQ(package_line("%VERSION%\n"), std::nullopt);
}

// Package entries of `count` lines of `line_size` bytes each ("p00001 v...\n").
void write_packages(const fs::path& root, int count, size_t line_size) {
  const fs::path local = root / "var/lib/pacman/local";
  write_text(local / "ALPM_DB_VERSION", "9\n");
  for (int i = 0; i < count; ++i) {
    char name[16];
    snprintf(name, sizeof name, "p%05d", i);
    const std::string version(line_size - 8, 'v');
    write_text(local / (std::string(name) + "-1") / "desc",
               std::string("%NAME%\n") + name + "\n\n%VERSION%\n" + version + "\n\n");
  }
}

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
    fs::remove_all(root_ / "var");
    write_packages(root_, c.count, c.line_size);
    new_bundle("packages-" + std::to_string(bundle++), uint64_t{1} << 30);
    ASSERT_EQ(collect_installed_packages(*writer_, root()), Result<void>{});
    EXPECT_EQ(status(), c.status);
    EXPECT_EQ(fs::file_size(bundle_ / "installed/packages.txt"), c.size);
  }
  const std::string list = read_text(bundle_ / "installed/packages.txt");
  EXPECT_TRUE(list.starts_with("p00") && list.ends_with("v\n")) << "one line per package, its name first";
}

TEST_F(InstalledEvidenceTest, PackageEntriesThatCannotBeReadMarkTheExportPartial) {
  write_packages(root_, 2, 40);
  write_text(root_ / "var/lib/pacman/local/odd-1/desc", "%NAME%\nodd name\n\n%VERSION%\n1\n");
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
  EXPECT_EQ(status(), "installed/packages: FileNotFound\n");
  EXPECT_FALSE(fs::exists(bundle_ / "installed/packages.txt"));
}

TEST_F(InstalledEvidenceTest, JournalsNewestBootFirst) {
  if (access(kJournalRemote, X_OK) != 0) GTEST_SKIP() << "needs systemd-journal-remote";
  write_three_boots();
  fs::create_directories(root_ / "var/log/journal/not-a-machine-id");
  ASSERT_EQ(collect_installed_journals(*writer_, root(), root_.string()), Result<void>{});
  EXPECT_EQ(status(),
            "installed/boots.txt: available\n"
            "installed/failures.txt: available\n"
            "installed/services.txt: available\n"
            "installed/kernel.txt: available\n"
            "installed/core-metadata.txt: available\n"
            "installed/boot-0.txt: available\n"
            "installed/boot-1.txt: available\n"
            "installed/boot-2.txt: available\n");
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
  EXPECT_EQ(read_text(bundle_ / "installed/core-metadata.txt").find("boot"), std::string::npos);
}

TEST_F(InstalledEvidenceTest, OnlyUserJournalsAreNoEvidence) {
  if (access(kJournalRemote, X_OK) != 0) GTEST_SKIP() << "needs systemd-journal-remote";
  uint64_t clock = 1'700'000'000'000'000;
  write_journal(root_ / "var/log/journal" / kMachine / "user-1000.journal", boot_entries(kBoots[0], 0, clock));
  ASSERT_EQ(collect_installed_journals(*writer_, root(), root_.string()), Result<void>{});
  EXPECT_EQ(status(), "installed/journal: missing: no persistent system journals; not proof of no errors\n");

  fs::remove_all(root_ / "var/log/journal");
  new_bundle("no-journal", uint64_t{1} << 30);
  ASSERT_EQ(collect_installed_journals(*writer_, root(), root_.string()), Result<void>{});
  EXPECT_EQ(status(), "installed/journal: FileNotFound\n");
}

TEST_F(InstalledEvidenceTest, BudgetSpentAfterTheFirstBoot) {
  if (access(kJournalRemote, X_OK) != 0) GTEST_SKIP() << "needs systemd-journal-remote";
  write_three_boots();
  ASSERT_EQ(collect_installed_journals(*writer_, root(), root_.string()), Result<void>{});
  // What the bundle held once the newest boot was in: everything but the two
  // older boots and their status lines.
  uint64_t after_first_boot = writer_->used;
  for (int n = 1; n < 3; ++n) {
    const std::string name = "installed/boot-" + std::to_string(n) + ".txt";
    after_first_boot -= fs::file_size(bundle_ / name) + (name + ": available\n").size();
  }

  new_bundle("spent", after_first_boot);
  ASSERT_EQ(collect_installed_journals(*writer_, root(), root_.string()), Result<void>{});
  EXPECT_TRUE(fs::exists(bundle_ / "installed/boot-0.txt"));
  EXPECT_FALSE(fs::exists(bundle_ / "installed/boot-1.txt"));
  EXPECT_TRUE(status().ends_with("installed/boot-0.txt: available\n"
                                 "installed/journal: truncated: remaining boots omitted for capacity\n"))
      << status();
  EXPECT_NE(read_text(bundle_ / "installed/boot-0.txt").find("boot 2 line 0"), std::string::npos);
}

}  // namespace
}  // namespace zox
