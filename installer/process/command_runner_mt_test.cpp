/*
 * Exercises subprocess_run end to end against real programs under /usr/bin and /bin, checking both
 * the returned CommandResult or error and the log lines that LogCapture collects during the run. A
 * static initializer prepares the process first: it sets up the runtime's signal state and makes
 * the process a child subreaper, so orphans left by a command can be waited for here. spec_for
 * gives each test a request with generous limits, which the test then narrows. Several tests
 * change process-wide state (environment variables, the working directory, signal dispositions and
 * the mask), and only some of them restore it.
 */
#include "installer/process/command_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/clock.h"
#include "base/random.h"
#include "base/runtime.h"
#include "tests/fakes/log_capture.h"

namespace zox {
namespace {

// The test process stands where the installer stands: SIGPIPE ignored, the
// termination signals blocked. PID 1 of a test machine may not reap
// orphans, so the process takes them itself, as systemd would on the target.
const bool process_ready = [] {
  // Every test relies on the runtime's signal setup, so the process aborts rather than running
  // tests without it.
  if (!runtime_init().has_value()) std::abort();
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  return true;
}();

// Nanoseconds in one millisecond, because CommandSpec takes its timeout in nanoseconds.
constexpr int64_t ms = 1'000'000;

// The defaults are a 5 s timeout, 1 MiB for each output stream and 2 MiB for standard input, so
// that only the limit a case sets on purpose can be reached.
CommandSpec spec_for(std::vector<std::string> argv, int64_t timeout_ns = 5000 * ms) {
  CommandSpec spec;
  spec.argv = std::move(argv);
  spec.timeout_ns = timeout_ns;
  spec.stdout_max = 1 << 20;
  spec.stderr_max = 1 << 20;
  spec.stdin_max = 2 << 20;
  spec.operation = OperationId::test_fixture;
  return spec;
}

std::string temp_path(std::string_view stem) {
  auto name = random_name_string();
  // If no random name can be made, "x" is used, so two such paths may then collide.
  return "/tmp/zox-" + std::string(stem) + "-" + (name ? *name : std::string("x"));
}

// kill with signal 0 on a negative pid probes the whole group: it succeeds or fails with EPERM
// while any member remains, and only ESRCH means the group is gone.
bool group_exists(pid_t pgid) { return ::kill(-pgid, 0) == 0 || errno != ESRCH; }

TEST(CommandRunner, EnvironmentModes) {
  ::setenv("ZOX_RUNNER_MARKER", "inherited", 1);
  ::setenv("NOTIFY_SOCKET", "/run/elsewhere", 1);
  std::string notify_path = temp_path("env-notify");
  struct Case {
    const char* name;
    bool minimal;
    bool private_run;
    bool notify;
    std::vector<std::string> must_hold;
    std::vector<std::string> must_lack;
    bool exact_minimal;
  };
  // Columns: case name, minimal_environment, private_run, notify, substrings that must appear,
  // substrings that must not, and whether the output must equal the minimal environment exactly. A
  // private run on its own already gives the minimal environment.
  const Case cases[] = {
      {"inherited", false, false, false, {"ZOX_RUNNER_MARKER=inherited\n", "NOTIFY_SOCKET=/run/elsewhere\n"}, {}, false},
      {"minimal", true, false, false, {}, {"ZOX_RUNNER_MARKER"}, true},
      {"private", false, true, false, {}, {"ZOX_RUNNER_MARKER"}, true},
      {"notify", false, false, true,
       {"ZOX_RUNNER_MARKER=inherited\n", "NOTIFY_SOCKET=" + notify_path + "\n"}, {"/run/elsewhere"}, false},
  };
  for (const Case& c : cases) {
    CommandSpec spec = spec_for({"/usr/bin/env"});
    spec.minimal_environment = c.minimal;
    spec.private_run = c.private_run;
    spec.notify = c.notify;
    spec.notify_path = notify_path;
    auto result = subprocess_run(spec);
    ASSERT_TRUE(result.has_value()) << c.name << " " << error_name(result.error());
    std::string out(result->stdout.view());
    if (c.exact_minimal) {
      EXPECT_EQ(out, "PATH=/usr/bin\nLC_ALL=C\nSYSTEMD_COLORS=0\nSYSTEMD_PAGER=cat\n") << c.name;
    }
    for (const std::string& text : c.must_hold) EXPECT_NE(out.find(text), std::string::npos) << c.name << text;
    for (const std::string& text : c.must_lack) EXPECT_EQ(out.find(text), std::string::npos) << c.name << text;
    // Checked for every case, so a socket created for the notify case must be unlinked before
    // subprocess_run returns.
    EXPECT_EQ(::access(notify_path.c_str(), F_OK), -1) << "the socket path is removed";
    // None of these runs gets standard input, so private_run alone decides whether the buffers are
    // sensitive.
    EXPECT_EQ(result->sensitive(), c.private_run);
  }
  ::unsetenv("NOTIFY_SOCKET");
}

TEST(CommandRunner, ChildStartsWithDefaultSignalsAndPrivateRunInRoot) {
  // Zero SigBlk and SigIgn masks show that the child does not inherit the test process's blocked
  // termination signals or its ignored SIGPIPE.
  auto result = subprocess_run(spec_for({"/usr/bin/grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"}));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->stdout.view(), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");

  CommandSpec spec = spec_for({"/usr/bin/pwd"});
  spec.private_run = true;
  // The caller's directory is moved away from "/" first, so the output "/" can only come from the
  // runner setting the working directory for a private run.
  ASSERT_EQ(::chdir("/tmp"), 0);
  result = subprocess_run(spec);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->stdout.view(), "/\n");
}

// The C library's own two signals (32 and 33), which its wrappers neither
// block nor reset, set here through the raw calls in the kernel's layout:
// ignored and blocked in the caller, the child still starts with both at
// their defaults and unblocked (an ignored signal stays ignored across
// exec), and the caller's mask comes back with both still blocked.
TEST(CommandRunner, LibrarysOwnSignalsAreResetInTheChildAndKeptInTheCaller) {
  struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    uint64_t mask;
  };
  const int library_signals[] = {32, 33};
  // Signal n sits at bit n-1, so signals 32 and 33 occupy bits 31 and 32.
  const uint64_t library_mask = (uint64_t{1} << 31) | (uint64_t{1} << 32);
  KernelSigaction saved[2]{};
  KernelSigaction ignore{SIG_IGN, 0, nullptr, 0};
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(::syscall(SYS_rt_sigaction, library_signals[i], &ignore, &saved[i], sizeof(uint64_t)), 0);
  uint64_t saved_mask = 0;
  ASSERT_EQ(::syscall(SYS_rt_sigprocmask, SIG_BLOCK, &library_mask, &saved_mask, sizeof(uint64_t)), 0);

