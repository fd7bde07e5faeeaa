#include "installer/process/command_groups.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <optional>

#include "installer/process/command_runner.h"
#include "tests/fakes/holding_process.h"
#include "tests/fakes/log_capture.h"
#include "tests/fakes/loop_device.h"
#include "tests/fakes/test_files.h"

namespace zox {
namespace {

class CommandGroups : public ::testing::Test {
 protected:
  void SetUp() override { enable_command_group_records(runtime_.path()); }
  void TearDown() override { enable_command_group_records(""); }
  TestDir runtime_;
};

CommandSpec shell(std::string script, std::vector<std::string> args = {}) {
  CommandSpec spec;
  spec.argv = {"/bin/sh", "-c", std::move(script)};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.timeout_ns = 10'000'000'000;
  spec.stdout_max = 4096;
  spec.stderr_max = 4096;
  return spec;
}

TEST_F(CommandGroups, TheRunnerRecordsTheGroupWhileTheCommandRuns) {
  // The record is written once the program has started: the shell waits
  // for it.
  auto result = subprocess_run(shell(
      "echo $$; while [ ! -s \"$0\"/command-$$ ]; do sleep 0.01; done; cat \"$0\"/command-$$", {runtime_.path()}));
  ASSERT_TRUE(result);
  std::string out(result->stdout.view());
  size_t line = out.find('\n');
  ASSERT_NE(line, std::string::npos) << out;
  pid_t leader = std::stoi(out.substr(0, line));
  // The record holds the leader's start time, as the kernel gives it, and
  // the session the command keeps: the installer's.
  std::string record = out.substr(line + 1);
  size_t blank = record.find(' ');
  ASSERT_NE(blank, std::string::npos) << record;
  EXPECT_GT(std::stoull(record.substr(0, blank)), 0u);
  EXPECT_EQ(record.substr(blank + 1), std::to_string(::getsid(0)) + "\n");
  EXPECT_EQ(sorted_listing(runtime_.path()), std::vector<std::string>{}) << "gone with the command " << leader;
}

TEST_F(CommandGroups, NothingIsRecordedUntilAskedFor) {
  enable_command_group_records("");
  auto result = subprocess_run(shell("ls \"$0\"", {runtime_.path()}));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->stdout.view(), "");
}

// The command exited and closed its outputs, but a child it started stays
// in its group: the record stays too, and it is what lets a start end the
// child after the installer was killed.
TEST_F(CommandGroups, TheRecordStaysWhileAChildStaysInTheGroup) {
  auto result = subprocess_run(shell("sleep 30 </dev/null >/dev/null 2>&1 & echo $$"));
  ASSERT_TRUE(result);
  pid_t leader = std::stoi(std::string(result->stdout.view()));
  EXPECT_EQ(sorted_listing(runtime_.path()), std::vector<std::string>{"command-" + std::to_string(leader)})
      << "the record went while the group still has a member";
  auto found = end_recorded_commands(5000, runtime_.path());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->ended, (std::vector<EndedCommand>{{leader, RecordedGroupFate::ended}}));
  EXPECT_EQ(living_members(leader, *list_processes()), std::vector<ProcessStat>{}) << "the child went with its group";
  EXPECT_EQ(sorted_listing(runtime_.path()), std::vector<std::string>{});
}

// An installer in a container whose session leader is outside its pid
// namespace sees its session as 0: a start there ends a killed run's
// commands all the same.
TEST_F(CommandGroups, AStartInsideAPidNamespaceEndsTheCommandsToo) {
  if (::geteuid() != 0) GTEST_SKIP() << "a pid namespace needs root";
  enum Outcome { kLeftAlone = 1, kSessionNotZero, kNoNamespace = 77 };
  pid_t outer = ::fork();
  if (outer == 0) {
    if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) ::_exit(kNoNamespace);
    pid_t inner = ::fork();
    if (inner == 0) {
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        ::_exit(kNoNamespace);
      if (::getsid(0) != 0) ::_exit(kSessionNotZero);
      auto result = subprocess_run(shell("sleep 30 </dev/null >/dev/null 2>&1 & echo $$"));
      if (!result) ::_exit(kLeftAlone);
      pid_t leader = std::stoi(std::string(result->stdout.view()));
      auto found = end_recorded_commands(5000, runtime_.path());
      bool ended = found && found->ended == std::vector<EndedCommand>{{leader, RecordedGroupFate::ended}} &&
                   sorted_listing(runtime_.path()).empty();
      ::_exit(ended ? 0 : kLeftAlone);
    }
    int status = 0;
    if (inner < 0 || ::waitpid(inner, &status, 0) != inner || !WIFEXITED(status)) ::_exit(kLeftAlone);
    ::_exit(WEXITSTATUS(status));
  }
  ASSERT_GT(outer, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(outer, &status, 0), outer);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == kNoNamespace) GTEST_SKIP() << "no pid namespace here";
  EXPECT_NE(WEXITSTATUS(status), kSessionNotZero) << "the session leader was inside the namespace";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a command left by a killed run in the container was not ended";
}

