/*
 * Unit tests that drive ScriptedRunner only through the CommandRunner handle that runner()
 * returns, the same way code under test would. Each test builds its own ScriptedRunner, scripts
 * replies, calls it with specs built by spec_for and then checks both the CommandResult and what
 * was recorded. The tests cover the matching order, turn-taking among replies, the unscripted
 * fallback, the validation refusals, the output caps and progress delivery.
 */
#include "tests/fakes/scripted_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace zox::fakes {
namespace {

using Argv = std::vector<std::string>;

// The defaults pass every validation check: an absolute program path, a positive 5 s timeout,
// output caps of 1024 and 256, and no stdin or cancel flag. Each test changes only the fields it
// is about.
CommandSpec spec_for(Argv argv) {
  CommandSpec spec;
  spec.argv = std::move(argv);
  spec.timeout_ns = 5'000'000'000;
  spec.stdout_max = 1024;
  spec.stderr_max = 256;
  spec.operation = OperationId::storage_inventory;
  return spec;
}

TEST(ScriptedRunner, AnswersByArgvAndRecordsTheWholeSpec) {
  ScriptedRunner scripted;
  // Designated initializers have to follow member order, which is why status and the other fields
  // are simply left out.
  scripted.on({"/usr/bin/lsblk", "--json"}, {.stdout_text = "{}\n", .stderr_text = "warn\n", .code = 3});
  CommandRunner runner = scripted.runner();

  std::atomic<uint8_t> cancel{0};
  std::string input = "secret passphrase";
  CommandSpec spec = spec_for({"/usr/bin/lsblk", "--json"});
  // Having any stdin makes the result sensitive and records a length of 17 bytes, but not the
  // bytes themselves.
  spec.stdin = input;
  spec.stdin_max = 64;
  spec.cancel = &cancel;
  spec.notify = true;
  spec.notify_path = "/run/x/notify";
  spec.private_run = true;
  spec.reap_group = true;
  spec.minimal_environment = true;
  // The stop flag is only recorded here, because 3 bytes of output never reach the 1024-byte cap.
  spec.stop_at_stdout_max = true;

  auto result = runner(spec);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->stdout.view(), "{}\n");
  EXPECT_EQ(result->stderr.view(), "warn\n");
  EXPECT_EQ(result->status, SubprocessStatus::exited);
  EXPECT_EQ(result->code, 3U);
  EXPECT_TRUE(result->sensitive());

  auto calls = scripted.calls();
  ASSERT_EQ(calls.size(), 1U);
  const RecordedCommand& call = calls[0];
  EXPECT_EQ(call.argv, (Argv{"/usr/bin/lsblk", "--json"}));
  EXPECT_EQ(call.operation, OperationId::storage_inventory);
  EXPECT_EQ(call.timeout_ns, 5'000'000'000);
  EXPECT_EQ(call.stdin_max, 64U);
  EXPECT_EQ(call.stdout_max, 1024U);
  EXPECT_EQ(call.stderr_max, 256U);
  EXPECT_EQ(call.stdin_length, input.size());
  EXPECT_EQ(call.notify_path, "/run/x/notify");
  // has_cancel is true because spec.cancel points at a local flag, not at kNeverCanceled.
  EXPECT_TRUE(call.notify && call.private_run && call.reap_group && call.minimal_environment &&
              call.stop_at_stdout_max && call.has_cancel);
}

// With no stdin and no private flag, the output stays plain and both the length and the cancel
// record stay empty.
TEST(ScriptedRunner, WithoutInputTheOutputIsPlainAndNoLengthIsRecorded) {
  ScriptedRunner scripted;
  scripted.on({"/usr/bin/true"}, {});
  auto result = scripted.runner()(spec_for({"/usr/bin/true"}));
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->sensitive());
  EXPECT_FALSE(scripted.calls().at(0).stdin_length.has_value());
  EXPECT_FALSE(scripted.calls().at(0).has_cancel);
}

