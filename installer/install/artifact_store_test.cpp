/*
 * Exercises the real artifact store on a private /run, checking names, modes and directory
 * contents on disk after each call. The fixture's helpers go through the store's function table
 * with its context. Each test creates attempts, writes definitions and keys, shreds and discards
 * them. parse_attempt_path is tested on its own as a pure function over strings. The tests need
 * root: SetUp skips without it, builds the private mount once per process, and before each test
 * empties /run/zox and resets the umask, so leftovers from one test cannot change another.
 */
#include "installer/install/artifact_store.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "tests/fakes/log_capture.h"

namespace zox {
namespace {

namespace fs = std::filesystem;

// The store works on the fixed path /run/zox. The tests give their process a
// private mount namespace with a fresh tmpfs on /run, so the host's /run is
// never touched. Each test runs in its own process under ctest.
class ArtifactStoreTest : public ::testing::Test {
 public:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "a private /run needs root";
    // A function-local static runs make_private_run at most once per process; any later SetUp only
    // rechecks the stored outcome.
    static bool private_run = make_private_run();
    ASSERT_TRUE(private_run);
    // With /run/zox gone, the first create_attempt of a test must make the runtime directory
    // itself, which is what lets the tests check its mode.
    fs::remove_all("/run/zox");
    // The umask shapes the modes of everything the store creates, so each test starts from 022
    // whatever the previous one left.
    umask(022);
  }
  // Restored here too because a failed assertion can leave a test body before it puts the umask
  // back.
  void TearDown() override { umask(022); }

  static bool make_private_run() {
    // The order matters: a new mount namespace first, then every mount below / made private so the
    // tmpfs on /run does not propagate to the host, then the tmpfs itself.
    return unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") == 0;
  }

  AttemptPaths create(bool with_key) {
    // On failure the EXPECT records it and an empty AttemptPaths comes back, so the test goes on
    // and later calls see empty paths instead of crashing.
    auto paths = store_.create_attempt(store_.context, with_key);
    EXPECT_TRUE(paths.has_value());
    return paths ? *paths : AttemptPaths{};
  }
  Result<void> write_definition(const AttemptPaths& paths, std::string_view name,
                                std::string_view content, uint16_t mode = 0600) {
    return store_.write_repart_definition(store_.context, paths, name, content, mode);
  }
  Result<void> write_key(const AttemptPaths& paths, std::string_view key, uint16_t mode = 0600) {
    // The key text is handed over as its raw bytes.
    return store_.write_repart_key(store_.context, paths,
                                   std::as_bytes(std::span(key.data(), key.size())), mode);
  }
  Result<void> shred(const AttemptPaths& paths) { return store_.shred_repart_key(store_.context, paths); }
  void discard(const AttemptPaths& paths) { store_.discard_attempt(store_.context, paths); }

