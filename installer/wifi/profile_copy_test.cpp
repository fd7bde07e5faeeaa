/*
 * Exercises the iwd profile snapshot and copy as root inside a private mount namespace, together
 * with the naming rules and the no-replace rename. Before every case the fixture rebuilds a live
 * directory and a target directory, with three acceptable profiles (a secret, an empty open one,
 * one exactly at the size limit) and one user-owned non-profile file. The table tests first take a
 * snapshot, then apply one change, then call the code, so each row shows which later change the
 * pinned identity or the copy's own checks catch. Copy rows also require that the caller's buffer
 * ends zeroed and that no temporary name is left behind.
 */
#include "installer/wifi/profile_copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zox {
namespace {

namespace fs = std::filesystem;

// Lies under /var/lib so that the tmpfs mounted there holds both the live and the installed
// directory.
constexpr const char* kTarget = "/var/lib/zox-target/var/lib/iwd";
// Its byte length is what the snapshot's recorded size is compared with below.
constexpr const char* kSecretText = "[Security]\nPassphrase=correct horse battery\n";

// Mode and owner are set explicitly after writing so the umask never decides them; the defaults,
// 0600 and root, give a file the snapshot accepts. A failed ASSERT here only leaves this helper,
// not the calling test.
void write_file(const std::string& path, const std::string& bytes, mode_t mode = 0600, uid_t owner = 0) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  ASSERT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
}

std::string live(const std::string& name) { return std::string(kLiveIwdDirectory) + "/" + name; }
std::string target(const std::string& name) { return std::string(kTarget) + "/" + name; }

