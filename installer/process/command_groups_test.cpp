#include "installer/process/command_groups.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "installer/process/command_runner.h"
#include "tests/fakes/holding_process.h"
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

TEST_F(CommandGroups, TheRunnerRecordsTheGroupWhileTheCommandRuns) {
  CommandSpec spec;
  // The record is written once the program has started: the shell waits
  // for it.
  spec.argv = {"/bin/sh", "-c", "echo $$; while [ ! -s \"$0\"/command-$$ ]; do sleep 0.01; done; cat \"$0\"/command-$$",
               runtime_.path()};
  spec.timeout_ns = 10'000'000'000;
  spec.stdout_max = 4096;
  spec.stderr_max = 4096;
  auto result = subprocess_run(spec);
  ASSERT_TRUE(result);
  std::string out(result->stdout.view());
  size_t line = out.find('\n');
  ASSERT_NE(line, std::string::npos) << out;
  pid_t leader = std::stoi(out.substr(0, line));
  // The record holds the leader's start time, as the kernel gives it.
  std::string start_time = out.substr(line + 1);
  EXPECT_FALSE(start_time.empty());
  EXPECT_EQ(start_time.back(), '\n');
  EXPECT_EQ(sorted_listing(runtime_.path()), std::vector<std::string>{}) << "gone with the command " << leader;
}

TEST_F(CommandGroups, NothingIsRecordedUntilAskedFor) {
  enable_command_group_records("");
  CommandSpec spec;
  spec.argv = {"/bin/sh", "-c", "ls \"$0\"", runtime_.path()};
  spec.timeout_ns = 10'000'000'000;
  spec.stdout_max = 4096;
  spec.stderr_max = 4096;
  auto result = subprocess_run(spec);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->stdout.view(), "");
}

TEST(RecordedCommand, TellsTheRecordedCommandFromANumberUsedAgain) {
  const RecordedGroup group{.pgid = 50, .start_time = 1000};
  struct Case {
    const char* what;
    std::vector<ProcessStat> members;
    bool recorded;
  };
  const Case cases[] = {
      {"its leader", {{50, 50, 1000, false}}, true},
      {"its leader and a child", {{50, 50, 1000, false}, {51, 50, 1200, false}}, true},
      {"a child that outlived the leader", {{51, 50, 1200, false}}, true},
      {"another process under the leader's number", {{50, 50, 1001, false}}, false},
      {"a member older than the command", {{51, 50, 999, false}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_recorded_command(group, c.members), c.recorded) << c.what;
  const std::vector<ProcessStat> processes = {{50, 50, 1000, true}, {51, 50, 1200, false}, {52, 7, 1300, false}};
  EXPECT_EQ(living_members(50, processes), (std::vector<ProcessStat>{{51, 50, 1200, false}}));
}

TEST_F(CommandGroups, AStartEndsTheRecordedGroupsThatStillRunAndNothingElse) {
  // A command that forked, the one the record names.
  HoldingProcess command({}, {.own_group = true, .forked_child = true});
  ASSERT_GT(command.pid(), 0);
  CommandGroupRecord::write(command.pid()).keep();
  // A record whose number another group now has: a leader that started later.
  HoldingProcess other({}, {.own_group = true});
  ASSERT_GT(other.pid(), 0);
  write_text(runtime_ / ("command-" + std::to_string(other.pid())), "1\n");
  write_text(runtime_ / "command-999999999", "5\n");  // a group that is gone
  write_text(runtime_ / "command-x", "5\n");          // not a record

  auto found = end_recorded_commands(5000, runtime_.path());
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->recorded);
  EXPECT_EQ(found->ended, (std::vector<EndedCommand>{{command.pid(), true}}));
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