  static std::string read(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static unsigned mode_of(const fs::path& path) {
    struct stat st {};
    // lstat reports a link as itself, not its target, so a link put in place of an artifact shows
    // up as a link.
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    // Keeps the permission bits plus setuid, setgid and sticky, dropping the file type.
    return st.st_mode & 07777;
  }
  static size_t entries_in(const fs::path& dir) {
    // directory_iterator skips "." and "..", so an empty directory counts 0.
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  }

  ArtifactStore store_ = real_artifact_store();
};

TEST(ParseAttemptPath, AcceptsOnlyTheExactForm) {
  std::string digits(32, 'a');
  struct Case {
    std::string path;
    bool accepted;
  } cases[] = {
      {"/run/zox/attempt-" + digits, true},
      {"/run/zox/attempt-0123456789abcdef0123456789abcdef", true},
      {"/run/zox/attempt-" + digits.substr(1), false},
      {"/run/zox/attempt-" + digits + "a", false},
      {"/run/zox/attempt-" + digits.substr(1) + "A", false},
      {"/run/zox/attempt-" + digits.substr(1) + "g", false},
      {"/run/zoy/attempt-" + digits, false},
      {"/tmp/zox/attempt-" + digits, false},
      {"/run/zox/attempt/" + digits, false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_attempt_path(c.path);
    EXPECT_EQ(parsed.has_value(), c.accepted) << c.path;
    if (parsed) {
      // The accepted name is the path without its first nine bytes, "/run/zox/", which leaves
      // "attempt-" and the 32 digits.
      EXPECT_EQ(*parsed, c.path.substr(9));
    }
  }
}

TEST_F(ArtifactStoreTest, CreatesPrivateLayoutWithFreshNames) {
  AttemptPaths first = create(true);
  AttemptPaths second = create(false);
  // 17 bytes of "/run/zox/attempt-" plus 32 hex digits make 49.
  ASSERT_EQ(first.attempt_dir.size(), 49u);
  EXPECT_TRUE(parse_attempt_path(first.attempt_dir));
  EXPECT_NE(first.attempt_dir, second.attempt_dir);
  EXPECT_EQ(first.definitions_dir, first.attempt_dir + "/repart.d");
  EXPECT_EQ(first.key_path, first.attempt_dir + "/repart.key");
  EXPECT_FALSE(second.key_path.has_value());
  for (const auto& dir : {fs::path("/run/zox"), fs::path(first.attempt_dir),
                          fs::path(first.definitions_dir), fs::path(second.definitions_dir)}) {
    EXPECT_TRUE(fs::is_directory(dir)) << dir;
    EXPECT_EQ(mode_of(dir), 0700u) << dir;
  }
  // Creating an attempt only reserves the key's path; the file appears with the first write_key.
  EXPECT_FALSE(fs::exists(*first.key_path));

  ASSERT_TRUE(write_definition(first, "00-esp.conf", "[Partition]\nType=esp\n"));
  ASSERT_TRUE(write_definition(first, "10-root.conf", "[Partition]\nType=root\n"));
  ASSERT_TRUE(write_key(first, "secret"));
  EXPECT_EQ(read(first.definitions_dir + "/10-root.conf"), "[Partition]\nType=root\n");
  EXPECT_EQ(mode_of(first.definitions_dir + "/00-esp.conf"), 0600u);
  EXPECT_EQ(mode_of(*first.key_path), 0600u);

  discard(first);
  EXPECT_FALSE(fs::exists(first.attempt_dir));
  EXPECT_TRUE(fs::is_directory(second.attempt_dir));
  discard(second);
  discard(second);  // already gone: silent
  EXPECT_EQ(entries_in("/run/zox"), 0u);
}

TEST_F(ArtifactStoreTest, MalformedAttemptPathsAreRefusedByEveryOperation) {
  AttemptPaths real = create(true);
  // Taking the path from byte 17 on leaves just the 32 hex digits.
  std::string name = real.attempt_dir.substr(17);
  std::string upper = name;
  // The first digit becomes an uppercase letter either way: 'A' for a lowercase letter, 'F' for a
  // decimal digit. The path then differs from the real one only in case.
  upper[0] = upper[0] >= 'a' ? 'A' : 'F';
  // The four forms are 31 digits, 33 digits, an uppercase digit, and an extra "/x" component with
  // 30 digits. The last has the same 49-byte length as the real path.
  for (const std::string& bad :
       {"/run/zox/attempt-" + name.substr(1), "/run/zox/attempt-" + name + "0",
        "/run/zox/attempt-" + upper, "/run/zox/x/attempt-" + name.substr(2)}) {
    // The subpaths are built the regular way, so only the malformed attempt directory can be why
    // each call is refused.
    AttemptPaths paths{bad, bad + "/repart.d", bad + "/repart.key"};
    EXPECT_EQ(write_definition(paths, "10-root.conf", "x").error(), Error::InvalidArtifact) << bad;
    EXPECT_EQ(write_key(paths, "k").error(), Error::InvalidArtifact) << bad;
    EXPECT_EQ(shred(paths).error(), Error::InvalidArtifact) << bad;
    // discard returns nothing; the checks below show it left the real attempt alone.
    discard(paths);
  }
  EXPECT_TRUE(fs::is_directory(real.definitions_dir));
  EXPECT_EQ(entries_in(real.definitions_dir), 0u);
  // Only the real attempt remains, so none of the malformed paths led to anything being created.
  EXPECT_EQ(entries_in("/run/zox"), 1u);
  discard(real);
}

TEST_F(ArtifactStoreTest, WriteRulesTable) {
  AttemptPaths with_key = create(true);
  AttemptPaths without_key = create(false);
  struct Case {
    const char* what;
    // Each case gets the fixture and both attempts, and picks the one its rule needs.
    Result<void> (*run)(ArtifactStoreTest&, const AttemptPaths&, const AttemptPaths&);
    Error expected;
  } cases[] = {
      {"third definition name",
       [](auto& t, auto& a, auto&) { return t.write_definition(a, "20-home.conf", "x"); },
       Error::InvalidArtifact},
      {"definition mode 0644",
       [](auto& t, auto& a, auto&) { return t.write_definition(a, "10-root.conf", "x", 0644); },
       Error::InvalidArtifact},
      {"key mode 0644", [](auto& t, auto& a, auto&) { return t.write_key(a, "k", 0644); },
       Error::InvalidArtifact},
      {"key without key path", [](auto& t, auto&, auto& b) { return t.write_key(b, "k"); },
       Error::InvalidArtifact},
      {"shred with no key file", [](auto& t, auto& a, auto&) { return t.shred(a); },
       Error::FileNotFound},
  };
  for (const auto& c : cases) {
    auto result = c.run(*this, with_key, without_key);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), c.expected) << c.what;
  }
  // Every refused write left nothing behind: the definitions directory is empty and each attempt
  // holds only repart.d.
  EXPECT_EQ(entries_in(with_key.definitions_dir), 0u);
  EXPECT_EQ(entries_in(with_key.attempt_dir), 1u);
  EXPECT_EQ(entries_in(without_key.attempt_dir), 1u);
  // Without a key path shredding has nothing to do.
  EXPECT_TRUE(shred(without_key));
  discard(with_key);
  discard(without_key);
}

TEST_F(ArtifactStoreTest, SecondWriteOfADefinitionKeepsTheFirst) {
  AttemptPaths paths = create(false);
  ASSERT_TRUE(write_definition(paths, "10-root.conf", "first"));
  EXPECT_EQ(write_definition(paths, "10-root.conf", "second").error(), Error::PathAlreadyExists);
  EXPECT_EQ(read(paths.definitions_dir + "/10-root.conf"), "first");
  discard(paths);
}

TEST_F(ArtifactStoreTest, UnsafeRuntimeDirectoryCreatesNoAttempt) {
  // mkdir's mode passes through the umask; the chmod after it fixes 0755 exactly whatever the
  // umask is.
  ASSERT_EQ(mkdir("/run/zox", 0755), 0);
  ASSERT_EQ(chmod("/run/zox", 0755), 0);
  auto paths = store_.create_attempt(store_.context, true);
  ASSERT_FALSE(paths);
  EXPECT_EQ(paths.error(), Error::UnsafeArtifactMode);
  // The refused creation made no attempt directory inside the unsafe runtime directory.
  EXPECT_EQ(entries_in("/run/zox"), 0u);
}

TEST_F(ArtifactStoreTest, UmaskThatStripsOwnerBitsIsCaught) {
  AttemptPaths paths = create(true);
  // A umask of 0777 strips every bit from new files and directories. Each call below is expected
  // to notice the resulting mode and refuse with UnsafeArtifactMode.
  umask(0777);
  EXPECT_EQ(write_definition(paths, "10-root.conf", "x").error(), Error::UnsafeArtifactMode);
  EXPECT_EQ(write_key(paths, "k").error(), Error::UnsafeArtifactMode);
  auto second = store_.create_attempt(store_.context, false);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), Error::UnsafeArtifactMode);
  umask(022);
  EXPECT_EQ(entries_in("/run/zox"), 1u);  // the failed creation left nothing
  discard(paths);
  EXPECT_EQ(entries_in("/run/zox"), 0u);
}

