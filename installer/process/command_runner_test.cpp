/*
 * Checks that a CancellableRunner hands the task's cancel flag to the wrapped runner only when the
 * command brings no flag of its own, and that it leaves the caller's CommandSpec unchanged. A
 * FlagRecorder sits below the runner, records the flag it was given, and fails with NotSupported
 * without starting any program.
 */
#include "installer/process/command_runner.h"

#include <gtest/gtest.h>

#include <atomic>

namespace zox {
namespace {

// The flag each command reached the runner below with.
struct FlagRecorder {
  const std::atomic<uint8_t>* seen = nullptr;
  static Result<CommandResult> run(void* context, const CommandSpec& spec) {
    static_cast<FlagRecorder*>(context)->seen = spec.cancel;
    return fail(Error::NotSupported);
  }
};

TEST(CancellableRunner, GivesTheTaskFlagOnlyToCommandsWithoutOne) {
  std::atomic<uint8_t> task{0};
  std::atomic<uint8_t> own{0};
  struct Case {
    const char* name;
    const std::atomic<uint8_t>* task_flag;
    const std::atomic<uint8_t>* command_flag;
    const std::atomic<uint8_t>* expected;
  };
  const Case cases[] = {
      {"no flag of its own", &task, nullptr, &task},
      {"its own flag", &task, &own, &own},
      {"a clean-up", &task, &kNeverCanceled, &kNeverCanceled},
      {"a task that cannot be cancelled", nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    FlagRecorder below;
    CancellableRunner commands{{&below, FlagRecorder::run}, c.task_flag};
    CommandSpec spec;
    spec.argv = {"/usr/bin/true"};
    spec.cancel = c.command_flag;
    // Getting NotSupported back shows that the call really reached FlagRecorder::run.
    EXPECT_EQ(commands.as_runner()(spec).error(), Error::NotSupported) << c.name;
    EXPECT_EQ(below.seen, c.expected) << c.name;
    EXPECT_EQ(spec.cancel, c.command_flag) << c.name << ": the caller's request stays as it was";
  }
}

}  // namespace
}  // namespace zox
