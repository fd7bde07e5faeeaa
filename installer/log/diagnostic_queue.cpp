#include "installer/log/diagnostic_queue.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <sched.h>
#include <unistd.h>

namespace zox {
namespace {

constexpr std::string_view info_prefix = "<6>zox-installer INFO ";
constexpr std::string_view warn_prefix = "<4>zox-installer WARN ";
constexpr std::string_view error_prefix = "<3>zox-installer ERROR ";
constexpr std::string_view dropped_prefix = "<4>zox-installer WARN diagnostic_queue_dropped=";

constexpr ThreadOptions writer_thread_options{.stack_size = 16u << 20, .guard_size = 4096};

void copy_slot(DiagnosticSlot& to, const DiagnosticSlot& from) noexcept {
  to.level = from.level;
  to.length = from.length;
  std::memcpy(to.text, from.text, from.length);
}

// The process-wide queue and the count of log sites inside it. Log sites
// register in an epoch before they look at the pointer; the shutdown clears
// the pointer, then twice moves on to the other epoch and waits for the one
// it left to drain. Any site that saw the queue registered before the
// pointer was cleared and is waited for; any site that registers later reads
// the cleared pointer. New sites go to the epoch not being waited for, so a
// storm of logging cannot hold the shutdown up.
std::atomic<DiagnosticQueue*> published_queue{nullptr};
std::atomic<unsigned> current_epoch{0};
std::atomic<uint64_t> sites_inside[2];
std::mutex shutdown_lock;

}  // namespace

std::string_view diagnostic_prefix(DiagnosticLevel level) noexcept {
  switch (level) {
    case DiagnosticLevel::info: return info_prefix;
    case DiagnosticLevel::warn: return warn_prefix;
    case DiagnosticLevel::error: return error_prefix;
  }
  return info_prefix;
}

size_t diagnostic_message_capacity(DiagnosticLevel level) noexcept {
  return diagnostic_line_max - 1 - diagnostic_prefix(level).size();
}

void diagnostic_stderr_sink(void*, const char* bytes, size_t length) noexcept {
  while (length > 0) {
    ssize_t n = ::write(STDERR_FILENO, bytes, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes += n;
    length -= static_cast<size_t>(n);
  }
}

void DiagnosticQueue::log(DiagnosticLevel level, std::initializer_list<std::string_view> pieces) noexcept {
  size_t message_length = 0;
  for (std::string_view piece : pieces) message_length += piece.size();

  std::unique_lock guard(lock_);
  if (closing_) return;
  size_t index;
  if (count_ < diagnostic_slot_count) {
    index = (head_ + count_) & (diagnostic_slot_count - 1);
  } else {
    if (level != DiagnosticLevel::error) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    size_t victim = 0;
    while (victim < diagnostic_slot_count &&
           slots_[(head_ + victim) & (diagnostic_slot_count - 1)].level == DiagnosticLevel::error)
      ++victim;
    dropped_.fetch_add(1, std::memory_order_relaxed);
    if (victim == diagnostic_slot_count) return;
    for (size_t k = victim; k + 1 < diagnostic_slot_count; ++k)
      copy_slot(slots_[(head_ + k) & (diagnostic_slot_count - 1)],
                slots_[(head_ + k + 1) & (diagnostic_slot_count - 1)]);
    count_ = diagnostic_slot_count - 1;
    index = (head_ + count_) & (diagnostic_slot_count - 1);
  }

  DiagnosticSlot& slot = slots_[index];
  slot.level = level;
  std::string_view prefix = diagnostic_prefix(level);
  char* out = slot.text;
  std::memcpy(out, prefix.data(), prefix.size());
  out += prefix.size();
  if (message_length > diagnostic_message_capacity(level)) {
    std::memcpy(out, diagnostic_truncated_text.data(), diagnostic_truncated_text.size());
    out += diagnostic_truncated_text.size();
  } else {
    for (std::string_view piece : pieces) {
      if (piece.empty()) continue;
      std::memcpy(out, piece.data(), piece.size());
      out += piece.size();
    }
  }
  *out++ = '\n';
  slot.length = static_cast<uint16_t>(out - slot.text);
  ++count_;
  // Only a writer asleep on the condition needs the wake-up, and the first
  // line to find it asleep gives it; one that is awake takes every queued
  // line before it looks at the condition again. The wake-up comes after the
  // unlock, so the writer does not wake only to wait for this lock.
  const bool wake = writer_waiting_;
  writer_waiting_ = false;
  guard.unlock();
  if (wake) not_empty_.notify_one();
}

Result<void> DiagnosticQueue::start_writer() {
  if (writer_started_) return {};
  writer_ = TRY(Thread::start([this] { writer_loop(); }, writer_thread_options));
  writer_started_ = true;
  return {};
}

void DiagnosticQueue::writer_loop() noexcept {
  DiagnosticSlot line;
  for (;;) {
    {
      std::unique_lock guard(lock_);
      while (count_ == 0) {
        if (closing_) return;
        writer_waiting_ = true;
        not_empty_.wait(guard);
        writer_waiting_ = false;
      }
      copy_slot(line, slots_[head_]);
      head_ = (head_ + 1) & (diagnostic_slot_count - 1);
      --count_;
    }
    sink_.write(sink_.context, line.text, line.length);

    uint64_t lost = dropped_.exchange(0, std::memory_order_relaxed);
    if (lost != 0) {
      char report[120];
      std::memcpy(report, dropped_prefix.data(), dropped_prefix.size());
      LogNumber formatted(lost);
      std::string_view number = formatted;
      std::memcpy(report + dropped_prefix.size(), number.data(), number.size());
      size_t length = dropped_prefix.size() + number.size();
      report[length++] = '\n';
      sink_.write(sink_.context, report, length);
    }
  }
}

void DiagnosticQueue::shutdown() noexcept {
  {
    std::lock_guard guard(lock_);
    closing_ = true;
  }
  not_empty_.notify_all();
  if (writer_started_) {
    writer_.join();
    writer_started_ = false;
  }
}

size_t DiagnosticQueue::queued() noexcept {
  std::lock_guard guard(lock_);
  return count_;
}

Result<std::unique_ptr<DiagnosticQueue>> diagnostic_queue_start(DiagnosticSink sink) {
  std::unique_ptr<DiagnosticQueue> queue(new (std::nothrow) DiagnosticQueue(sink));
  if (!queue) return fail(Error::OutOfMemory);
  TRY(queue->start_writer());
  return queue;
}

void diagnostic_queue_publish(DiagnosticQueue& queue) noexcept {
  published_queue.store(&queue, std::memory_order_seq_cst);
}

void diagnostic_queue_shutdown(std::unique_ptr<DiagnosticQueue> queue) noexcept {
  if (!queue) return;
  {
    std::lock_guard guard(shutdown_lock);
    DiagnosticQueue* expected = queue.get();
    published_queue.compare_exchange_strong(expected, nullptr, std::memory_order_seq_cst);
    // Waiting even for a queue that is no longer the published one covers a
    // queue that was replaced by a later publish while sites still used it.
    // Both epochs are drained in turn: a site may have read the epoch long
    // before it registered, so it may sit in either counter.
    for (int turn = 0; turn < 2; ++turn) {
      unsigned old_epoch = current_epoch.fetch_xor(1, std::memory_order_seq_cst) & 1u;
      while (sites_inside[old_epoch].load(std::memory_order_seq_cst) != 0) sched_yield();
    }
  }
  queue->shutdown();
  queue.reset();
}

void diagnostic_log(DiagnosticLevel level, std::initializer_list<std::string_view> pieces) noexcept {
  if (published_queue.load(std::memory_order_relaxed) == nullptr) return;
  unsigned epoch = current_epoch.load(std::memory_order_seq_cst) & 1u;
  sites_inside[epoch].fetch_add(1, std::memory_order_seq_cst);
  if (DiagnosticQueue* queue = published_queue.load(std::memory_order_seq_cst)) queue->log(level, pieces);
  sites_inside[epoch].fetch_sub(1, std::memory_order_release);
}

}  // namespace zox