  auto result = subprocess_run(spec_for({"/usr/bin/grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"}));
  uint64_t mask_after = 0;
  // The runner's own mask changes must have been undone by this point. Reading the mask back while
  // restoring it captures what subprocess_run left behind.
  ASSERT_EQ(::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &saved_mask, &mask_after, sizeof(uint64_t)), 0);
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(::syscall(SYS_rt_sigaction, library_signals[i], &saved[i], nullptr, sizeof(uint64_t)), 0);

  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->stdout.view(), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
  // The runner must return the caller's mask exactly, including both library signals, which stay
  // blocked.
  EXPECT_EQ(mask_after, saved_mask | library_mask);
}

TEST(CommandRunner, OutputLimits) {
  struct Case {
    uint64_t bytes;
    uint64_t limit;
    bool stop_at_max;
    std::optional<Error> error;
    uint64_t kept;
  };
  // Columns: bytes written, stdout_max, stop_at_stdout_max, expected error, bytes kept. The cases
  // cover exactly at the limit, one byte over it, far over it with and without the stop option, a
  // zero limit with and without output, and a limit of UINT64_MAX.
  const Case cases[] = {
      {4096, 4096, false, std::nullopt, 4096},
      {4097, 4096, false, Error::StreamTooLong, 0},
      {300000, 4096, false, Error::StreamTooLong, 0},
      {300000, 4096, true, std::nullopt, 4096},
      {0, 0, false, std::nullopt, 0},
      {1, 0, false, Error::StreamTooLong, 0},
      {70000, UINT64_MAX, false, std::nullopt, 70000},
  };
  for (const Case& c : cases) {
    LogCapture log;
    CommandSpec spec = spec_for({"/usr/bin/head", "-c", std::to_string(c.bytes), "/dev/zero"});
    spec.stdout_max = c.limit;
    spec.stop_at_stdout_max = c.stop_at_max;
    auto result = subprocess_run(spec);
    std::string lines = log.text();
    if (c.error) {
      ASSERT_FALSE(result.has_value()) << c.bytes;
      EXPECT_EQ(result.error(), *c.error);
      EXPECT_NE(lines.find("class=overflow cause=StreamTooLong"), std::string::npos) << lines;
      continue;
    }
    ASSERT_TRUE(result.has_value()) << c.bytes << " " << error_name(result.error());
    EXPECT_EQ(result->stdout.size(), c.kept);
    // The returned buffer is shrunk to its contents, so a 4096-byte limit leaves a capacity of
    // 4096 and not the larger amount that was read.
    EXPECT_EQ(result->stdout.capacity(), c.kept) << "owned buffer of exactly the collected length";
    EXPECT_EQ(result->stopped_at_stdout_max, c.stop_at_max);
    if (c.stop_at_max) {
      // A command stopped at the limit is ended by the runner, so the result carries status
      // unknown with a raw status of 0 instead of head's own exit.
      EXPECT_EQ(result->status, SubprocessStatus::unknown);
      EXPECT_EQ(result->code, 0u);
      EXPECT_NE(lines.find("status=unknown raw_status=0"), std::string::npos) << lines;
    } else {
      EXPECT_EQ(result->status, SubprocessStatus::exited);
    }
  }
}