TEST(ScriptedRunner, RepliesForOneArgvComeInTurnAndTheLastRepeats) {
  ScriptedRunner scripted;
  Argv argv{"/usr/bin/udevadm", "settle"};
  scripted.on(argv, {.code = 1});
  scripted.on(argv, {.code = 0});
  std::vector<uint32_t> codes;
  // runner() is called fresh each time; every handle points at the same table, so the replies'
  // turns carry over between calls.
  for (int i = 0; i < 3; ++i) codes.push_back(scripted.runner()(spec_for(argv))->code);
  // The first call gets code 1, and the last reply then repeats, giving 1, 0, 0.
  EXPECT_EQ(codes, (std::vector<uint32_t>{1, 0, 0}));
  EXPECT_EQ(scripted.count(argv), 3U);
}

TEST(ScriptedRunner, ExactEntriesWinThenTheLongestPrefix) {
  ScriptedRunner scripted;
  scripted.on_prefix({"/usr/bin/efibootmgr"}, {.stdout_text = "short"});
  scripted.on_prefix({"/usr/bin/efibootmgr", "--bootnum"}, {.stdout_text = "long"});
  scripted.on({"/usr/bin/efibootmgr", "--bootnum", "0001"}, {.stdout_text = "exact"});
  struct Case {
    Argv argv;
    std::string expected;
  };
  // Row two shares only the program with the longer prefix (--bootorder is not --bootnum), so it
  // falls back to the short one. Row three matches both prefixes and takes the longer one. Row
  // four is the exact entry, which beats both prefixes.
  const Case cases[] = {
      {{"/usr/bin/efibootmgr"}, "short"},
      {{"/usr/bin/efibootmgr", "--bootorder", "0001"}, "short"},
      {{"/usr/bin/efibootmgr", "--bootnum", "0002", "--delete-bootnum"}, "long"},
      {{"/usr/bin/efibootmgr", "--bootnum", "0001"}, "exact"},
  };
  for (const Case& c : cases) {
    auto result = scripted.runner()(spec_for(c.argv));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->stdout.view(), c.expected) << c.argv.back();
  }
  // Every case found an entry, so nothing is listed as unscripted.
  EXPECT_TRUE(scripted.unscripted().empty());
}

TEST(ScriptedRunner, AnUnscriptedCommandExits127AndIsListedUnlessThereIsADefault) {
  ScriptedRunner scripted;
  // With no entries and no default, the fake answers exit 127, and stderr names argv.front().
  auto result = scripted.runner()(spec_for({"/usr/bin/wipefs", "-a", "/dev/sda"}));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->code, 127U);
  EXPECT_NE(result->stderr.view().find("unscripted command: /usr/bin/wipefs"), std::string::npos);
  EXPECT_EQ(scripted.unscripted(), (std::vector<Argv>{{"/usr/bin/wipefs", "-a", "/dev/sda"}}));

  // Once a default exists, unmatched commands take it, and the unscripted list keeps only the
  // earlier call.
  scripted.otherwise({.stdout_text = "default"});
  result = scripted.runner()(spec_for({"/usr/bin/wipefs"}));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->stdout.view(), "default");
  EXPECT_EQ(scripted.unscripted().size(), 1U);
}

