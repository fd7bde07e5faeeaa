/*
 * Runs tasks, cancellable waits, the environment map and thread start-up on real threads. The task
 * tests check that a result comes back through await, that a cancel or a deadline ends a wait that
 * no notify would end, and that destroying or overwriting a task cancels and joins it first. The
 * last test checks the signal mask a started thread sees.
 */
#include "base/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <thread>

#include "base/clock.h"

namespace zox {
namespace {

TEST(Task, AwaitReturnsValue) {
  auto task = Task<int>::spawn([](CancelToken) { return 42; });
  ASSERT_TRUE(task.has_value());
  EXPECT_EQ(task->await(), 42);
}

TEST(Task, CancelEndsCondionWait) {
  std::mutex mutex;
  CancellableCondition cond;
  auto task = Task<CancellableCondition::WaitResult>::spawn([&](CancelToken token) {
    std::unique_lock lock(mutex);
    // Deadline 0 means none and nobody notifies, so only the polled cancel flag can end this wait.
    return cond.wait(lock, [] { return false; }, token.flag(), 0);
  });
  ASSERT_TRUE(task.has_value());
  // The 20 ms pause lets the task reach its wait; done() still false then shows that only the
  // cancel will end it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(task->done());
  task->cancel();
  EXPECT_EQ(task->await(), CancellableCondition::WaitResult::canceled);
}

TEST(Task, DeadlineEndsWait) {
  std::mutex mutex;
  CancellableCondition cond;
  std::unique_lock lock(mutex);
  uint64_t start = monotonic_ms();
  auto result = cond.wait(lock, [] { return false; }, nullptr, start + 30);
  EXPECT_EQ(result, CancellableCondition::WaitResult::timed_out);
  // The result alone does not show how long the wait lasted; the clock check shows it did not
  // return early.
  EXPECT_GE(monotonic_ms(), start + 30);
}

TEST(Task, DestructorCancelsAndJoins) {
  std::atomic<bool> saw_cancel{false};
  {
    // The body loops until canceled, so leaving the scope runs ~Task, which must cancel before
    // joining or the join would never return.
    auto task = Task<int>::spawn([&](CancelToken token) {
      while (!token.canceled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      saw_cancel = true;
      return 0;
    });
    ASSERT_TRUE(task.has_value());
  }
  EXPECT_TRUE(saw_cancel.load());
}

TEST(Task, MoveAssignmentCancelsAndJoinsTheRunningTask) {
  std::mutex mutex;
  CancellableCondition cond;
  std::atomic<bool> first_ended{false};
  auto first = Task<int>::spawn([&](CancelToken token) {
    std::unique_lock lock(mutex);
    // No deadline: only the cancel ends this wait.
    auto result = cond.wait(lock, [] { return false; }, token.flag(), 0);
    first_ended = true;
    return result == CancellableCondition::WaitResult::canceled ? 1 : 0;
  });
  ASSERT_TRUE(first.has_value());
  auto second = Task<int>::spawn([](CancelToken) { return 7; });
  ASSERT_TRUE(second.has_value());
  *first = std::move(*second);
  EXPECT_TRUE(first_ended.load());
  // The token now held is the second task's, which nobody canceled.
  EXPECT_FALSE(first->token().canceled());
  EXPECT_EQ(first->await(), 7);
}

TEST(EnvMap, ParsesAndRefusesMalformed) {
  // A is given twice; get returns the first value, "1".
  const char* good[] = {"A=1", "B=", "A=2", nullptr};
  auto env = EnvMap::parse(good);
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(env->get("A"), "1");
  EXPECT_EQ(env->get("B"), "");
  EXPECT_FALSE(env->get("C").has_value());
  const char* bad[] = {"NOEQUALS", nullptr};
  EXPECT_EQ(EnvMap::parse(bad).error(), Error::InvalidArgument);
  const char* empty_name[] = {"=x", nullptr};
  EXPECT_EQ(EnvMap::parse(empty_name).error(), Error::InvalidArgument);
}

}  // namespace
}  // namespace zox

namespace zox {
namespace {

TEST(Thread, StartsWithTerminationSignalsBlocked) {
  sigset_t seen;
  sigemptyset(&seen);
  // The body only reads its own mask and changes nothing.
  auto thread = Thread::start([&] { pthread_sigmask(SIG_BLOCK, nullptr, &seen); });
  ASSERT_TRUE(thread.has_value());
  thread->join();
  EXPECT_EQ(sigismember(&seen, SIGHUP), 1);
  EXPECT_EQ(sigismember(&seen, SIGINT), 1);
  EXPECT_EQ(sigismember(&seen, SIGTERM), 1);
  // The starting thread's own mask is unchanged.
  sigset_t mine;
  pthread_sigmask(SIG_BLOCK, nullptr, &mine);
  EXPECT_EQ(sigismember(&mine, SIGTERM), 0);
}

}  // namespace
}  // namespace zox