TEST(CommandRunner, DeadlineEndsTheGroup) {
  LogCapture log;
  uint64_t start = monotonic_ms();
  // The 1 ms deadline is reached long before sleep ends, so the run must end through termination
  // within the 1 s bound.
  auto result = subprocess_run(spec_for({"/usr/bin/sleep", "5"}, 1 * ms));
  uint64_t took = monotonic_ms() - start;
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), Error::Timeout);
  EXPECT_LT(took, 1000u);
  std::string lines = log.text();
  EXPECT_NE(lines.find("subprocess=failed operation=test_fixture class=timeout cause=Timeout"), std::string::npos)
      << lines;
  // sleep keeps SIGTERM's default action, so it dies by signal 15. The log still records that
  // SIGKILL was sent as well.
  EXPECT_NE(lines.find("term_status=signal exit_code=null signal=15"), std::string::npos) << lines;
  EXPECT_NE(lines.find("term_sent=true kill_sent=true leader_reaped=true group_accounted=true"),
            std::string::npos)
      << lines;
}

TEST(CommandRunner, CancelFromAnotherThread) {
  std::atomic<uint8_t> cancel{0};
  CommandSpec spec = spec_for({"/usr/bin/sleep", "5"});
  spec.cancel = &cancel;
  std::thread canceller([&] {
    // The 60 ms delay lets the command start first, so the cancel flag is seen while sleep is
    // running.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    cancel.store(1);
  });
  uint64_t start = monotonic_ms();
  auto result = subprocess_run(spec);
  canceller.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), Error::Canceled);
  EXPECT_LT(monotonic_ms() - start, 1000u);

  // A flag already set stops the command before it starts.
  LogCapture log;
  // The flag is still 1 from the first run, so this call is refused before anything is started.
  result = subprocess_run(spec);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), Error::Canceled);
  EXPECT_NE(log.text().find("class=canceled cause=Canceled duration_ms="), std::string::npos);
}

