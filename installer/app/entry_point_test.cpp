/*
 * Tests of installer_run, each driven through a table of scripted mode runs that record into the
 * global g_seen what the entry point handed them: the session's tables, its diagnostics work, its
 * demo flag. Most tests call run(), which points the installer at a not-yet-existing runtime
 * directory inside a fresh temporary root and captures standard error. Tests that enter --debug,
 * or that could block or change the process, fork a child and read its exit status; the child's
 * copy of g_seen is what it checks before _exit. Tests that need loop devices or unshare skip when
 * not running as root.
 */
#include "installer/app/entry_point.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "installer/blockdev/block_device_ops.h"
#include "installer/blockdev/read_only_marks.h"
#include "installer/blockdev/sysfs_walker.h"
#include "installer/demo/debug_demo_tasks.h"
#include "installer/diagnostics/collect/debug_task_ops.h"
#include "tests/fakes/loop_device.h"

namespace zox {
namespace {

// Compares one function pointer from each of the three tables with the one the system constructor
// returns. Only `open` is compared for block operations, so the context pointer the entry point
// passes (its runtime directory) does not matter here.
bool has_system_tables(const DebugSession& session) {
  return session.runner.run == system_command_runner().run &&
         session.sysfs_walker.leaf_devices == system_sysfs_walker().leaf_devices &&
         session.block_ops.open == system_block_device_ops().open;
}

// Scripted mode runs: they record what the entry point handed them.
struct Seen {
  // How many times each run was entered; a sum of zero shows no mode started.
  int demo = 0, media = 0, debug = 0;
  // The session's is_demo as the last run to record it saw it; scripted_debug leaves it alone.
  bool demo_flag = false;
  // Whether the session reached the run with the system's runner, sysfs
  // walker and block-device operations, and which diagnostics work it does.
  bool system_tables = false;
  // Compared by address with real_debug_task_ops() or demo_debug_task_ops().
  const DebugTaskOps* task_ops = nullptr;
  // What scripted demo and media runs return; run_demo discards it, --media turns it into the exit
  // status.
  ExitAction action = ExitAction::none;
  // None lets every scripted run succeed; any other error makes each of them fail with it.
  Error fail_with = Error::None;
} g_seen;

// Plays the screens. Asking the backend to describe itself proves the demo engine is live before
// the screens would use it; a null ops table or an empty name fails with Unexpected.
Result<ExitAction> scripted_demo(const ProcessStart&, BackendInterface backend, DebugSession& session) {
  ++g_seen.demo;
  // The demo engine answers as the screens will see it.
  if (backend.ops == nullptr || backend.ops->describe(backend.context).name.empty()) return fail(Error::Unexpected);
  g_seen.demo_flag = session.is_demo != 0;
  g_seen.system_tables = has_system_tables(session);
  g_seen.task_ops = session.task_ops;
  if (g_seen.fail_with != Error::None) return fail(g_seen.fail_with);
  return g_seen.action;
}
Result<ExitAction> scripted_media(const ProcessStart&, DebugSession& session, RunScreens, const LeftoverRelease&) {
  ++g_seen.media;
  g_seen.demo_flag = session.is_demo != 0;
  g_seen.system_tables = has_system_tables(session);
  g_seen.task_ops = session.task_ops;
  if (g_seen.fail_with != Error::None) return fail(g_seen.fail_with);
  return g_seen.action;
}
Result<void> scripted_debug(const ProcessStart&, DebugSession& session) {
  ++g_seen.debug;
  g_seen.system_tables = has_system_tables(session);
  g_seen.task_ops = session.task_ops;
  if (g_seen.fail_with != Error::None) return fail(g_seen.fail_with);
  return {};
}
// Aggregate order is run_screens, run_media, run_debug; release_leftovers stays nullptr, so
// --debug skips release_for_debug entirely.
constexpr ModeEntries kScripted = {scripted_demo, scripted_media, scripted_debug};

class EntryPoint : public ::testing::Test {
 protected:
  void SetUp() override {
    // g_seen is global and outlives each test, so it starts from zero here.
    g_seen = Seen{};
    char tmpl[] = "/tmp/zox-entry-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // Not created yet, so a test can tell whether the installer made it.
    runtime_ = root_ + "/zox";
  }
  // Removes the runtime directory and its lock file with the root.
  void TearDown() override { std::filesystem::remove_all(root_); }

