#pragma once
// Deadlines and durations use the monotonic clock in milliseconds.

#include <cstdint>

namespace zox {

uint64_t monotonic_ms() noexcept;
uint64_t monotonic_ns() noexcept;

// Milliseconds from now until `deadline_ms`, 0 once it has passed.
uint64_t ms_until(uint64_t deadline_ms) noexcept;

// Sleeps the whole span, resuming after a signal.
void sleep_for_ms(uint64_t ms) noexcept;

}  // namespace zox