TEST_F(CommandGroups, ARecordThatCannotBeWrittenIsWarnedAbout) {
  enable_command_group_records(runtime_ / "missing/runtime");
  LogCapture log;
  ASSERT_TRUE(subprocess_run(shell("exit 0")));
  std::string lines = log.text();
  EXPECT_NE(lines.find("WARN command_group_record=unavailable pgid="), std::string::npos) << lines;
  EXPECT_NE(lines.find(" cause=FileNotFound"), std::string::npos) << lines;
}

TEST(RecordedCommand, TellsTheRecordedCommandFromANumberUsedAgain) {
  const RecordedGroup group{.pgid = 50, .start_time = 1000, .session = 40};
  struct Case {
    const char* what;
    std::vector<ProcessStat> members;
    bool recorded;
  };
  const Case cases[] = {
      {"its leader", {{50, 50, 1000, false, 40}}, true},
      {"its leader and a child", {{50, 50, 1000, false, 40}, {51, 50, 1200, false, 40}}, true},
      {"a child that outlived the leader", {{51, 50, 1200, false, 40}}, true},
      {"another process under the leader's number", {{50, 50, 1001, false, 40}}, false},
      {"a member older than the command", {{51, 50, 999, false, 40}}, false},
      {"a daemon's group under the number (setsid, fork, the leader exited)", {{51, 50, 1200, false, 50}}, false},
      {"a member of another session", {{51, 50, 1200, false, 40}, {52, 50, 1300, false, 41}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_recorded_command(group, c.members), c.recorded) << c.what;
  // In a container the installer's session leader may be outside its pid
  // namespace, and the kernel numbers that session 0.
  const RecordedGroup contained{.pgid = 50, .start_time = 1000, .session = 0};
  EXPECT_TRUE(is_recorded_command(contained, std::vector<ProcessStat>{{51, 50, 1200, false, 0}}))
      << "a command of an installer whose session leader is outside its namespace";
  EXPECT_FALSE(is_recorded_command(contained, std::vector<ProcessStat>{{51, 50, 1200, false, 51}}))
      << "a daemon in such a container";
  const std::vector<ProcessStat> child = {{51, 50, 1200, false, 40}};
  EXPECT_FALSE(is_recorded_command({.pgid = 50, .start_time = 1000}, child)) << "a record without a session";
  EXPECT_FALSE(is_recorded_command({.pgid = 50, .start_time = 1000, .session = 50}, child))
      << "a command's group is never its own session";
  const std::vector<ProcessStat> processes = {
      {50, 50, 1000, true, 40}, {51, 50, 1200, false, 40}, {52, 7, 1300, false, 40}};
  EXPECT_EQ(living_members(50, processes), child);
}

// Process numbers beyond any pid_max: a signal to them reaches nobody.
constexpr pid_t kFar = 2'147'480'000;
constexpr pid_t kSession = kFar - 7;

void write_process(const std::string& proc, const ProcessStat& process) {
  const std::string dir = proc + "/" + std::to_string(process.pid);
  ::mkdir(dir.c_str(), 0700);
  write_text(dir + "/stat", std::to_string(process.pid) + " (cmd) " + (process.zombie ? "Z" : "S") + " 1 " +
                                std::to_string(process.pgid) + " " + std::to_string(process.session) +
                                " 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 " + std::to_string(process.start_time) +
                                " 1000 10\n");
}

// What a start does with a record, by what the process table shows under
// its number.
TEST(RecordedCommands, AStartEndsOnlyWhatItCanProveIsTheCommand) {
  const std::string record = "1000 " + std::to_string(kSession) + "\n";
  struct Case {
    const char* what;
    std::string record;
    std::vector<ProcessStat> processes;
    bool listable;
    std::optional<EndedCommand> ended;
    bool record_stays;
  };
  const Case cases[] = {
      {"the command's child, still running", record, {{kFar + 1, kFar, 1200, false, kSession}}, true,
       EndedCommand{kFar, RecordedGroupFate::ended}, false},
      {"a daemon that was handed the number", record, {{kFar + 1, kFar, 5000, false, kFar}}, true,
       EndedCommand{kFar, RecordedGroupFate::not_the_command}, false},
      {"a later group of the same session led by that number", record, {{kFar, kFar, 5000, false, kSession}}, true,
       EndedCommand{kFar, RecordedGroupFate::not_the_command}, false},
      {"the child of a command whose session leader is outside the pid namespace", "1000 0\n",
       {{kFar + 1, kFar, 1200, false, 0}}, true, EndedCommand{kFar, RecordedGroupFate::ended}, false},
      {"a record of an earlier version, without the session", "1000\n", {{kFar + 1, kFar, 1200, false, kSession}},
       true, EndedCommand{kFar, RecordedGroupFate::old_record}, true},
      {"a group that is gone but for a zombie", record, {{kFar + 1, kFar, 1200, true, kSession}}, true, std::nullopt,
       false},
      {"a process table that cannot be listed", record, {}, false,
       EndedCommand{kFar, RecordedGroupFate::held, Error::FileNotFound}, true},
  };
  for (const Case& c : cases) {
    TestDir runtime;
    TestDir root;
    const std::string proc = c.listable ? root.path() : root / "missing";
    for (const ProcessStat& process : c.processes) write_process(proc, process);
    write_text(runtime / ("command-" + std::to_string(kFar)), c.record);
    auto found = end_recorded_commands(100, runtime.path(), proc);
    ASSERT_TRUE(found) << c.what;
    EXPECT_TRUE(found->recorded) << c.what;
    std::vector<EndedCommand> expected;
    if (c.ended) expected.push_back(*c.ended);
    EXPECT_EQ(found->ended, expected) << c.what;
    EXPECT_EQ(sorted_listing(runtime.path()).size(), c.record_stays ? 1u : 0u) << c.what;
  }
}

// An installer started in a pipeline ("zox-installer --media | tee log")
// whose group number was a killed run's: the record names this process's own
// group, which it never ends. Run in a child with a group of its own, so that
// a start that did end it ends only that child.
TEST(RecordedCommands, AStartNeverEndsItsOwnGroup) {
  TestDir runtime;
  TestDir proc;
  pid_t child = ::fork();
  if (child == 0) {
    ::setpgid(0, 0);
    // Its partner in the pipeline, as the table shows it.
    write_process(proc.path(), {kFar + 2, ::getpgrp(), 999'999'999, false, ::getsid(0)});
    write_text(runtime / ("command-" + std::to_string(::getpgrp())), "1 " + std::to_string(::getsid(0)) + "\n");
    auto found = end_recorded_commands(100, runtime.path(), proc.path());
    bool left_alone = found && found->ended == std::vector<EndedCommand>{{::getpgrp(), RecordedGroupFate::own_group}} &&
                      sorted_listing(runtime.path()).empty();
    ::_exit(left_alone ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status)) << "the start ended its own process group: status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(end_process_group(::getpgrp(), 100)) << "never the caller's own group";
}

// A table that cannot be read never makes a group read as gone.
TEST(RecordedCommands, AGroupIsNotGoneWhenTheTableCannotBeRead) {
  TestDir dir;
  HoldingProcess command({}, {.own_group = true});
  ASSERT_GT(command.pid(), 0);
  auto gone = end_process_group(command.pid(), 100, dir / "missing");
  ASSERT_FALSE(gone) << "reported gone without a listing";
  EXPECT_EQ(gone.error(), Error::FileNotFound);
  // Killed, and only a zombie now, which the table shows as nothing alive.
  EXPECT_TRUE(end_process_group(command.pid(), 5000));
}

TEST_F(CommandGroups, AStartEndsTheRecordedGroupsThatStillRunAndNothingElse) {
  // A command that forked, the one the record names.
  HoldingProcess command({}, {.own_group = true, .forked_child = true});
  ASSERT_GT(command.pid(), 0);
  CommandGroupRecord::write(command.pid()).keep();
  // A record whose number another group now has: a leader that started later.
  HoldingProcess other({}, {.own_group = true});
  ASSERT_GT(other.pid(), 0);
  write_text(runtime_ / ("command-" + std::to_string(other.pid())), "1 " + std::to_string(::getsid(0)) + "\n");
  write_text(runtime_ / "command-999999999", "5 9\n");  // a group that is gone
  write_text(runtime_ / "command-x", "5 9\n");          // not a record

  auto found = end_recorded_commands(5000, runtime_.path());
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->recorded);
  std::vector<EndedCommand> ended = found->ended;
  std::ranges::sort(ended, {}, &EndedCommand::pgid);
  std::vector<EndedCommand> expected = {{command.pid(), RecordedGroupFate::ended},
                                        {other.pid(), RecordedGroupFate::not_the_command}};
  std::ranges::sort(expected, {}, &EndedCommand::pgid);
  EXPECT_EQ(ended, expected);
  EXPECT_FALSE(HoldingProcess::running(command.pid()));
  EXPECT_FALSE(HoldingProcess::running(command.forked_child())) << "the forked child goes with its group";
  EXPECT_TRUE(HoldingProcess::running(other.pid()));
  EXPECT_EQ(sorted_listing(runtime_.path()), std::vector<std::string>{"command-x"});

  found = end_recorded_commands(5000, runtime_.path());
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->recorded);
}

}  // namespace
}  // namespace zox
