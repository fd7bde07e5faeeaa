/*
 * Test helpers that start programs with their output captured in files. spawn_test_child forks a
 * child that dies with its parent, sends stdout and stderr to the given paths and optionally
 * places a descriptor on fd 3 before exec. TestProcess owns a child started this way along with
 * its temporary directory: it reads the captured output, polls for lines or for exit, and its
 * destructor stops the child and deletes the directory. built_program finds a program built in the
 * build tree's bin folder.
 */
#include "tests/fakes/test_process.h"
#include "tests/fakes/test_files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <utility>
#include <fstream>
#include <sstream>

namespace zox {
namespace {

}  // namespace

Result<pid_t> spawn_test_child(const char* const* argv, const char* stdout_path,
                               const char* stderr_path, int fd3) {
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return fail(error_from_errno(errno));
  if (pid > 0) return pid;
  // The child must not outlive a test that crashes: it would keep the bus
  // or the test runner's output pipe open for ever.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // If the parent died before prctl took effect, no death signal would ever come, so the child
  // exits at once.
  if (::getppid() != parent) ::_exit(127);
  int out = ::open(stdout_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err = ::open(stderr_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // The O_CLOEXEC copies close on exec, while the dup2 targets 1 and 2 stay open.
  if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(127);
  // dup2 onto the same descriptor leaves its close-on-exec flag set, so fd 3 has that flag cleared
  // directly instead.
  if (fd3 == 3) {
    ::fcntl(3, F_SETFD, 0);
  } else if (fd3 >= 0 && ::dup2(fd3, 3) < 0) {
    ::_exit(127);
  }
  ::execvp(argv[0], const_cast<char* const*>(argv));
  ::_exit(127);
}

Result<TestProcess> TestProcess::start(const std::vector<std::string>& argv) {
  char pattern[] = "/tmp/zox-proc.XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return fail(error_from_errno(errno));
  TestProcess process;
  process.dir_ = pattern;
  std::string out = process.dir_ + "/stdout";
  std::string err = process.dir_ + "/stderr";
  std::vector<const char*> args;
  for (const std::string& arg : argv) args.push_back(arg.c_str());
  args.push_back(nullptr);
  // fd3 is -1, so the child gets no fd 3; its output goes to stdout and stderr in the temporary
  // directory.
  process.pid_ = TRY(spawn_test_child(args.data(), out.c_str(), err.c_str(), /* fd3= */ -1));
  return process;
}

// The moved-from object is left with pid -1 and an empty dir, so its destructor neither kills nor
// deletes anything.
TestProcess::TestProcess(TestProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), dir_(std::move(other.dir_)) {
  other.dir_.clear();
}

TestProcess::~TestProcess() {
  stop();
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

// SIGTERM followed by a blocking wait; pid_ is set to -1 so a second call does nothing.
void TestProcess::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string TestProcess::stdout_text() const { return read_text(dir_ + "/stdout"); }
std::string TestProcess::stderr_text() const { return read_text(dir_ + "/stderr"); }

// Polls every 10 ms; a timeout of 100 gives 11 reads of the file.
bool TestProcess::wait_for_stdout_lines(size_t lines, int timeout_ms) const {
  for (int waited = 0; waited <= timeout_ms; waited += 10) {
    std::string text = stdout_text();
    if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) return true;
    ::usleep(10'000);
  }
  return false;
}

// Returns the exit code, or -1 both on a timeout and when the child ended by a signal.
int TestProcess::wait_exit(int timeout_ms) {
  for (int waited = 0; waited <= timeout_ms; waited += 10) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ::usleep(10'000);
  }
  return -1;
}

std::string built_program(const char* name) {
  // The environment variable, when set, wins without any check that the file exists.
  if (const char* build = ::getenv("ZOX_BUILD_DIR")) return std::string(build) + "/bin/" + name;
  // Test binaries sit in a folder of the build tree; look upwards for its bin.
  std::error_code error;
  std::filesystem::path dir = std::filesystem::read_symlink("/proc/self/exe", error).parent_path();
  // The walk stops at the filesystem root, where there is no relative part left, or on an error,
  // and then returns an empty string.
  for (; !error && dir.has_relative_path(); dir = dir.parent_path()) {
    std::filesystem::path candidate = dir / "bin" / name;
    if (std::filesystem::exists(candidate, error)) return candidate.string();
  }
  return {};
}

}  // namespace zox
