// The installation's cancel flag set by another thread while a command runs:
// before the target is being released the command ends with Canceled and
// the recovery releases everything with commands that cannot be cancelled;
// once the release has begun, the flag changes nothing and the run completes.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "installer/install/installation_bench_test.h"
#include "tests/fakes/log_capture.h"

namespace zox {
namespace {

using namespace pipeline_test;
using fakes::RecordedCommand;

ScriptedReply until_canceled() {
  ScriptedReply reply;
  reply.runs_until_canceled = true;
  return reply;
}

// How an encrypted target with both file systems mounted is released.
const Argvs kReleaseOfEverything = {{"/usr/bin/sync", "--file-system", kEsp},
                                    {"/usr/bin/sync", "--file-system", kRoot},
                                    {"/usr/bin/umount", kEsp},
                                    {"/usr/bin/umount", kRoot},
                                    {"/usr/bin/cryptsetup", "close", kMapper},
                                    {"/usr/bin/rmdir", kRoot}};

// An encrypted raw-copy installation whose cancel flag another thread sets
// while `command` runs, as the screens' thread does through the worker.
class InstallationCancel : public ::testing::Test {
 protected:
  InstallationCancel() : bench_(/* encrypt= */ true) {
    bench_.plan.has_wifi_profile = 0;
    bench_.script_boot_done();
    bench_.context.cancel = &cancel_;
  }

  // The run's answer. With `release`, the test ends the command after the
  // flag is set, as a command that cannot see the flag ends on its own.
  Result<void> cancel_during(const Argv& command, bool release) {
    bench_.script.on(command, until_canceled());
    Result<void> result;
    std::thread worker([&] { result = bench_.install(); });
    EXPECT_TRUE(bench_.script.wait_for_call(command));
    cancel_.fetch_or(1);
    if (release) bench_.script.release();
    worker.join();
    return result;
  }

  // The commands from `command` on (or after it), each checked to carry no
  // flag that could cancel it.
  Argvs uncancellable_from(const Argv& command, bool inclusive) {
    std::vector<RecordedCommand> calls = bench_.script.calls();
    auto found = std::find_if(calls.begin(), calls.end(), [&](const RecordedCommand& c) { return c.argv == command; });
    EXPECT_NE(found, calls.end());
    if (found == calls.end()) return {};
    if (!inclusive) {
      EXPECT_TRUE(found->has_cancel);
      ++found;
    }
    Argvs after;
    for (; found != calls.end(); ++found) {
      EXPECT_FALSE(found->has_cancel) << found->argv.front();
      after.push_back(found->argv);
    }
    return after;
  }

  Install bench_;
  std::atomic<uint8_t> cancel_{0};
  LogCapture log_;
};

TEST_F(InstallationCancel, ACommandInProgressEndsTheRunAndTheRecoveryReleasesEverything) {
  const Argv firstboot = {"/usr/bin/systemd-firstboot", "--root=" + kRoot, "--force", "--setup-machine-id",
                          "--hostname=zox-box", "--timezone=Europe/Berlin", "--keymap=de-latin1"};
  EXPECT_EQ(cancel_during(firstboot, /* release= */ false), fail(Error::Canceled));
  // Everything after the cancelled command is the recovery, which nothing
  // cancels: the ESP and the root unmounted, the mapping closed, the
  // directory removed.
  EXPECT_EQ(uncancellable_from(firstboot, /* inclusive= */ false), kReleaseOfEverything);
  EXPECT_FALSE(bench_.context.cancel_blocked);
  EXPECT_FALSE(bench_.context.retry.present);
  std::vector<std::string> lines = log_.lines();
  EXPECT_EQ(count_containing(lines, "INFO stage=completed id=target_sync_cleanup recovery=true"), 1u);
  EXPECT_EQ(count_containing(lines, "target_cleanup=operation_failed"), 0u);
}

TEST_F(InstallationCancel, ACancelWhileTheTargetIsReleasedDoesNotStopTheRun) {
  const Argv& sync_esp = kReleaseOfEverything.front();
  EXPECT_EQ(cancel_during(sync_esp, /* release= */ true), Result<void>{});
  EXPECT_EQ(uncancellable_from(sync_esp, /* inclusive= */ true), kReleaseOfEverything);
  EXPECT_FALSE(bench_.context.cancel_blocked);
  EXPECT_FALSE(bench_.context.retry.present);
  std::vector<std::string> lines = log_.lines();
  EXPECT_EQ(count_containing(lines, "INFO target_cleanup=result completed"), 1u);
  EXPECT_EQ(count_containing(lines, "recovery=true"), 0u);
}

}  // namespace
}  // namespace zox
