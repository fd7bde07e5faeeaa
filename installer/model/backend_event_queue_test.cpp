/*
 * Runs the queue rule against both holders through a typed suite. It then tests each holder's own
 * way of freeing slots, the fixed layout of event payloads, which kinds are final, and how errors
 * map to failure reasons.
 */
#include "installer/model/backend_event_queue.h"

#include <gtest/gtest.h>

namespace zox {
namespace {

// Every progress event here has the same item and completed flag, so only the percent tells them
// apart.
BackendEvent progress(uint8_t percent) {
  return BackendEvent::progress(WorkItem::copy_image, /* completed= */ false, percent);
}

template <typename Queue>
class EventQueueRule : public ::testing::Test {
 protected:
  Queue queue;
};

using Holders = ::testing::Types<BackendEventQueue, BackendEventRing>;
// Each TYPED_TEST below runs once with BackendEventQueue and once with BackendEventRing.
TYPED_TEST_SUITE(EventQueueRule, Holders);

TYPED_TEST(EventQueueRule, ProgressReplacesNewestProgress) {
  ASSERT_TRUE(this->queue.push(progress(10)).has_value());
  ASSERT_TRUE(this->queue.push(progress(20)).has_value());
  // The second push overwrote the first, so one event waits and it carries 20.
  EXPECT_EQ(this->queue.size(), 1u);
  auto event = this->queue.pop();
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->payload.progress.percent, 20);
  EXPECT_FALSE(this->queue.pop().has_value());
}

TYPED_TEST(EventQueueRule, OtherKindBetweenKeepsBoth) {
  ASSERT_TRUE(this->queue.push(progress(10)).has_value());
  ASSERT_TRUE(this->queue.push(BackendEvent::stage_step(2)).has_value());
  // The merge looks only at the newest waiting event, which is now the stage step, so 20 is
  // appended rather than merged into 10.
  ASSERT_TRUE(this->queue.push(progress(20)).has_value());
  ASSERT_EQ(this->queue.size(), 3u);
  EXPECT_EQ(this->queue.pop()->payload.progress.percent, 10);
  EXPECT_EQ(this->queue.pop()->payload.step, 2u);
  EXPECT_EQ(this->queue.pop()->payload.progress.percent, 20);
}

TYPED_TEST(EventQueueRule, ProgressAfterTakenProgressIsAppended) {
  ASSERT_TRUE(this->queue.push(progress(10)).has_value());
  // After this pop nothing waits, so there is no newest event for the next progress event to merge
  // into.
  ASSERT_TRUE(this->queue.pop().has_value());
  ASSERT_TRUE(this->queue.push(progress(20)).has_value());
  EXPECT_EQ(this->queue.pop()->payload.progress.percent, 20);
}

TYPED_TEST(EventQueueRule, SeventeenthEventIsRefused) {
  for (int i = 0; i < 16; ++i) {
    // Stage steps never merge, so each one takes a slot.
    ASSERT_TRUE(this->queue.push(BackendEvent::stage_step(i)).has_value()) << i;
  }
  auto refused = this->queue.push(BackendEvent::completed());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), Error::EventQueueFull);
  // A final event is never merged, even into a full queue.
  EXPECT_FALSE(this->queue.push(BackendEvent::failed(FailureReason::operation_failed)).has_value());
  EXPECT_EQ(this->queue.size(), 16u);
}

// The linear array does not reuse slots until it has been emptied; the ring
// does as soon as one event has been taken.
TEST(BackendEventQueue, RefillsOnlyWhenEmptied) {
  BackendEventQueue queue;
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(queue.push(BackendEvent::stage_step(i)).has_value());
  ASSERT_TRUE(queue.pop().has_value());
  // One event was taken, but the linear array still counts sixteen used slots until it is empty.
  EXPECT_EQ(queue.push(BackendEvent::completed()).error(), Error::EventQueueFull);
  // The last pop resets the indices and frees all sixteen slots.
  while (queue.pop()) {
  }
  EXPECT_TRUE(queue.push(BackendEvent::completed()).has_value());
  EXPECT_EQ(queue.pop()->kind, BackendEventKind::completed);
}

TEST(BackendEventRing, ReusesTakenSlots) {
  BackendEventRing ring;
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(ring.push(BackendEvent::stage_step(i)).has_value());
  // Forty rounds wrap the head more than twice (40 mod 16 = 8), and pops still come out in push
  // order: round 20 takes the step pushed in round 4, since 16 + 4 = 20.
  for (int round = 0; round < 40; ++round) {
    auto taken = ring.pop();
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->payload.step, static_cast<uint64_t>(round));
    ASSERT_TRUE(ring.push(BackendEvent::stage_step(16 + round)).has_value());
    // This round's push refilled the slot just freed, so the ring is full again.
    EXPECT_EQ(ring.push(BackendEvent::completed()).error(), Error::EventQueueFull);
  }
}

TEST(BackendEvent, UnusedPayloadBytesAreZero) {
  BackendEvent event = BackendEvent::progress(WorkItem::verify, /* completed= */ true, 97);
  EXPECT_EQ(event.kind, BackendEventKind::progress);
  // ProgressPayload's bytes sit at the start of the union in field order: item, then completed as
  // 1, then percent.
  EXPECT_EQ(event.payload.bytes[0], static_cast<uint8_t>(WorkItem::verify));
  EXPECT_EQ(event.payload.bytes[1], 1);
  EXPECT_EQ(event.payload.bytes[2], 97);
  for (size_t i = 3; i < event.payload.bytes.size(); ++i) EXPECT_EQ(event.payload.bytes[i], 0) << i;

  BackendEvent failed = BackendEvent::failed(FailureReason::connectivity_lost);
  // connectivity_lost has the value 1; every byte after it must be zero.
  EXPECT_EQ(failed.payload.bytes[0], 1);
  for (size_t i = 1; i < failed.payload.bytes.size(); ++i) EXPECT_EQ(failed.payload.bytes[i], 0) << i;
}

TEST(BackendEvent, FinalKindsAndFailureReasons) {
  const BackendEventKind interim[] = {BackendEventKind::connect_status, BackendEventKind::stage_step,
                                      BackendEventKind::progress};
  for (auto kind : interim) EXPECT_FALSE(backend_event_is_final(kind)) << backend_event_kind_name(kind);
  EXPECT_TRUE(backend_event_is_final(BackendEventKind::plan_ready));
  EXPECT_TRUE(backend_event_is_final(BackendEventKind::retry_status));

  const struct {
    Error error;
    FailureReason reason;
  } cases[] = {
      {Error::TargetChanged, FailureReason::validation_changed},
      {Error::FirmwareChanged, FailureReason::validation_changed},
      {Error::IdentityChanged, FailureReason::validation_changed},
      {Error::TargetDisappeared, FailureReason::validation_changed},
      {Error::RepartPlanChanged, FailureReason::validation_changed},
      {Error::ConnectivityLost, FailureReason::connectivity_lost},
      {Error::CommandFailed, FailureReason::operation_failed},
      {Error::OutOfMemory, FailureReason::operation_failed},
  };
  for (const auto& c : cases) {
    // The reasons are compared through their names, so a mismatch prints as text;
    // TargetDisappeared counts as a validation change.
    EXPECT_EQ(failure_reason_name(failure_reason_for(c.error)), failure_reason_name(c.reason))
        << error_name(c.error);
  }
}

}  // namespace
}  // namespace zox