// A shell that ignores SIGTERM and leaves a grandchild behind: both are in
// the command's group, both are gone when the runner returns.
TEST(CommandRunner, StubbornGroupIsKilledAndReaped) {
  std::string pid_file = temp_path("pgid");
  CommandSpec spec = spec_for(
      {"/bin/sh", "-c", "trap '' TERM; echo $$ > " + pid_file + "; /usr/bin/sleep 30 & /usr/bin/sleep 30"},
      300 * ms);
  spec.reap_group = true;
  LogCapture log;
  uint64_t start = monotonic_ms();
  auto result = subprocess_run(spec);
  uint64_t took = monotonic_ms() - start;
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), Error::Timeout);
  // The 300 ms deadline plus the runner's SIGTERM grace of at least 250 ms gives the lower bound.
  // A SIGKILL sent without that grace would return sooner.
  EXPECT_GE(took, 300u + 250u) << "SIGKILL comes only after the SIGTERM grace";
  EXPECT_LT(took, 3000u);
  std::ifstream in(pid_file);
  pid_t pgid = 0;
  in >> pgid;
  ::unlink(pid_file.c_str());
  ASSERT_GT(pgid, 0);
  // Because of reap_group, the orphaned background sleep must also be gone by the time the runner
  // returns.
  EXPECT_FALSE(group_exists(pgid));
  std::string lines = log.text();
  EXPECT_NE(lines.find("term_status=signal exit_code=null signal=9"), std::string::npos) << lines;
  EXPECT_NE(lines.find("term_sent=true kill_sent=true leader_reaped=true group_accounted=true"),
            std::string::npos)
      << lines;
}

TEST(CommandRunner, UnreadStdinIsBrokenPipeAndTheRunnerCarriesOn) {
  // At 1 MiB, the input is larger than a pipe's buffer, so the writer is still blocked when true
  // exits. The next write fails with EPIPE, and SIGPIPE is ignored in this process.
  std::string input(1 << 20, 'x');
  CommandSpec spec = spec_for({"/usr/bin/true"});
  spec.stdin = input;
  LogCapture log;
  auto result = subprocess_run(spec);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), Error::BrokenPipe);
  EXPECT_NE(log.text().find("class=stdin_write cause=BrokenPipe"), std::string::npos);

  // The next run must behave normally, which shows that the failed write left nothing behind in
  // the runner.
  auto again = subprocess_run(spec_for({"/usr/bin/true"}));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->status, SubprocessStatus::exited);
}

// cat writes back while its input is still being fed: a runner that wrote
// standard input on its own thread before reading would deadlock here.
TEST(CommandRunner, LargeStdinRoundTripsWithoutDeadlock) {
  std::string input;
  // Decimal lines are added until the input reaches 1 MiB, so any lost, reordered or duplicated
  // chunk changes the comparison.
  for (int i = 0; input.size() < (1 << 20); ++i) input += std::to_string(i) + "\n";
  CommandSpec spec = spec_for({"/usr/bin/cat"});
  spec.stdin = input;
  // Raised above the 1 MiB default so that the echoed input, which is slightly over 1 MiB, fits.
  spec.stdout_max = 2 << 20;
  auto result = subprocess_run(spec);
  ASSERT_TRUE(result.has_value()) << error_name(result.error());
  EXPECT_EQ(result->stdout.view(), input);
  // A result is sensitive whenever the command was given standard input, even though no
  // private_run is set.
  EXPECT_TRUE(result->sensitive());
}

