#pragma once
// The installer's process-wide log queue. Log sites format their line straight
// into one of 128 preallocated slots under a short lock; one writer thread
// empties the ring and hands each line to the sink (standard error), so a slow
// or blocked standard error never holds up the screens, the worker or a
// command. When the ring is full, informational lines are dropped and counted
// and error lines push out the oldest non-error line.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/result.h"
#include "base/thread.h"
#include "installer/log/diagnostic_log.h"

namespace zox {

inline constexpr size_t diagnostic_slot_count = 128;
inline constexpr size_t diagnostic_line_max = 768;
inline constexpr std::string_view diagnostic_truncated_text = "[diagnostic truncated]";

std::string_view diagnostic_prefix(DiagnosticLevel level) noexcept;
// Bytes of message a line of this level can hold (745, or 744 for errors).
size_t diagnostic_message_capacity(DiagnosticLevel level) noexcept;

struct DiagnosticSlot {
  uint16_t length = 0;
  char text[diagnostic_line_max];
  DiagnosticLevel level = DiagnosticLevel::info;
};

// Where finished lines go. The writer thread is its only caller.
struct DiagnosticSink {
  void* context = nullptr;
  void (*write)(void* context, const char* bytes, size_t length) noexcept = nullptr;
};

// Writes the line to file descriptor 2, repeating interrupted writes; any other
// failure gives up the rest of the line without a report.
void diagnostic_stderr_sink(void* context, const char* bytes, size_t length) noexcept;

class DiagnosticQueue {
 public:
  explicit DiagnosticQueue(DiagnosticSink sink) noexcept : sink_(sink) {}
  ~DiagnosticQueue() { shutdown(); }
  DiagnosticQueue(const DiagnosticQueue&) = delete;
  DiagnosticQueue& operator=(const DiagnosticQueue&) = delete;

  // Enqueues one line made of the concatenated pieces. Never allocates and
  // never waits for the writer.
  void log(DiagnosticLevel level, std::initializer_list<std::string_view> pieces) noexcept;

  // Starts the writer thread (16 MiB stack, 4 KiB guard). Lines logged before
  // it starts wait in the ring.
  [[nodiscard]] Result<void> start_writer();

  // Refuses further lines, lets the writer write every queued line and joins
  // it. Safe to call more than once.
  void shutdown() noexcept;

  // Lines lost since the writer last reported a loss.
  uint64_t pending_drops() const noexcept { return dropped_.load(std::memory_order_relaxed); }
  size_t queued() noexcept;

 private:
  void writer_loop() noexcept;

  DiagnosticSink sink_;
  std::mutex lock_;
  std::condition_variable not_empty_;
  uint64_t head_ = 0;
  uint64_t count_ = 0;
  bool closing_ = false;
  // The writer sleeps on not_empty_ (both guarded by lock_).
  bool writer_waiting_ = false;
  std::atomic<uint64_t> dropped_{0};
  Thread writer_;
  bool writer_started_ = false;
  DiagnosticSlot slots_[diagnostic_slot_count];
};

// Makes a queue and starts its writer. Errors: OutOfMemory, SystemResources
// (the system refused a thread), Unexpected. The queue is not yet the
// process-wide one: diagnostic_queue_publish makes it so.
[[nodiscard]] Result<std::unique_ptr<DiagnosticQueue>> diagnostic_queue_start(
    DiagnosticSink sink = {nullptr, diagnostic_stderr_sink});

// Makes `queue` the target of every diagnostic_log call. The queue must stay
// alive until diagnostic_queue_shutdown takes it back.
void diagnostic_queue_publish(DiagnosticQueue& queue) noexcept;

// Ends logging: withdraws the queue from the process-wide pointer when it is
// the published one, waits until no log site is still inside it, lets the
// writer drain the ring and frees the queue. Because the withdrawal and the
// wait happen here, a task that is still running and logging can never reach
// freed memory, whatever order the caller tears things down in.
void diagnostic_queue_shutdown(std::unique_ptr<DiagnosticQueue> queue) noexcept;

}  // namespace zox
