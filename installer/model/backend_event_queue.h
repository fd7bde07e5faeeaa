#pragma once
// The rule every holder of backend events follows, and its two holders. At
// most 16 events wait; a progress event replaces the newest waiting event when
// that one is a progress event too (the screens only need the latest percent),
// otherwise it is appended; an append without a free slot fails with
// EventQueueFull. No other kind is ever merged or dropped.
//
// The engine keeps a linear array that refills only once it has been emptied;
// the proxy keeps a ring. Neither locks: their owners do.

#include <array>
#include <cstddef>
#include <optional>

#include "base/result.h"
#include "installer/model/backend_event.h"

namespace zox {

inline constexpr size_t kBackendEventSlots = 16;

// Whether `incoming` replaces `newest`, the newest event still waiting (null
// when none waits).
bool backend_event_merges(const BackendEvent* newest, const BackendEvent& incoming) noexcept;

// Linear array: the slots used since the queue was last empty are not reused
// until every event has been taken.
class BackendEventQueue {
 public:
  [[nodiscard]] Result<void> push(const BackendEvent& event) noexcept;
  std::optional<BackendEvent> pop() noexcept;
  bool empty() const noexcept { return next_ == used_; }
  size_t size() const noexcept { return used_ - next_; }
  void clear() noexcept { next_ = used_ = 0; }

 private:
  std::array<BackendEvent, kBackendEventSlots> slots_{};
  size_t next_ = 0;  // the oldest waiting event
  size_t used_ = 0;  // slots filled since the queue was last empty
};

// Ring: full only while 16 events wait.
class BackendEventRing {
 public:
  [[nodiscard]] Result<void> push(const BackendEvent& event) noexcept;
  std::optional<BackendEvent> pop() noexcept;
  bool empty() const noexcept { return count_ == 0; }
  size_t size() const noexcept { return count_; }
  void clear() noexcept { head_ = count_ = 0; }

 private:
  std::array<BackendEvent, kBackendEventSlots> slots_{};
  size_t head_ = 0;
  size_t count_ = 0;
};

}  // namespace zox