TEST(CommandRunner, EndsOtherThanCleanAreResults) {
  struct Case {
    std::vector<std::string> argv;
    bool with_stdin;
    SubprocessStatus status;
    uint32_t code;
    std::vector<std::string> expected_lines;
  };
  // The first case logs stderr with the device name redacted and an empty stdout as "none". The
  // second case has its stdout tail replaced because the command took standard input. The third
  // case kills itself with signal 9, which is reported as a result rather than an error.
  const Case cases[] = {
      {{"/bin/sh", "-c", "echo open /dev/sda1 failed >&2; exit 1"}, false, SubprocessStatus::exited, 1,
       {"<3>zox-installer ERROR subprocess=finished operation=test_fixture status=exited exit_code=1 duration_ms=",
        "<3>zox-installer ERROR subprocess=output operation=test_fixture stream=stdout part=1 parts=1 truncated=false stdout_tail=none\n",
        "<3>zox-installer ERROR subprocess=output operation=test_fixture stream=stderr part=1 parts=1 truncated=false stderr_tail=open [REDACTED_IDENTIFIER] failed\n"}},
      {{"/bin/sh", "-c", "cat >/dev/null; echo your password is hunter2; exit 1"}, true, SubprocessStatus::exited, 1,
       {"stdout_tail=[REDACTED subprocess accepted sensitive stdin]\n", "sensitive_stdin=true"}},
      {{"/bin/sh", "-c", "kill -9 $$"}, false, SubprocessStatus::signal, 9,
       {"status=signal signal=9 duration_ms="}},
  };
  for (const Case& c : cases) {
    LogCapture log;
    CommandSpec spec = spec_for(c.argv);
    std::string input = "secret-passphrase";
    if (c.with_stdin) spec.stdin = input;
    auto result = subprocess_run(spec);
    ASSERT_TRUE(result.has_value()) << error_name(result.error());
    EXPECT_EQ(result->status, c.status);
    EXPECT_EQ(result->code, c.code);
    std::string lines = log.text();
    for (const std::string& expected : c.expected_lines)
      EXPECT_NE(lines.find(expected), std::string::npos) << expected << "\nin\n" << lines;
    // Checked for every case: the printed secret must never reach the log, even as part of a tail.
    EXPECT_EQ(lines.find("hunter2"), std::string::npos);
  }
}

TEST(CommandRunner, LongTailIsLoggedInParts) {
  LogCapture log;
  // printf pads 0 to 1300 digits, all written to stdout before the non-zero exit that triggers
  // tail logging.
  auto result = subprocess_run(spec_for({"/bin/sh", "-c", "printf %01300d 0; exit 1"}));
  ASSERT_TRUE(result.has_value());
  std::vector<size_t> parts;
  for (const std::string& line : log.lines()) {
    size_t at = line.find(" stdout_tail=");
    if (at == std::string::npos) continue;
    // The 13 characters are " stdout_tail=" and the 1 is the trailing newline, leaving the length
    // of the logged part.
    parts.push_back(line.size() - at - 13 - 1);
    EXPECT_NE(line.find(" parts=3 truncated=false"), std::string::npos);
  }
  // The 1300 bytes are split into parts of at most 512 bytes, with the remainder of 276 bytes
  // logged first: 276 + 512 + 512 = 1300.
  EXPECT_EQ(parts, (std::vector<size_t>{276, 512, 512}));
}

TEST(CommandRunner, PrivateRunLogsNoOutputTails) {
  LogCapture log;
  CommandSpec spec = spec_for({"/bin/sh", "-c", "echo private words; exit 3"});
  spec.private_run = true;
  auto result = subprocess_run(spec);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->code, 3u);
  // The output is still returned to the caller in full. Only the logging of tails is suppressed.
  EXPECT_EQ(result->stdout.view(), "private words\n");
  std::string lines = log.text();
  EXPECT_NE(lines.find("status=exited exit_code=3"), std::string::npos);
  EXPECT_EQ(lines.find("subprocess=output"), std::string::npos) << lines;
}

