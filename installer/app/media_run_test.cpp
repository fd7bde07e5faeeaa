#include "installer/app/media_run.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

#include "installer/app/entry_point.h"
#include "installer/engine/app_context.h"
#include "installer/install/installation.h"

namespace zox {
namespace {

// Screens that look at the backend they were given and end at once.
struct Screens {
  ExitAction action = ExitAction::none;
  Error error = Error::None;
  int runs = 0;
  BackendDescription description;
  size_t disks = 99;
  int wake_fd = -1;
  Error begin_error = Error::None;
} g_screens;

Result<ExitAction> stub_screens(const ProcessStart&, BackendInterface backend, DebugSession&) {
  ++g_screens.runs;
  g_screens.description = backend.ops->describe(backend.context);
  g_screens.disks = backend.ops->snapshot(backend.context).disks.size();
  g_screens.wake_fd = backend.ops->wake_fd(backend.context);
  g_screens.begin_error = backend.ops->begin_installation(backend.context, InstallRequest{}).error();
  if (g_screens.error != Error::None) return fail(g_screens.error);
  return g_screens.action;
}

Result<void> no_debug(const ProcessStart&, DebugSession&) { return {}; }

constexpr ModeEntries kEntries = {stub_screens, run_media_mode, no_debug};

// The release of an earlier run's leftovers, as each mode asked for it, in
// which runtime directory and whether the screens (and with them discovery)
// had started yet.
struct Release {
  bool release_mounts = false;
  std::string runtime_dir;
  int screens_before = 0;
  bool operator==(const Release&) const = default;
};
struct Releases {
  std::vector<Release> calls;
} g_releases;
bool record_release(DebugSession&, std::string_view runtime_dir, bool release_mounts) {
  g_releases.calls.push_back({release_mounts, std::string(runtime_dir), g_screens.runs});
  return false;
}
constexpr ModeEntries kReleasingEntries = {stub_screens, run_media_mode, no_debug, record_release};

class MediaRun : public ::testing::Test {
 protected:
  void SetUp() override {
    g_screens = Screens{};
    char tmpl[] = "/tmp/zox-media-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  int run_installer(std::string* err, const ModeEntries& entries = kEntries) {
    char arg0[] = "zox-installer", arg1[] = "--media";
    char* argv[] = {arg0, arg1, nullptr};
    char env0[] = "TERM=xterm";
    char* envp[] = {env0, nullptr};
    ::testing::internal::CaptureStderr();
    int status = installer_run(2, argv, envp, EntryOptions{root_ + "/zox", &entries});
    *err = ::testing::internal::GetCapturedStderr();
    return status;
  }

  Result<ExitAction> run_session(std::string_view command_line) {
    std::string path = root_ + "/cmdline";
    std::ofstream(path) << command_line;
    DebugSession session(SessionKind::real);
    return run_media_session(ProcessStart{}, session, stub_screens, MediaSettings{path});
  }

  std::string root_;
};

// The screens end with an action the real screens of a first run never
// choose; the status and the log lines follow it.
TEST_F(MediaRun, ActionsBecomeStatusesWithStartAndExitLines) {
  const std::pair<ExitAction, int> table[] = {{ExitAction::restart, 11}, {ExitAction::exit, 12}};
  for (auto [action, status] : table) {
    g_screens.action = action;
    std::string err;
    EXPECT_EQ(run_installer(&err), status);
    std::string exit_line = "<6>zox-installer INFO lifecycle=exit action=" + std::string(exit_action_name(action)) +
                            " exit_code=" + std::to_string(status) + "\n";
    EXPECT_EQ(err, "<6>zox-installer INFO lifecycle=start mode=media soundtrack_enabled=true\n" + exit_line);
  }
  // The screens got the proxy, not ready yet: its description, an empty
  // snapshot, its wake descriptor, and Busy for any request.
  EXPECT_EQ(g_screens.description.flags, kBackendFlagsAll);
  EXPECT_TRUE(g_screens.description.name.empty());
  EXPECT_EQ(g_screens.disks, 0u);
  EXPECT_GE(g_screens.wake_fd, 0);
  EXPECT_EQ(g_screens.begin_error, Error::Busy);
}

TEST_F(MediaRun, ScreensErrorIsFatal) {
  g_screens.error = Error::TerminalDisconnected;
  std::string err;
  EXPECT_EQ(run_installer(&err), 1);
  EXPECT_EQ(err,
            "<6>zox-installer INFO lifecycle=start mode=media soundtrack_enabled=true\n"
            "<3>zox-installer ERROR lifecycle=fatal cause=TerminalDisconnected\n"
            "error: TerminalDisconnected\n");
}

// What an earlier run left is released, mounts included, before the
// screens (and with them discovery) start, in the runtime directory whose
// lock the run holds. (--debug, which releases all but the mounts, is run in
// debug_testbed.sh.)
TEST_F(MediaRun, LeftoversAreReleasedBeforeTheScreens) {
  g_releases = {};
  std::string err;
  EXPECT_EQ(run_installer(&err, kReleasingEntries), 0);
  EXPECT_EQ(g_releases.calls, (std::vector<Release>{{true, root_ + "/zox", 0}}));
  EXPECT_EQ(g_screens.runs, 1);
}

TEST_F(MediaRun, CommandLineLimits) {
  g_screens.action = ExitAction::enter_live_system;
  EXPECT_EQ(run_session("quiet console=$x").error(), Error::InvalidConsoleOptions);
  EXPECT_EQ(run_session("console=\"tty0").error(), Error::InvalidConsoleOptions);
  EXPECT_EQ(run_session(std::string(kCommandLineMax + 1, 'a')).error(), Error::StreamTooLong);
  EXPECT_EQ(g_screens.runs, 0);
  EXPECT_EQ(run_session(std::string(kCommandLineMax, 'a')).value(), ExitAction::enter_live_system);
  EXPECT_EQ(run_session("console=ttyS0,115200 -- console=$x\n").value(), ExitAction::enter_live_system);
  EXPECT_EQ(g_screens.runs, 2);
  DebugSession session(SessionKind::real);
  EXPECT_EQ(run_media_session(ProcessStart{}, session, stub_screens, MediaSettings{root_ + "/missing"}).error(),
            Error::FileNotFound);
}

// The engine reaches the pipeline only through the context's table, so the
// media run must hand discovery the real one, over the pipeline's own
// context and its runner.
TEST(MediaContext, CarriesThePipelinesTable) {
  AppContext app;
  fill_media_app_context(app, "console=ttyS0");
  InstallerBackend real = installer_backend(app.installer_context);
  EXPECT_EQ(app.installer.context, &app.installer_context);
  EXPECT_EQ(app.installer.install, real.install);
  EXPECT_EQ(app.installer.retry_boot_setup, real.retry_boot_setup);
  EXPECT_EQ(app.installer.retry_status, real.retry_status);
  EXPECT_EQ(app.installer.clear_retry_state, real.clear_retry_state);
  EXPECT_EQ(app.installer_context.console_options, "console=ttyS0");
  EXPECT_EQ(app.installer_context.runner.run, app.runner.run);
  // No installation failed yet: the table offers no retry.
  RetryStatus status = app.installer.retry_status(app.installer.context);
  EXPECT_FALSE(status.retry_possible);
  EXPECT_FALSE(status.boot_files_ready);
  EXPECT_FALSE(status.passphrase_required);
}

}  // namespace
}  // namespace zox