  int run(std::vector<std::string> args, std::string* err = nullptr) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // A single environment entry keeps EnvMap::parse to a known input.
    char env0[] = "TERM=xterm";
    char* envp[] = {env0, nullptr};
    ::testing::internal::CaptureStderr();
    int status = installer_run(static_cast<int>(args.size()), argv.data(), envp,
                               EntryOptions{runtime_, &kScripted});
    std::string text = ::testing::internal::GetCapturedStderr();
    if (err) *err = text;
    return status;
  }

  std::string root_, runtime_;
};

TEST_F(EntryPoint, BadInvocationsPrintUsageAndNeverLock) {
  // Each case has either the wrong argument count or a flag that is not an exact, case-sensitive
  // match.
  const std::vector<std::vector<std::string>> cases = {
      {"zox-installer"},
      {"zox-installer", "--media", "--demo"},
      {"zox-installer", "--MEDIA"},
      {"zox-installer", "--media2"},
      {"zox-installer", "--medi"},
      {"zox-installer", ""},
  };
  for (const auto& args : cases) {
    std::string err;
    EXPECT_EQ(run(args, &err), 1);
    EXPECT_EQ(err, "Usage: zox-installer (--media|--demo|--debug)\nerror: InvalidInvocation\n");
  }
  // The mode is parsed before the lock is taken, so a bad invocation never creates the runtime
  // directory.
  EXPECT_FALSE(std::filesystem::exists(runtime_));
  EXPECT_EQ(g_seen.demo + g_seen.media + g_seen.debug, 0);
}

TEST_F(EntryPoint, MediaMapsActionsToStatuses) {
  // Five runs in one directory also show the lock is released after each media run, else the
  // second would fail with MediaTaskBusy.
  const std::pair<ExitAction, int> table[] = {
      {ExitAction::none, 0},    {ExitAction::exit, 12},           {ExitAction::enter_live_system, 10},
      {ExitAction::restart, 11}, {ExitAction::service_stopped, 0},
  };
  for (auto [action, status] : table) {
    g_seen.action = action;
    EXPECT_EQ(run({"zox-installer", "--media"}), status) << exit_action_name(action);
  }
  EXPECT_EQ(g_seen.media, 5);
  EXPECT_FALSE(g_seen.demo_flag);
  struct stat st{};
  ASSERT_EQ(stat(runtime_.c_str(), &st), 0);
  // The installer creates the directory owner-only and the lock file owner read-write.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(stat((runtime_ + "/media-task.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(EntryPoint, DemoIgnoresActionTakesNoLock) {
  mkdir(runtime_.c_str(), 0700);
  // The test holds the lock itself through its own open file description; flock locks conflict
  // across descriptions even inside one process.
  int held = open((runtime_ + "/media-task.lock").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  g_seen.action = ExitAction::exit;
  // The scripted action is exit (12 under --media), yet --demo returns 0: the action is ignored
  // and no lock is needed.
  EXPECT_EQ(run({"zox-installer", "--demo"}), 0);
  EXPECT_TRUE(g_seen.demo_flag);
  // The same held lock stops the media mode.
  std::string err;
  EXPECT_EQ(run({"zox-installer", "--media"}, &err), 1);
  EXPECT_EQ(err, "error: MediaTaskBusy\n");
  EXPECT_EQ(g_seen.media, 0);
  close(held);
}

TEST_F(EntryPoint, EverySessionReachesTheSystemAndTheRealModesDoRealWork) {
  const struct {
    const char* mode;
    const DebugTaskOps* task_ops;
  } cases[] = {
      {"--media", &real_debug_task_ops()},
      {"--debug", &real_debug_task_ops()},
      {"--demo", &demo_debug_task_ops()},
  };
  for (const auto& c : cases) {
    // Reset before each fork so a pass left by an earlier mode cannot be inherited.
    g_seen.system_tables = false;
    g_seen.task_ops = nullptr;
    // --debug leaves the mount namespace first; a child keeps that from the test.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      run({"zox-installer", c.mode});
      // The child's verdict: system tables reached the run and the mode got the expected
      // diagnostics work.
      _exit(g_seen.system_tables && g_seen.task_ops == c.task_ops ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.mode;
  }
}

// Every mode is built: the program's own table has a run for each.
TEST(EntryPointModes, TheProgramsTableHasEveryRun) {
  const ModeEntries& entries = default_mode_entries();
  // release_leftovers is not checked; it may be absent.
  EXPECT_NE(entries.run_screens, nullptr);
  EXPECT_NE(entries.run_media, nullptr);
  EXPECT_NE(entries.run_debug, nullptr);
}

TEST_F(EntryPoint, ErrorsOfTheRunsBecomeErrorLines) {
  // Every scripted run now fails with this error, which must come out as status 1 and one error
  // line.
  g_seen.fail_with = Error::TerminalDisconnected;
  std::string err;
  EXPECT_EQ(run({"zox-installer", "--demo"}, &err), 1);
  EXPECT_EQ(err, "error: TerminalDisconnected\n");
  EXPECT_EQ(run({"zox-installer", "--media"}, &err), 1);
  EXPECT_EQ(err, "error: TerminalDisconnected\n");
}

TEST_F(EntryPoint, RefusesUnsafeRuntimeDirectories) {
  // Group or other bits.
  ASSERT_EQ(mkdir(runtime_.c_str(), 0700), 0);
  ASSERT_EQ(chmod(runtime_.c_str(), 0755), 0);
  std::string err;
  EXPECT_EQ(run({"zox-installer", "--media"}, &err), 1);
  EXPECT_EQ(err, "error: UnsafeRuntime\n");
  // A symbolic link to a good directory.
  std::filesystem::remove_all(runtime_);
  std::string real = root_ + "/elsewhere";
  ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
  ASSERT_EQ(symlink(real.c_str(), runtime_.c_str()), 0);
  EXPECT_EQ(run({"zox-installer", "--media"}, &err), 1);
  EXPECT_EQ(err, "error: UnsafeRuntime\n");
  // A plain file.
  std::filesystem::remove(runtime_);
  int fd = open(runtime_.c_str(), O_WRONLY | O_CREAT, 0600);
  close(fd);
  EXPECT_EQ(run({"zox-installer", "--media"}, &err), 1);
  EXPECT_EQ(err, "error: UnsafeRuntime\n");
  EXPECT_EQ(g_seen.media, 0);
}

TEST_F(EntryPoint, RefusesALockFileThatIsNotARegularFile) {
  const struct {
    const char* what;
    void (*plant)(const std::string& path, const std::string& root);
  } cases[] = {
      {"fifo", [](const std::string& path, const std::string&) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }},
      {"directory", [](const std::string& path, const std::string&) { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); }},
      {"symbolic link",
       [](const std::string& path, const std::string& root) {
         std::string target = root + "/elsewhere.lock";
         int fd = open(target.c_str(), O_WRONLY | O_CREAT, 0600);
         ASSERT_GE(fd, 0);
         close(fd);
         ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh root so the previous plant is gone.
    std::filesystem::remove_all(root_);
    ASSERT_EQ(mkdir(root_.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(runtime_.c_str(), 0700), 0);
    c.plant(runtime_ + "/media-task.lock", root_);
    // The run happens in a child with a watchdog, so that a lock file which
    // blocks the open shows as a failure instead of stalling the test.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // SIGALRM's default action ends the child, which the parent sees as WIFSIGNALED, for
      // instance when opening the fifo for writing waits for a reader.
      alarm(20);
      std::string err;
      int status = run({"zox-installer", "--media"}, &err);
      // Exit 3 means the installer returned but did not refuse with UnsafeRuntime, or the media
      // run started.
      _exit(status == 1 && err == "error: UnsafeRuntime\n" && g_seen.media == 0 ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_FALSE(WIFSIGNALED(status)) << "the installer blocked on the lock file";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "not refused with UnsafeRuntime";
  }
}

// One runtime directory for the lock, the release of an earlier run's
// leftovers and the marks of the read-only flags the diagnostics switch on:
// a release that looked elsewhere would never find the marks it is for.
struct OneDirectory {
  std::string loop;     // a real block device to switch the flag on
  std::string release;  // where the release was asked to look
  std::vector<ReadOnlyMark> marks;          // in the options' directory, while the flag is on
  std::vector<ReadOnlyMark> default_marks;  // in the default one, meanwhile
} g_one;

// Returns false, meaning nothing was left; under --debug that keeps release_for_debug from writing
// its lines to standard error.
bool record_release_dir(DebugSession&, std::string_view runtime_dir, bool) {
  g_one.release = runtime_dir;
  return false;
}

// Switches the read-only flag on, lists the marks in the directory the release used and in the
// default directory while the flag is on, then switches it off so the mark is removed again.
Result<void> mark_a_flag(const ProcessStart&, DebugSession& session) {
  const BlockDeviceOps& ops = session.block_ops;
  DeviceHandle handle = TRY(ops.open(ops.context, g_one.loop, OpenMode::shared));
  TRY(ops.set_read_only(ops.context, handle, true));
  g_one.marks = list_read_only_marks(g_one.release).value_or(std::vector<ReadOnlyMark>{});
  g_one.default_marks = list_read_only_marks().value_or(std::vector<ReadOnlyMark>{});
  return ops.set_read_only(ops.context, handle, false);
}
// Calls the release first, as the media run would, then marks a flag within the same session.
Result<ExitAction> release_and_mark(const ProcessStart& start, DebugSession& session, RunScreens,
                                    const LeftoverRelease& leftovers) {
  (void)leftovers.release(session, leftovers.runtime_dir, true);
  TRY(mark_a_flag(start, session));
  return ExitAction::none;
}
// Here release_leftovers is set, so --media reaches it through the LeftoverRelease and --debug
// through release_for_debug before the run.
constexpr ModeEntries kOneDirectory = {scripted_demo, release_and_mark, mark_a_flag, record_release_dir};

TEST_F(EntryPoint, TheLockTheReleaseAndTheMarksShareOneDirectory) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for loop devices";
  const std::string image = root_ + "/disk.img";
  // A 1 MiB image is enough to attach a loop device whose flag can be switched.
  ASSERT_TRUE(make_disk_image(image, 1 << 20, ""));
  auto loop = TestLoopDevice::attach(image);
  if (!loop) GTEST_SKIP() << "no loop devices here";
  for (const char* mode : {"--media", "--debug"}) {
    SCOPED_TRACE(mode);
    g_one = {.loop = loop->path()};
    // --debug leaves the mount namespace first; a child keeps that from the test.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::vector<std::string> args = {"zox-installer", mode};
      std::vector<char*> argv;
      for (auto& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      char* envp[] = {nullptr};
      int status = installer_run(2, argv.data(), envp, EntryOptions{runtime_, &kOneDirectory});
      // One directory means the release looked in runtime_, exactly one mark appeared there and
      // none in the default directory.
      const bool one = g_one.release == runtime_ && g_one.marks.size() == 1 && g_one.default_marks.empty();
      // Exit 2 separates a failed installer run from a run whose directories disagreed (3).
      _exit(status != 0 ? 2 : one ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_TRUE(std::filesystem::exists(runtime_ + "/media-task.lock"));
    // The lock file persists across runs, but no mark outlives its flag.
    EXPECT_EQ(list_read_only_marks(runtime_), std::vector<ReadOnlyMark>{}) << "the mark goes with the flag";
  }
}

TEST_F(EntryPoint, LeftoverPrivateDirectoryIsAccepted) {
  // A private directory left by an earlier run is reused rather than refused.
  ASSERT_EQ(mkdir(runtime_.c_str(), 0700), 0);
  EXPECT_EQ(run({"zox-installer", "--media"}), 0);
  EXPECT_EQ(g_seen.media, 1);
}

TEST(ExitAction, NamesAndCodes) {
  EXPECT_EQ(exit_action_name(ExitAction::enter_live_system), "enter_live_system");
  EXPECT_EQ(exit_action_name(ExitAction::service_stopped), "service_stopped");
  EXPECT_EQ(installer_mode_name(InstallerMode::debug), "debug");
  EXPECT_EQ(parse_installer_mode("--demo"), InstallerMode::demo);
  // Mode parsing is case-sensitive.
  EXPECT_FALSE(parse_installer_mode("--Demo").has_value());
}

}  // namespace
}  // namespace zox

#include <sys/wait.h>

#include <fstream>
#include <iterator>

#include "base/thread.h"

namespace zox {
namespace {

// Set by the parent before fork; the child sees the same value through its copy.
std::string g_host_namespace;

std::string read_link(const std::string& path) {
  char target[256];
  // readlink does not terminate the text, hence the explicit length; failure yields an empty
  // string.
  ssize_t n = readlink(path.c_str(), target, sizeof target);
  return n < 0 ? std::string() : std::string(target, static_cast<size_t>(n));
}

// Stands in for the diagnostics dialogue: checks from inside the mode run
// that every thread, the main one and one started now, left the host's mount
// namespace and that no mount propagates.
Result<void> namespace_probe(const ProcessStart&, DebugSession&) {
  // thread-self reads the namespace of the calling thread, so the main thread and the new thread
  // are checked separately.
  std::string main_ns = read_link("/proc/thread-self/ns/mnt");
  std::string thread_ns;
  auto thread = Thread::start([&] { thread_ns = read_link("/proc/thread-self/ns/mnt"); });
  if (!thread) return fail(thread.error());
  thread->join();
  std::ifstream mountinfo("/proc/self/mountinfo");
  std::string text((std::istreambuf_iterator<char>(mountinfo)), std::istreambuf_iterator<char>());
  // Empty means the link could not be read; equal to the host's means the process never left it.
  if (main_ns.empty() || main_ns == g_host_namespace) return fail(Error::SharedMountNamespace);
  if (thread_ns != main_ns) return fail(Error::SharedMountNamespace);
  // Any " shared:" tag in mountinfo means a mount still propagates; an empty text means mountinfo
  // could not be read.
  if (text.empty() || text.find(" shared:") != std::string::npos) return fail(Error::PrivatePropagationFailed);
  return {};
}

// Only --debug runs here, so these two just fill the table.
Result<ExitAction> unused_screens(const ProcessStart&, BackendInterface, DebugSession&) { return ExitAction::none; }
Result<ExitAction> unused_media(const ProcessStart&, DebugSession&, RunScreens, const LeftoverRelease&) {
  return ExitAction::none;
}
// No release_leftovers, so the probe is the first thing run under the session.
constexpr ModeEntries kNamespaceProbe = {unused_screens, unused_media, namespace_probe};

TEST(EntryPointDebug, LeavesTheHostMountNamespaceBeforeAnyThread) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for unshare";
  g_host_namespace = read_link("/proc/self/ns/mnt");
  char tmpl[] = "/tmp/zox-debug-ns-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string runtime = std::string(tmpl) + "/zox";
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char arg0[] = "zox-installer", arg1[] = "--debug";
    char* argv[] = {arg0, arg1, nullptr};
    char* envp[] = {nullptr};
    // The child's exit status is the installer's, which is 0 only if the probe passed.
    _exit(installer_run(2, argv, envp, EntryOptions{runtime, &kNamespaceProbe}));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The host namespace of the test itself is untouched.
  EXPECT_EQ(read_link("/proc/self/ns/mnt"), g_host_namespace);
  // Removes the child's runtime directory with the temporary root.
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace zox
