/*
 * Applies the merge-or-append rule for both holders. Each push finds the newest waiting event: a
 * progress event overwrites it when it is a progress event too, and any other event is appended
 * into a free slot or fails with EventQueueFull. Pop hands events out oldest first.
 */
#include "installer/model/backend_event_queue.h"

namespace zox {

bool backend_event_merges(const BackendEvent* newest, const BackendEvent& incoming) noexcept {
  return newest != nullptr && newest->kind == BackendEventKind::progress &&
         incoming.kind == BackendEventKind::progress;
}

Result<void> BackendEventQueue::push(const BackendEvent& event) noexcept {
  // The newest waiting event is the last filled slot, just below used_.
  BackendEvent* newest = empty() ? nullptr : &slots_[used_ - 1];
  if (backend_event_merges(newest, event)) {
    *newest = event;
    return {};
  }
  if (used_ == slots_.size()) return fail(Error::EventQueueFull);
  slots_[used_++] = event;
  return {};
}

std::optional<BackendEvent> BackendEventQueue::pop() noexcept {
  if (empty()) return std::nullopt;
  BackendEvent event = slots_[next_++];
  // Emptying the array resets both indices, and that is the only way its slots become free again,
  // so after 16 pushes a single pop still leaves no room.
  if (next_ == used_) clear();
  return event;
}

Result<void> BackendEventRing::push(const BackendEvent& event) noexcept {
  // The newest slot wraps like any other: head_ 14 and count_ 3 put it at (14 + 2) % 16 = 0.
  BackendEvent* newest = empty() ? nullptr : &slots_[(head_ + count_ - 1) % slots_.size()];
  if (backend_event_merges(newest, event)) {
    *newest = event;
    return {};
  }
  if (count_ == slots_.size()) return fail(Error::EventQueueFull);
  slots_[(head_ + count_) % slots_.size()] = event;
  ++count_;
  return {};
}

std::optional<BackendEvent> BackendEventRing::pop() noexcept {
  if (empty()) return std::nullopt;
  BackendEvent event = slots_[head_];
  head_ = (head_ + 1) % slots_.size();
  --count_;
  return event;
}

}  // namespace zox
