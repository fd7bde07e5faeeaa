/*
 * Test helpers for block devices. run_tool spawns a program with given stdin and captures its
 * stdout, and the other functions build on it. Disk images are made with ftruncate and sfdisk,
 * loop devices are attached and detached with losetup, and temporary folders are removed on
 * destruction.
 */
#include "tests/fakes/loop_device.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/unique_fd.h"

// The current environment, passed on to each spawned tool.
extern char** environ;

namespace zox {
namespace {

// Reads until end of file, retrying reads that a signal interrupts.
Result<std::string> read_all(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(error_from_errno(errno));
    if (got == 0) return out;
    out.append(buffer, static_cast<size_t>(got));
  }
}

}  // namespace

Result<std::string> run_tool(const std::vector<std::string>& argv, const std::string& input) {
  char input_path[] = "/tmp/zox-tool-input-XXXXXX";
  // A temporary file serves as the tool's stdin. It is unlinked at once, so it vanishes when the
  // last descriptor closes.
  UniqueFd input_fd(mkstemp(input_path));
  if (!input_fd) return fail(error_from_errno(errno));
  unlink(input_path);
  if (write(input_fd.get(), input.data(), input.size()) != static_cast<ssize_t>(input.size()))
    return fail(Error::WriteFailed);
  // Rewinds after the write so the child reads the input from its start.
  lseek(input_fd.get(), 0, SEEK_SET);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return fail(error_from_errno(errno));
  UniqueFd read_end(out[0]), write_end(out[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input_fd.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] must be a full path.
  int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return fail(error_from_errno(spawned));
  // The parent's copy of the write end is closed so the read sees end of file when the child
  // exits.
  write_end.reset();
  Result<std::string> output = read_all(read_end.get());
  int status = 0;
  // The child is reaped before any error return, so a failed read leaves no zombie.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!output) return output;
  // Death by a signal or a nonzero exit fails even when output was read.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail(Error::CommandFailed);
  return output;
}

Result<void> make_disk_image(const std::string& path, uint64_t bytes, const std::string& sfdisk_script,
                             unsigned sector_size) {
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return fail(error_from_errno(errno));
  // ftruncate sets the file's length to bytes, e.g. 1 << 30 for a 1 GiB image.
  if (ftruncate(fd.get(), static_cast<off_t>(bytes)) != 0) return fail(error_from_errno(errno));
  fd.reset();
  if (sfdisk_script.empty()) return {};
  std::vector<std::string> argv = {"/usr/sbin/sfdisk", "--quiet", "--no-reread", "--no-tell-kernel"};
  // The size is passed only when it differs from 512.
  if (sector_size != 512) argv.push_back("--sector-size=" + std::to_string(sector_size));
  argv.push_back(path);
  TRY(run_tool(argv, sfdisk_script));
  return {};
}

Result<TestLoopDevice> attach_blank_disk(const std::string& image, uint64_t bytes) {
  TRY(make_disk_image(image, bytes, ""));
  return TestLoopDevice::attach(image);
}

dev_t TestLoopDevice::number() const {
  struct stat st{};
  if (::stat(path_.c_str(), &st) != 0) return 0;
  return st.st_rdev;
}

Result<TestLoopDevice> TestLoopDevice::attach(const std::string& image, LoopOptions options) {
  std::vector<std::string> argv = {"/usr/sbin/losetup", "-f", "--show"};
  if (options.partitions) argv.push_back("-P");
  if (options.read_only) argv.push_back("-r");
  if (options.sector_size != 0) argv.push_back("--sector-size=" + std::to_string(options.sector_size));
  argv.push_back(image);
  Result<std::string> output = run_tool(argv);
  if (!output) return fail(Error::Unavailable);
  std::string path = *output;
  while (!path.empty() && (path.back() == '\n' || path.back() == ' ')) path.pop_back();
  // Any output that is not a loop device path counts as unavailable.
  if (!path.starts_with("/dev/loop")) return fail(Error::Unavailable);
  TestLoopDevice device(std::move(path));
  // The kernel here does not always scan the table on attach; partx adds the
  // partitions itself (and fails harmlessly when they are already there).
  if (options.partitions) (void)run_tool({"/usr/bin/partx", "--add", device.path()});
  return device;
}

TestLoopDevice::~TestLoopDevice() {
  // An object with an empty path has no device to detach.
  if (!path_.empty()) (void)run_tool({"/usr/sbin/losetup", "-d", path_});
}

TestDir::TestDir() {
  char pattern[] = "/tmp/zox-test-XXXXXX";
  // On failure path_ stays empty and the destructor removes nothing.
  if (mkdtemp(pattern) != nullptr) path_ = pattern;
}

TestDir::~TestDir() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

}  // namespace zox