TEST_F(ArtifactStoreTest, LinkInPlaceOfDefinitionsDirectoryIsRefused) {
  AttemptPaths paths = create(false);
  fs::create_directory("/run/elsewhere");
  // repart.d is replaced by a link to a directory outside the attempt, so a write that followed it
  // would land in /run/elsewhere.
  fs::remove(paths.definitions_dir);
  fs::create_directory_symlink("/run/elsewhere", paths.definitions_dir);
  EXPECT_EQ(write_definition(paths, "10-root.conf", "x").error(), Error::SymLinkLoop);
  // The refused write put nothing into the link's target.
  EXPECT_EQ(entries_in("/run/elsewhere"), 0u);
  discard(paths);
  // Discarding removes the link itself but not the directory it points to.
  EXPECT_TRUE(fs::is_directory("/run/elsewhere"));
  EXPECT_FALSE(fs::exists(paths.attempt_dir));
}

// Every call looks the attempt up again: a directory on its way that became
// a link or lost its private mode since the creation stops the key's write
// and its shred, and the key stays as it was.
TEST_F(ArtifactStoreTest, ChangesOnTheWayToTheAttemptAreSeenByEveryCall) {
  // Each case has an undo that restores the layout, so the key can be read and shredded afterwards
  // to prove it was left untouched.
  struct Case {
    const char* what;
    void (*change)(const AttemptPaths& paths);
    void (*undo)(const AttemptPaths& paths);
    Error expected;
  };
  const Case cases[] = {
      {"runtime directory opened to others", [](auto&) { chmod("/run/zox", 0755); },
       [](auto&) { chmod("/run/zox", 0700); }, Error::UnsafeArtifactMode},
      {"attempt directory opened to others", [](auto& p) { chmod(p.attempt_dir.c_str(), 0755); },
       [](auto& p) { chmod(p.attempt_dir.c_str(), 0700); }, Error::UnsafeArtifactMode},
      {"runtime directory replaced by a link",
       [](auto&) {
         // The moved directory is still reachable through the link under the old name, so every
         // path resolves to the same files; the calls must refuse all the same.
         fs::rename("/run/zox", "/run/moved");
         fs::create_directory_symlink("/run/moved", "/run/zox");
       },
       [](auto&) {
         fs::remove("/run/zox");
         fs::rename("/run/moved", "/run/zox");
       },
       Error::SymLinkLoop},
      {"attempt directory replaced by a link",
       [](auto& p) {
         // The same move one level down: the attempt directory becomes a link to its own moved
         // contents.
         fs::rename(p.attempt_dir, "/run/zox/moved");
         fs::create_directory_symlink("/run/zox/moved", p.attempt_dir);
       },
       [](auto& p) {
         fs::remove(p.attempt_dir);
         fs::rename("/run/zox/moved", p.attempt_dir);
       },
       Error::SymLinkLoop},
  };
  for (const Case& c : cases) {
    AttemptPaths paths = create(true);
    ASSERT_TRUE(write_key(paths, "secret")) << c.what;
    c.change(paths);
    auto written = write_key(paths, "other");
    ASSERT_FALSE(written) << c.what;
    EXPECT_EQ(written.error(), c.expected) << c.what;
    auto shredded = shred(paths);
    ASSERT_FALSE(shredded) << c.what;
    EXPECT_EQ(shredded.error(), c.expected) << c.what;
    c.undo(paths);
    // The refused write did not replace the key and the refused shred did not zero it.
    EXPECT_EQ(read(*paths.key_path), "secret") << c.what;
    ASSERT_TRUE(shred(paths)) << c.what;
    discard(paths);
    // Each case ends with /run/zox empty, so the next case starts from a fresh layout.
    EXPECT_EQ(entries_in("/run/zox"), 0u) << c.what;
  }
}

