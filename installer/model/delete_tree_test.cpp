/*
 * Tests delete_tree against real directories in a fresh temporary root: a nested tree with links,
 * a FIFO and a dangling link, a named link, invalid names, and a tmpfs mounted inside the tree.
 * Each test passes the root's handle as the parent, and TearDown removes whatever is left.
 */
#include "installer/model/delete_tree.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/unique_fd.h"

namespace zox {
namespace {

namespace fs = std::filesystem;

class DeleteTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zox-delete-tree-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern then holds the created path.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    parent_ = UniqueFd(open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(parent_.valid());
  }
  void TearDown() override { fs::remove_all(root_); }

  static void write_file(const fs::path& path, std::string_view text) {
    std::ofstream(path) << text;
  }

  fs::path root_;
  UniqueFd parent_;
};

TEST_F(DeleteTreeTest, RemovesNestedTreeAndLinksButNotWhatTheyPointAt) {
  fs::path outside = root_ / "outside";
  fs::create_directories(outside / "deep");
  write_file(outside / "keep.txt", "keep");
  write_file(outside / "deep" / "also.txt", "also");

  fs::path tree = root_ / "tree";
  fs::create_directories(tree / "a" / "b" / "c");
  write_file(tree / "top.conf", "x");
  write_file(tree / "a" / "b" / "c" / "leaf", "y");
  fs::create_directory_symlink(outside, tree / "a" / "to-outside");
  fs::create_symlink(outside / "keep.txt", tree / "file-link");
  fs::create_symlink(root_ / "missing", tree / "dangling");
  ASSERT_EQ(mkfifo((tree / "a" / "fifo").c_str(), 0600), 0);

  ASSERT_TRUE(delete_tree(parent_.get(), "tree").has_value());

  // symlink_status looks at the entry itself, so a leftover link counts even when its target is
  // gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  // Both files outside survive, so neither the directory link nor the file link was followed.
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  EXPECT_TRUE(fs::exists(outside / "deep" / "also.txt"));
}

TEST_F(DeleteTreeTest, NamedLinkIsRemovedWithoutTouchingItsTarget) {
  fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  write_file(outside / "keep.txt", "keep");
  fs::create_directory_symlink(outside, root_ / "link");

  ASSERT_TRUE(delete_tree(parent_.get(), "link").has_value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "link")));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
}

TEST_F(DeleteTreeTest, MissingNameAndPathLikeNamesAreErrors) {
  // A missing name surfaces the failed stat as FileNotFound before anything else is tried.
  EXPECT_EQ(delete_tree(parent_.get(), "absent").error(), Error::FileNotFound);
  for (std::string_view name : {"", ".", "..", "a/b"})
    EXPECT_EQ(delete_tree(parent_.get(), name).error(), Error::InvalidArgument) << name;
}

// A file system mounted inside the tree stops the removal: its contents stay.
// The mount lives in a private mount namespace of a child process so the host
// never sees it.
TEST_F(DeleteTreeTest, MountInsideStopsTheRemoval) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  fs::path mountpoint = root_ / "tree" / "sub" / "mnt";
  fs::create_directories(mountpoint);
  write_file(root_ / "tree" / "sub" / "beside", "z");

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (unshare(CLONE_NEWNS) != 0) _exit(10);
    // Making every mount private keeps the tmpfs below from propagating back to the host's
    // namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(11);
    if (mount("tmpfs", mountpoint.c_str(), "tmpfs", 0, "mode=0700") != 0) _exit(12);
    std::ofstream(mountpoint / "inside") << "inside";
    // Opened inside the namespace: a handle from before would walk the
    // original mount tree, which has no mount here.
    UniqueFd parent(open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto result = delete_tree(parent.get(), "tree");
    // Each exit status from 10 to 14 names the step that failed, for the parent's check of the
    // status.
    if (result || result.error() != Error::UnsafePath) _exit(13);
    // The file inside the tmpfs must survive because the walk stops on reaching the mount.
    if (!fs::exists(mountpoint / "inside")) _exit(14);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The mount point directory itself was never removed.
  EXPECT_TRUE(fs::is_directory(mountpoint));
}

}  // namespace
}  // namespace zox