TEST(CommandRunner, RejectedRequests) {
  // Set before any run, so the request that carries this flag is refused without being started.
  std::atomic<uint8_t> canceled{1};
  struct Case {
    CommandSpec spec;
    Error error;
    std::string_view expected;
    // A second part of the line, after a duration that depends on the load.
    std::string_view expected_after = {};
  };
  std::vector<Case> cases;
  // The cases cover: no argv, an empty program path, a relative program name, an argument
  // containing a NUL byte, 4 input bytes against a limit of 3, a zero timeout, a preset cancel
  // flag, and a program that does not exist.
  cases.push_back({spec_for({}), Error::EmptyArgv, "class=invalid_request cause=EmptyArgv"});
  cases.push_back({spec_for({""}), Error::EmptyArgv, "class=invalid_request cause=EmptyArgv"});
  cases.push_back({spec_for({"true"}), Error::UnsafeCommand, "class=invalid_request cause=UnsafeCommand"});
  cases.push_back({spec_for({"/usr/bin/echo", std::string("a\0b", 3)}), Error::UnsafeCommand,
                   "class=invalid_request cause=UnsafeCommand"});
  CommandSpec too_long = spec_for({"/usr/bin/cat"});
  too_long.stdin_max = 3;
  too_long.stdin = "four";
  cases.push_back({too_long, Error::InputTooLong, "class=invalid_request cause=InputTooLong"});
  cases.push_back({spec_for({"/usr/bin/true"}, 0), Error::InvalidTimeout,
                   "class=invalid_request cause=InvalidTimeout duration_ms=", " timeout_ms=0 "});
  CommandSpec canceled_spec = spec_for({"/usr/bin/true"});
  canceled_spec.cancel = &canceled;
  cases.push_back({canceled_spec, Error::Canceled, "class=canceled cause=Canceled"});
  cases.push_back({spec_for({"/nonexistent/program"}), Error::FileNotFound, "class=spawn cause=FileNotFound"});
  for (const Case& c : cases) {
    LogCapture log;
    auto result = subprocess_run(c.spec);
    ASSERT_FALSE(result.has_value()) << c.expected;
    EXPECT_EQ(result.error(), c.error);
    std::string lines = log.text();
    size_t at = lines.find(c.expected);
    EXPECT_NE(at, std::string::npos) << lines;
    // For the timeout case, " timeout_ms=0 " must appear on the same log line as the cause, after
    // the variable duration field.
    if (!c.expected_after.empty() && at != std::string::npos) {
      size_t end = lines.find('\n', at);
      EXPECT_NE(lines.substr(at, end - at).find(c.expected_after), std::string::npos) << lines;
    }
    // Each rejected request still logs an end line, and that line shows nothing was started,
    // signalled or reaped.
    EXPECT_NE(lines.find("term_status=unavailable exit_code=null signal=null stdout_truncated=false "
                         "stderr_truncated=false term_sent=false kill_sent=false leader_reaped=false "
                         "group_accounted=false\n"),
              std::string::npos)
        << lines;
    EXPECT_EQ(lines.find("subprocess=output"), std::string::npos);
  }
}

TEST(CommandRunner, QuietOperationsLogOnlyFailures) {
  LogCapture log;
  CommandSpec spec = spec_for({"/usr/bin/true"});
  spec.operation = OperationId::inventory_timezone_clock;
  // Under inventory_timezone_clock, a success logs nothing and the exit 1 of false logs only its
  // failure lines.
  ASSERT_TRUE(subprocess_run(spec).has_value());
  spec.argv = {"/usr/bin/false"};
  ASSERT_TRUE(subprocess_run(spec).has_value());
  spec.operation = OperationId::inventory_keymaps;
  spec.argv = {"/usr/bin/true"};
  ASSERT_TRUE(subprocess_run(spec).has_value());
  std::vector<std::string> lines = log.lines();
  // The five lines are one failure end line at index 0, then two further lines from that failure,
  // then keymaps' start line and end line. This shows inventory_keymaps is not one of the quiet
  // operations.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_TRUE(lines[0].starts_with(
      "<3>zox-installer ERROR subprocess=finished operation=inventory_timezone_clock status=exited exit_code=1 "));
  EXPECT_EQ(lines[3], "<6>zox-installer INFO subprocess=start operation=inventory_keymaps timeout_ms=5000 "
                      "sensitive_stdin=false\n");
  EXPECT_TRUE(lines[4].starts_with(
      "<6>zox-installer INFO subprocess=finished operation=inventory_keymaps status=exited exit_code=0 duration_ms="));
  EXPECT_TRUE(lines[4].ends_with(" timeout_ms=5000 stdout_truncated=false stderr_truncated=false\n"));
}