TEST_F(ArtifactStoreTest, KeyWithChangedModeIsNeitherOverwrittenNorRemoved) {
  AttemptPaths paths = create(true);
  ASSERT_TRUE(write_key(paths, "secret"));
  // A key no longer at 0600 must stop the shred before any byte is overwritten.
  ASSERT_EQ(chmod(paths.key_path->c_str(), 0644), 0);
  EXPECT_EQ(shred(paths).error(), Error::UnsafeArtifactMode);
  EXPECT_EQ(read(*paths.key_path), "secret");
  // Discarding still removes the attempt, after recording the failed shred.
  LogCapture log;
  discard(paths);
  EXPECT_FALSE(fs::exists(paths.attempt_dir));
  std::string text = log.text();
  EXPECT_NE(text.find("artifact=key_shred_failed cause=UnsafeArtifactMode"), std::string::npos) << text;
}

TEST_F(ArtifactStoreTest, ShredOverwritesTheWholeKeyBeforeRemovingIt) {
  // Beyond sixteen blocks the zeros go out in more than one batch.
  for (size_t size : {size_t{0}, size_t{5000}, size_t{4096}, size_t{16384}, size_t{16 * 4096 + 904}}) {
    AttemptPaths paths = create(true);
    std::string key(size, '\x5a');
    ASSERT_TRUE(write_key(paths, key));
    // Opened before the shred, this descriptor still reaches the file's data after the name is
    // removed, so the overwrite can be read back.
    UniqueFd before(open(paths.key_path->c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(before.valid());

    ASSERT_TRUE(shred(paths)) << size;
    EXPECT_FALSE(fs::exists(*paths.key_path));
    // The buffer is one byte longer and filled with 0x01, so a file that grew or bytes left
    // unwritten would both show.
    std::string after(size + 1, '\x01');
    ssize_t got = pread(before.get(), after.data(), after.size(), 0);
    // Reading back exactly `size` bytes shows the file was overwritten in place, neither truncated
    // nor extended.
    ASSERT_EQ(got, static_cast<ssize_t>(size));
    after.resize(size);
    EXPECT_EQ(after, std::string(size, '\0')) << size;
    // Once shredded, the same attempt takes a new key and shreds it again.
    ASSERT_TRUE(write_key(paths, "again"));
    ASSERT_TRUE(shred(paths));
    discard(paths);
  }
  EXPECT_EQ(entries_in("/run/zox"), 0u);
}

}  // namespace
}  // namespace zox