TEST(ScriptedRunner, RefusesWhatTheRealRunnerRefusesAndStillRecordsIt) {
  // The flag starts nonzero, which the last case expects to be refused as canceled before anything
  // runs.
  std::atomic<uint8_t> canceled{1};
  // 65 bytes is one more than the stdin_max of 64 set below.
  std::string long_input(65, 'x');
  struct Case {
    const char* name;
    CommandSpec spec;
    Error expected;
  };
  std::vector<Case> cases;
  cases.push_back({"empty argv", spec_for({}), Error::EmptyArgv});
  cases.push_back({"relative program", spec_for({"lsblk"}), Error::UnsafeCommand});
  // The length argument keeps the embedded NUL; a plain literal would stop at it.
  cases.push_back({"NUL in an argument", spec_for({"/usr/bin/ls", std::string("a\0b", 3)}),
                   Error::UnsafeCommand});
  {
    CommandSpec spec = spec_for({"/usr/bin/true"});
    spec.stdin = long_input;
    spec.stdin_max = 64;
    cases.push_back({"input too long", spec, Error::InputTooLong});
  }
  {
    CommandSpec spec = spec_for({"/usr/bin/true"});
    // Zero is below the minimum of 1 ns, so the spec is refused with InvalidTimeout.
    spec.timeout_ns = 0;
    cases.push_back({"no time", spec, Error::InvalidTimeout});
  }
  {
    CommandSpec spec = spec_for({"/usr/bin/true"});
    spec.cancel = &canceled;
    cases.push_back({"canceled before the start", spec, Error::Canceled});
  }
  ScriptedRunner scripted;
  // The default reply means no case can fail for being unscripted, so each error comes from
  // validation alone.
  scripted.otherwise({});
  for (const Case& c : cases) {
    auto result = scripted.runner()(c.spec);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.expected) << c.name;
  }
  // Each refused spec is still recorded, one call per case.
  EXPECT_EQ(scripted.calls().size(), cases.size());
}

TEST(ScriptedRunner, OutputCapsAreThoseOfTheRealRunner) {
  ScriptedRunner scripted;
  scripted.otherwise({.stdout_text = std::string(40, 'o'), .stderr_text = "e", .code = 0});

  CommandSpec spec = spec_for({"/usr/bin/cat"});
  spec.stdout_max = 10;
  // 40 bytes against a cap of 10, with no stop flag, refuses the whole call.
  auto refused = scripted.runner()(spec);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Error::StreamTooLong);

  spec.stop_at_stdout_max = true;
  // With the stop flag, the same output is cut to 10 bytes and the exit status becomes unknown.
  auto stopped = scripted.runner()(spec);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->stdout.view(), std::string(10, 'o'));
  EXPECT_TRUE(stopped->stopped_at_stdout_max);
  EXPECT_EQ(stopped->status, SubprocessStatus::unknown);

  // The spec is rebuilt so stdout is back at 1024 and only the 1-byte stderr goes over its cap of
  // 0.
  spec = spec_for({"/usr/bin/cat"});
  spec.stderr_max = 0;
  auto stderr_over = scripted.runner()(spec);
  ASSERT_FALSE(stderr_over);
  EXPECT_EQ(stderr_over.error(), Error::StreamTooLong);
}

TEST(ScriptedRunner, ProgressReachesTheCallbackOnlyForNotifyCommandsAndRunnerErrorsReturn) {
  ScriptedRunner scripted;
  Argv argv{"/usr/bin/systemd-repart", "--dry-run=no"};
  // The reply carries both progress and an error, to show that progress is delivered before the
  // error is returned.
  scripted.on(argv, {.error = Error::Timeout,
                     .progress = {{NotifyPhaseGroup::preparing, 0},
                                  {NotifyPhaseGroup::copying, 40}}});
  std::vector<NotifyProgress> seen;
  // The callback's context is the vector that collects each step in the order it arrives.
  ProgressCallback callback{&seen, [](void* context, NotifyProgress progress) {
                              static_cast<std::vector<NotifyProgress>*>(context)->push_back(progress);
                            }};
  CommandSpec spec = spec_for(argv);
  spec.progress_callback = callback;
  // A callback alone is not enough; without notify no step is delivered.
  EXPECT_FALSE(scripted.runner()(spec));
  EXPECT_TRUE(seen.empty());

  spec.notify = true;
  // With notify set, both steps arrive and the scripted Timeout is still returned.
  auto result = scripted.runner()(spec);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), Error::Timeout);
  ASSERT_EQ(seen.size(), 2U);
  EXPECT_EQ(seen[1].phase, NotifyPhaseGroup::copying);
  EXPECT_EQ(seen[1].percent, 40);
}

}  // namespace
}  // namespace zox::fakes