struct ProgressLog {
  std::vector<std::pair<NotifyPhaseGroup, int>> seen;
  // A plain function pointer with a context, matching ProgressCallback, that appends every
  // progress report in order.
  static void record(void* context, NotifyProgress progress) {
    static_cast<ProgressLog*>(context)->seen.emplace_back(progress.phase, progress.percent);
  }
};

TEST(CommandRunner, RepartProgressThroughTheNotifySocket) {
  ProgressLog progress;
  // Each systemd-notify loads systemd's shared library, which takes more than
  // half a second on a loaded machine: four of them under a sanitizer can pass
  // the usual five seconds, and the test is about the datagrams, not speed.
  // The last datagram is sent right before the child exits: the runner must
  // still read it once the outputs close.
  CommandSpec spec = spec_for({"/usr/bin/sh", "-c",
                               "/usr/bin/systemd-notify --no-block X_SYSTEMD_PHASE=copying-partition "
                               "X_SYSTEMD_PHASE_PROGRESS=42 && "
                               "/usr/bin/systemd-notify --no-block X_SYSTEMD_PHASE_PROGRESS=50 && "
                               "/usr/bin/systemd-notify --no-block X_SYSTEMD_PHASE=writing-table "
                               "X_SYSTEMD_PHASE_PROGRESS=101 && "
                               "/usr/bin/systemd-notify --no-block X_SYSTEMD_PHASE=writing-table"},
                              60'000 * ms);
  spec.notify = true;
  spec.notify_path = temp_path("notify");
  spec.progress_callback = {&progress, &ProgressLog::record};
  auto result = subprocess_run(spec);
  ASSERT_TRUE(result.has_value()) << error_name(result.error());
  EXPECT_EQ(result->status, SubprocessStatus::exited);
  EXPECT_EQ(result->code, 0u) << result->stderr.view();
  // Four datagrams yield exactly two callbacks: copying-partition maps to copying at 42, and a
  // writing-table datagram maps to finishing with percent 0. The datagram with progress but no
  // phase produces none.
  EXPECT_EQ(progress.seen, (std::vector<std::pair<NotifyPhaseGroup, int>>{
                               {NotifyPhaseGroup::copying, 42}, {NotifyPhaseGroup::finishing, 0}}));
  // The socket path must be removed after the run.
  EXPECT_EQ(::access(spec.notify_path.c_str(), F_OK), -1);
}

TEST(CommandRunner, UnusableNotifyPathRunsWithoutProgress) {
  LogCapture log;
  CommandSpec spec = spec_for({"/usr/bin/env"});
  spec.notify = true;
  // "/tmp/" plus 103 characters makes 108 bytes, which leaves no room for the terminating NUL in a
  // Unix socket address's 108-byte path.
  spec.notify_path = "/tmp/" + std::string(103, 'n');
  ASSERT_EQ(spec.notify_path.size(), 108u);
  auto result = subprocess_run(spec);
  ASSERT_TRUE(result.has_value());
  // The command still runs, but no NOTIFY_SOCKET is handed to it when the socket could not be
  // made.
  EXPECT_EQ(result->stdout.view().find("NOTIFY_SOCKET="), std::string::npos);
  EXPECT_NE(log.text().find("<4>zox-installer WARN progress=unavailable cause=InvalidNotifyPath\n"),
            std::string::npos);
}

TEST(CommandRunner, ManyThreadsRunCommandsAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // Each run echoes a number unique across 4 threads and 10 iterations, so output crossing
        // between concurrent runs would fail the comparison.
        auto result = subprocess_run(spec_for({"/bin/sh", "-c", "echo " + std::to_string(t * 100 + i)}));
        if (result && result->stdout.view() == std::to_string(t * 100 + i) + "\n") ++good;
      }
    });
  for (auto& thread : threads) thread.join();
  // All 40 runs must succeed with their own output.
  EXPECT_EQ(good.load(), 40);
}

}  // namespace
}  // namespace zox