// The live iwd directory and the installed system's exist only in this test's
// own mount namespace, on a tmpfs over /var/lib.
class ProfileCopyTest : public ::testing::Test {
 protected:
  // Runs once per suite. unshare gives the process its own mount namespace, the recursive private
  // remount keeps the tmpfs from propagating to the host, and the tmpfs hides the real /var/lib.
  // Without root it returns early and SetUp skips each test.
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    ASSERT_EQ(::mount("tmpfs", "/var/lib", "tmpfs", 0, "mode=0755"), 0);
  }
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for files owned by root and a private mount";
    fresh_directories();
  }

  // Removal errors are ignored because the trees may not exist yet. The chmod calls follow
  // create_directories because its modes depend on the umask. big.psk holds exactly
  // kMaxProfileSize bytes, the largest accepted; notes.txt is world-writable and user-owned, which
  // the snapshot must ignore because its name is not a profile name.
  void fresh_directories() {
    std::error_code ignored;
    fs::remove_all(kLiveIwdDirectory, ignored);
    fs::remove_all("/var/lib/zox-target", ignored);
    fs::create_directories(kTarget);
    fs::create_directories(std::string(kLiveIwdDirectory));
    ::chmod(std::string(kLiveIwdDirectory).c_str(), 0700);
    ::chmod(kTarget, 0700);
    write_file(live("home.psk"), kSecretText);
    write_file(live("cafe.open"), "");
    write_file(live("big.psk"), std::string(kMaxProfileSize, 'x'));
    write_file(live("notes.txt"), "not a profile", 0666, 1000);
  }

  // Returns a copy of the first entry with that name, so later edits to a reference leave the
  // snapshot untouched.
  static std::optional<ProfileEntry> entry_named(const ProfileSnapshot& snapshot, const std::string& name) {
    for (const ProfileEntry& entry : snapshot.entries)
      if (entry.name == name) return entry;
    return std::nullopt;
  }

  // Sorted so that before and after lists compare equal regardless of directory order.
  static std::vector<std::string> target_names() {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(kTarget)) names.push_back(item.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

// Exit status of cmp -s: 0 for identical files, 1 when they differ, 127 when exec failed, and -1
// when the child did not exit normally.
int cmp_files(const std::string& a, const std::string& b) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/usr/bin/cmp", "cmp", "-s", a.c_str(), b.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// snapshot_profile_dir runs check_profile_snapshot itself, so the error rows expect the snapshot
// call to fail with that error; the rest expect a snapshot holding only the three profile names.
TEST_F(ProfileCopyTest, SnapshotSeesOnlyProfilesAndChecksThem) {
  struct Row {
    const char* name;
    std::function<void()> change;
    std::optional<Error> error;
  };
  const Row rows[] = {
      {"good", [] {}, std::nullopt},
      {"world_readable", [] { ::chmod(live("home.psk").c_str(), 0644); }, Error::UnsafeProfile},
      {"owned_by_a_user", [] { ::chown(live("home.psk").c_str(), 1000, 1000); }, Error::UnsafeProfile},
      {"symbolic_link",
       [] {
         ::unlink(live("home.psk").c_str());
         ::symlink("/etc/passwd", live("home.psk").c_str());
       },
       Error::UnsafeProfile},
      {"one_byte_too_large", [] { write_file(live("big.psk"), std::string(kMaxProfileSize + 1, 'x')); },
       Error::UnsafeProfile},
      {"directory_0755", [] { ::chmod(std::string(kLiveIwdDirectory).c_str(), 0755); },
       Error::UnsafeProfileDirectory},
      {"directory_of_a_user", [] { ::chown(std::string(kLiveIwdDirectory).c_str(), 1000, 1000); },
       Error::UnsafeProfileDirectory},
      {"other_names_ignored",
       [] {
         // A user-owned world-writable file and a link are both harmless here because neither ends
         // in a profile suffix.
         write_file(live("settings.conf"), "x", 0666, 1000);
         ::symlink("/etc/passwd", live("link.conf").c_str());
       },
       std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fresh_directories();
    row.change();
    auto snapshot = snapshot_profile_dir(nullptr, kLiveIwdDirectory);
    if (row.error) {
      ASSERT_FALSE(snapshot);
      EXPECT_EQ(snapshot.error(), *row.error);
      continue;
    }
    ASSERT_TRUE(snapshot) << error_name(snapshot.error());
    // The directory entry is named by the path it was listed from and keeps the 0700 mode set by
    // fresh_directories.
    EXPECT_EQ(snapshot->directory.name, kLiveIwdDirectory);
    EXPECT_EQ(snapshot->directory.kind, ProfileEntryKind::directory);
    EXPECT_EQ(snapshot->directory.mode, 0700u);
    std::vector<std::string> names;
    for (const ProfileEntry& entry : snapshot->entries) names.push_back(entry.name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"big.psk", "cafe.open", "home.psk"}));
    auto home = entry_named(*snapshot, "home.psk");
    ASSERT_TRUE(home);
    struct stat status {};
    ASSERT_EQ(::stat(live("home.psk").c_str(), &status), 0);
    // The inode matches a fresh stat, which is what lets a later copy detect a file replaced under
    // the same name.
    EXPECT_EQ(home->inode, status.st_ino);
    EXPECT_EQ(home->size, std::string(kSecretText).size());
    EXPECT_EQ(home->mode, 0600u);
    EXPECT_EQ(home->kind, ProfileEntryKind::regular);
    // Checking the returned snapshot again still passes, so the stored entries carry everything
    // the check needs.
    EXPECT_TRUE(check_profile_snapshot(*snapshot));
  }
}

// The last component is not followed when it is a link, so listing through a link to the live
// directory fails.
TEST_F(ProfileCopyTest, SnapshotOfALinkedDirectoryFails) {
  ::symlink(std::string(kLiveIwdDirectory).c_str(), "/var/lib/iwd-link");
  EXPECT_FALSE(snapshot_profile_dir(nullptr, "/var/lib/iwd-link"));
}

// 251 bytes plus ".psk" is 255 bytes, the largest accepted; 252 plus ".psk" is 256 and fails.
// ".psk" alone is 4 bytes, below the minimum of 5.
TEST_F(ProfileCopyTest, NameRules) {
  EXPECT_TRUE(is_plain_profile_name("a.psk"));
  EXPECT_FALSE(is_plain_profile_name(".psk"));
  EXPECT_TRUE(is_plain_profile_name(std::string(251, 'n') + ".psk"));
  EXPECT_FALSE(is_plain_profile_name(std::string(252, 'n') + ".psk"));
  EXPECT_FALSE(is_plain_profile_name("a/home.psk"));
  EXPECT_FALSE(is_plain_profile_name("home.psk/"));
  EXPECT_TRUE(is_iwd_profile_name("x.open"));
  EXPECT_FALSE(is_iwd_profile_name("x.8021x"));
}

// Each row snapshots a fresh directory, then its change may alter the files, the directories or
// the reference itself before the copy runs.
TEST_F(ProfileCopyTest, CopyTable) {
  struct Row {
    const char* name;
    std::string file = "home.psk";
    // Runs after the snapshot and before the copy.
    std::function<void(WifiProfileRef&)> change = [](WifiProfileRef&) {};
    std::optional<Error> error = std::nullopt;
  };
  const std::vector<Row> rows = {
      {"good_copy"},
      {"empty_open_profile", "cafe.open"},
      {"exactly_64_KiB", "big.psk"},
      {"rewritten_new_inode", "home.psk",
       [](WifiProfileRef&) {
         // Same content under a new inode installed by rename: only the identity differs, which
         // must still count as a change.
         write_file(live("home.tmp"), kSecretText);
         ::rename(live("home.tmp").c_str(), live("home.psk").c_str());
       },
       Error::ProfileChanged},
      {"new_modification_time", "home.psk",
       [](WifiProfileRef&) {
         // Access time is left alone with UTIME_OMIT; the modification time becomes 1,000,000
         // seconds and 5 nanoseconds.
         timespec times[2] = {{0, UTIME_OMIT}, {1'000'000, 5}};
         ::utimensat(AT_FDCWD, live("home.psk").c_str(), times, 0);
       },
       Error::ProfileChanged},
      {"grew_in_place", "home.psk",
       [](WifiProfileRef& ref) {
         std::ofstream(live("home.psk"), std::ios::app) << "more";
         // Pretend the snapshot saw the new time, so only the size differs.
         struct stat status {};
         ::stat(live("home.psk").c_str(), &status);
         // Nanoseconds in 128 bits, seconds times 1,000,000,000 plus the nanosecond part, so the
         // reference carries the appended file's time and only its size differs.
         ref.entry.mtime_ns = static_cast<__int128>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec;
       },
       Error::ProfileChanged},
      {"target_already_holds_it", "home.psk",
       [](WifiProfileRef&) { write_file(target("home.psk"), "keep me"); }, Error::ProfileExists},
      {"source_directory_0755", "home.psk",
       [](WifiProfileRef&) { ::chmod(std::string(kLiveIwdDirectory).c_str(), 0755); },
       Error::UnsafeProfileDirectory},
      {"target_directory_0755", "home.psk", [](WifiProfileRef&) { ::chmod(kTarget, 0755); },
       Error::UnsafeProfileDirectory},
      {"target_directory_of_a_user", "home.psk", [](WifiProfileRef&) { ::chown(kTarget, 1000, 1000); },
       Error::UnsafeProfileDirectory},
      {"replaced_by_a_link", "home.psk",
       [](WifiProfileRef&) {
         ::unlink(live("home.psk").c_str());
         ::symlink("/etc/passwd", live("home.psk").c_str());
       },
       Error::ProfileOpenFailed},
      {"replaced_by_a_fifo", "home.psk",
       [](WifiProfileRef&) {
         ::unlink(live("home.psk").c_str());
         ::mkfifo(live("home.psk").c_str(), 0600);
       },
       Error::UnsafeProfile},
      {"made_world_readable", "home.psk", [](WifiProfileRef&) { ::chmod(live("home.psk").c_str(), 0644); },
       Error::UnsafeProfile},
      {"removed", "home.psk", [](WifiProfileRef&) { ::unlink(live("home.psk").c_str()); },
       Error::ProfileOpenFailed},
      {"no_target_directory", "home.psk", [](WifiProfileRef&) { fs::remove_all(kTarget); },
       Error::ProfileOpenFailed},
      {"parent_in_name", "home.psk",
       [](WifiProfileRef& ref) { ref.file_name = ref.entry.name = "../home.psk"; }, Error::UnsafeProfile},
      {"directory_in_name", "home.psk",
       [](WifiProfileRef& ref) { ref.file_name = ref.entry.name = "a/home.psk"; }, Error::UnsafeProfile},
      {"names_differ", "home.psk", [](WifiProfileRef& ref) { ref.file_name = "cafe.open"; }, Error::UnsafeProfile},
      {"not_a_profile_name", "home.psk",
       [](WifiProfileRef& ref) { ref.file_name = ref.entry.name = "home.conf"; }, Error::UnsafeProfile},
      {"reference_mode_0644", "home.psk", [](WifiProfileRef& ref) { ref.entry.mode = 0644; },
       Error::UnsafeProfile},
      {"reference_owned_by_a_user", "home.psk", [](WifiProfileRef& ref) { ref.entry.uid = 1000; },
       Error::UnsafeProfile},
      {"reference_too_large", "home.psk", [](WifiProfileRef& ref) { ref.entry.size = kMaxProfileSize + 1; },
       Error::UnsafeProfile},
      {"reference_not_a_file", "home.psk",
       [](WifiProfileRef& ref) { ref.entry.kind = ProfileEntryKind::symlink; }, Error::UnsafeProfile},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fresh_directories();
    auto snapshot = snapshot_profile_dir(nullptr, kLiveIwdDirectory);
    ASSERT_TRUE(snapshot);
    auto entry = entry_named(*snapshot, row.file);
    ASSERT_TRUE(entry);
    // The reference pairs the snapshot entry with the file name; rows below make the two disagree.
    WifiProfileRef ref{*entry, row.file};
    std::string original;
    {
      // Read before the change, so the final size check compares against what the snapshot saw.
      std::ifstream in(live(row.file), std::ios::binary);
      original.assign(std::istreambuf_iterator<char>(in), {});
    }
    row.change(ref);
    // The no_target_directory row removes the target, so there is nothing to list.
    std::vector<std::string> before = fs::exists(kTarget) ? target_names() : std::vector<std::string>{};

    std::array<uint8_t, kProfileCopyBufferSize> buffer;
    // Filled with a nonzero pattern so that all zeros afterwards shows the copy wiped it rather
    // than never touching it.
    buffer.fill(0xAA);
    auto copied = copy_iwd_profile_through(buffer, kTarget, ref);
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == 0; }));
    // Only the no_target_directory row gets here; listing a missing directory would throw.
    if (!fs::exists(kTarget)) {
      EXPECT_EQ(copied.error(), *row.error);
      continue;
    }
    std::vector<std::string> after = target_names();
    // No temporary name may survive, on failure or on success.
    for (const std::string& name : after) EXPECT_FALSE(name.starts_with(".zox-iwd-")) << name;

    if (row.error) {
      ASSERT_FALSE(copied);
      EXPECT_EQ(copied.error(), *row.error);
      // A failed copy leaves the target's names unchanged, and an existing profile keeps its own
      // bytes.
      EXPECT_EQ(after, before);
      if (*row.error == Error::ProfileExists) {
        std::ifstream in(target("home.psk"));
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
      }
      continue;
    }
    ASSERT_TRUE(copied) << error_name(copied.error());
    // Exactly the copied profile, under its own name, is the only file in the target.
    EXPECT_EQ(after, std::vector<std::string>{row.file});
    EXPECT_EQ(cmp_files(live(row.file), target(row.file)), 0);
    struct stat status {};
    ASSERT_EQ(::lstat(target(row.file).c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_uid, 0u);
    // Root-owned and exactly 0600, matching what the snapshot requires of a live profile.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(static_cast<size_t>(status.st_size), original.size());
  }
}

TEST_F(ProfileCopyTest, UmaskDoesNotChangeTheMode) {
  // 0077 with 0200 is 0277, which would strip even the owner's write bit from a mode taken through
  // open, so 0600 afterwards shows the mode is set regardless of the umask.
  mode_t old = ::umask(0077 | 0200);
  auto snapshot = snapshot_profile_dir(nullptr, kLiveIwdDirectory);
  ASSERT_TRUE(snapshot);
  // Goes through the copier the pipeline receives, with a null context.
  auto copied = iwd_profile_copier().copy(nullptr, kTarget, {*entry_named(*snapshot, "home.psk"), "home.psk"});
  ::umask(old);
  ASSERT_TRUE(copied) << error_name(copied.error());
  struct stat status {};
  ASSERT_EQ(::stat(target("home.psk").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
}

// The names iwd gives a network's profile (iwd.network(5), "NAMING").
TEST(IwdProfileFileName, FollowsIwdsNaming) {
  struct Case {
    std::string ssid;
    WifiSecurity security;
    std::optional<std::string> name;
  };
  // The 32-byte all-0xFF SSID gives 64 hex digits, so its name is 69 bytes, well inside the
  // 255-byte limit.
  const Case cases[] = {
      {"Home", WifiSecurity::psk, "Home.psk"},
      {"Cafe", WifiSecurity::open, "Cafe.open"},
      {"My Home-5G_2", WifiSecurity::psk, "My Home-5G_2.psk"},
      {" ", WifiSecurity::open, " .open"},
      {"a.b", WifiSecurity::psk, "=612e62.psk"},
      {"../x", WifiSecurity::psk, "=2e2e2f78.psk"},
      {"Caf\xc3\xa9", WifiSecurity::psk, "=436166c3a9.psk"},
      {"a\tb", WifiSecurity::open, "=610962.open"},
      {"x=", WifiSecurity::psk, "=783d.psk"},
      {std::string(32, '\xff'), WifiSecurity::psk, "=" + std::string(64, 'f') + ".psk"},
      {"Home", WifiSecurity::wep, std::nullopt},
      {"Home", WifiSecurity::ieee8021x, std::nullopt},
      {"", WifiSecurity::psk, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ssid);
    EXPECT_EQ(iwd_profile_file_name(c.ssid, c.security), c.name);
    if (c.name) {
      // Every name produced must pass both checks the copy applies to a reference.
      EXPECT_TRUE(is_plain_profile_name(*c.name));
      EXPECT_TRUE(is_iwd_profile_name(*c.name));
    }
  }
}

TEST(RenameNoReplace, RefusesAnExistingName) {
  char dir[] = "/tmp/zox-rename.XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  int fd = ::open(dir, O_RDONLY | O_DIRECTORY);
  ::close(::openat(fd, "a", O_CREAT | O_WRONLY, 0600));
  ::close(::openat(fd, "b", O_CREAT | O_WRONLY, 0600));
  // Cleared first so a stale EEXIST cannot satisfy the check below.
  errno = 0;
  EXPECT_EQ(renameat_noreplace(fd, "a", fd, "b"), -1);
  EXPECT_EQ(errno, EEXIST);
  // With no file named c the rename succeeds and returns 0.
  EXPECT_EQ(renameat_noreplace(fd, "a", fd, "c"), 0);
  ::unlinkat(fd, "b", 0);
  ::unlinkat(fd, "c", 0);
  ::close(fd);
  ::rmdir(dir);
}

}  // namespace
}  // namespace zox
