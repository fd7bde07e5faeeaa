#include "installer/log/diagnostic_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime.h"
#include "tests/fakes/recording_sink.h"

namespace zox {
namespace {

using fakes::RecordingSink;

DiagnosticSink sink_into(RecordingSink& capture) { return {&capture, &RecordingSink::write}; }

std::string numbered(int i) { return "line=" + std::to_string(i); }

// Logs into a queue whose writer has not started, then lets the writer drain
// it, which makes the order of lines and drop reports deterministic.
std::vector<std::string> drain(DiagnosticQueue& queue, RecordingSink& capture) {
  EXPECT_TRUE(queue.start_writer().has_value());
  queue.shutdown();
  return capture.chunks();
}

TEST(DiagnosticQueue, LinesCarryLevelPrefixesAndLineFeeds) {
  RecordingSink capture;
  DiagnosticQueue queue(sink_into(capture));
  queue.log(DiagnosticLevel::info, {"a=", "1"});
  queue.log(DiagnosticLevel::warn, {"b=", LogNumber(uint64_t{18446744073709551615u})});
  queue.log(DiagnosticLevel::error, {"c=", LogNumber(int64_t{-42}), " ok=", log_bool(false)});
  EXPECT_EQ(drain(queue, capture),
            (std::vector<std::string>{"<6>zox-installer INFO a=1\n",
                                      "<4>zox-installer WARN b=18446744073709551615\n",
                                      "<3>zox-installer ERROR c=-42 ok=false\n"}));
}

TEST(DiagnosticQueue, MessageAtCapacityIsWholeOneMoreIsReplaced) {
  struct Case {
    DiagnosticLevel level;
    size_t length;
    bool whole;
  };
  const Case cases[] = {
      {DiagnosticLevel::info, 745, true},  {DiagnosticLevel::info, 746, false},
      {DiagnosticLevel::warn, 745, true},  {DiagnosticLevel::warn, 746, false},
      {DiagnosticLevel::error, 744, true}, {DiagnosticLevel::error, 745, false},
  };
  for (const Case& c : cases) {
    RecordingSink capture;
    DiagnosticQueue queue(sink_into(capture));
    std::string message(c.length, 'x');
    // Split over pieces so that the limit applies to the whole message.
    queue.log(c.level, {std::string_view(message).substr(0, 100), std::string_view(message).substr(100)});
    auto lines = drain(queue, capture);
    ASSERT_EQ(lines.size(), 1u);
    std::string prefix(diagnostic_prefix(c.level));
    if (c.whole) {
      EXPECT_EQ(lines[0], prefix + message + "\n");
      EXPECT_EQ(lines[0].size(), 768u);
    } else {
      EXPECT_EQ(lines[0], prefix + "[diagnostic truncated]\n");
    }
  }
}

TEST(DiagnosticQueue, FullRingDropsInfoAndReportsAfterTheNextWrittenLine) {
  RecordingSink capture;
  DiagnosticQueue queue(sink_into(capture));
  for (int i = 0; i < 130; ++i) queue.log(DiagnosticLevel::info, {numbered(i)});
  EXPECT_EQ(queue.pending_drops(), 2u);
  auto lines = drain(queue, capture);
  ASSERT_EQ(lines.size(), 129u);
  EXPECT_EQ(lines[0], "<6>zox-installer INFO line=0\n");
  EXPECT_EQ(lines[1], "<4>zox-installer WARN diagnostic_queue_dropped=2\n");
  EXPECT_EQ(lines[128], "<6>zox-installer INFO line=127\n");
}

TEST(DiagnosticQueue, ErrorEvictsOldestNonErrorAndKeepsOrder) {
  RecordingSink capture;
  DiagnosticQueue queue(sink_into(capture));
  queue.log(DiagnosticLevel::error, {"first-error"});
  for (int i = 0; i < 127; ++i) queue.log(DiagnosticLevel::info, {numbered(i)});
  queue.log(DiagnosticLevel::error, {"new-error"});
  EXPECT_EQ(queue.pending_drops(), 1u);
  auto lines = drain(queue, capture);
  ASSERT_EQ(lines.size(), 129u);
  EXPECT_EQ(lines[0], "<3>zox-installer ERROR first-error\n");
  EXPECT_EQ(lines[1], "<4>zox-installer WARN diagnostic_queue_dropped=1\n");
  for (int i = 1; i < 127; ++i) EXPECT_EQ(lines[i + 1], "<6>zox-installer INFO " + numbered(i) + "\n");
  EXPECT_EQ(lines[128], "<3>zox-installer ERROR new-error\n");
}

TEST(DiagnosticQueue, ErrorIsDroppedWhenEveryQueuedLineIsAnError) {
  RecordingSink capture;
  DiagnosticQueue queue(sink_into(capture));
  for (int i = 0; i < 128; ++i) queue.log(DiagnosticLevel::error, {numbered(i)});
  queue.log(DiagnosticLevel::error, {"one-too-many"});
  queue.log(DiagnosticLevel::warn, {"warn-too"});
  EXPECT_EQ(queue.pending_drops(), 2u);
  auto lines = drain(queue, capture);
  ASSERT_EQ(lines.size(), 129u);
  EXPECT_EQ(lines[1], "<4>zox-installer WARN diagnostic_queue_dropped=2\n");
  EXPECT_EQ(lines.back(), "<3>zox-installer ERROR line=127\n");
}

TEST(DiagnosticQueue, BlockedWriterNeverBlocksLogSites) {
  RecordingSink capture;
  capture.hold();
  DiagnosticQueue queue(sink_into(capture));
  ASSERT_TRUE(queue.start_writer().has_value());
  queue.log(DiagnosticLevel::info, {"stuck"});
  capture.wait_until_entered();
  for (int i = 0; i < 130; ++i) queue.log(DiagnosticLevel::info, {numbered(i)});
  EXPECT_EQ(queue.queued(), 128u);
  EXPECT_EQ(queue.pending_drops(), 2u);
  capture.release();
  queue.shutdown();
  auto lines = capture.chunks();
  ASSERT_EQ(lines.size(), 130u);
  EXPECT_EQ(lines[0], "<6>zox-installer INFO stuck\n");
  EXPECT_EQ(lines[1], "<4>zox-installer WARN diagnostic_queue_dropped=2\n");
  EXPECT_EQ(lines[2], "<6>zox-installer INFO line=0\n");
}

TEST(DiagnosticQueue, LinesAfterShutdownAreSkipped) {
  RecordingSink capture;
  DiagnosticQueue queue(sink_into(capture));
  queue.log(DiagnosticLevel::info, {"before"});
  auto lines = drain(queue, capture);
  queue.log(DiagnosticLevel::error, {"after"});
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_EQ(capture.chunks().size(), 1u);
}

// The writer sleeps whenever the ring is empty and only a line that finds it
// asleep wakes it: every line logged after the ring emptied must still reach
// the sink without a shutdown to flush it, also when several threads log at
// once into the empty ring.
TEST(DiagnosticQueue, LinesLoggedWhileTheWriterSleepsAreWritten) {
  RecordingSink capture;
  DiagnosticQueue queue(sink_into(capture));
  ASSERT_TRUE(queue.start_writer().has_value());
  auto wait_for = [&](size_t lines) {
    for (int spin = 0; spin < 200000 && capture.chunks().size() < lines; ++spin)
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    return capture.chunks().size();
  };
  size_t expected = 0;
  for (int round = 0; round < 200; ++round) {
    if (round % 2 == 0) {
      queue.log(DiagnosticLevel::info, {numbered(round)});
      expected += 1;
    } else {
      std::vector<std::thread> sites;
      for (int t = 0; t < 3; ++t) sites.emplace_back([&] { queue.log(DiagnosticLevel::warn, {numbered(round)}); });
      for (auto& site : sites) site.join();
      expected += 3;
    }
    ASSERT_EQ(wait_for(expected), expected) << "round " << round;
  }
  queue.shutdown();
}

// Many threads log through the process-wide entry while the writer runs; every
// written line must be whole, and written lines plus reported drops must equal
// the lines logged. One last line after the storm carries the final report.
TEST(DiagnosticQueue, StressEveryLineWholeAndEveryLossCounted) {
  RecordingSink capture;
  auto queue = diagnostic_queue_start(sink_into(capture));
  ASSERT_TRUE(queue.has_value());
  diagnostic_queue_publish(**queue);

  constexpr int threads = 8;
  constexpr int per_thread = 4000;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([t] {
      for (int i = 0; i < per_thread; ++i) {
        DiagnosticLevel level = i % 7 == 0 ? DiagnosticLevel::error : DiagnosticLevel::info;
        diagnostic_log(level, {"thread=", LogNumber(t), " seq=", LogNumber(i), " pad=",
                               std::string_view("0123456789abcdef0123456789abcdef")});
      }
    });
  }
  for (auto& worker : workers) worker.join();
  // Wait for the ring to empty so that the final line is certainly written.
  while ((*queue)->queued() != 0) std::this_thread::yield();
  diagnostic_log(DiagnosticLevel::info, {"final=true"});
  diagnostic_queue_shutdown(std::move(*queue));

  uint64_t written = 0;
  uint64_t reported = 0;
  const std::string drop_prefix = "<4>zox-installer WARN diagnostic_queue_dropped=";
  for (const std::string& line : capture.chunks()) {
    ASSERT_FALSE(line.empty());
    ASSERT_EQ(line.back(), '\n');
    ASSERT_EQ(line.find('\n'), line.size() - 1);
    if (line.starts_with(drop_prefix)) {
      reported += std::stoull(line.substr(drop_prefix.size()));
      continue;
    }
    if (line == "<6>zox-installer INFO final=true\n") continue;
    ASSERT_TRUE(line.starts_with("<6>zox-installer INFO thread=") ||
                line.starts_with("<3>zox-installer ERROR thread="))
        << line;
    ASSERT_TRUE(line.ends_with(" pad=0123456789abcdef0123456789abcdef\n")) << line;
    ++written;
  }
  EXPECT_EQ(written + reported, uint64_t{threads} * per_thread);
}

// Tasks that keep logging while the queue is withdrawn and freed must never
// touch the freed queue (asan and tsan check this run).
TEST(DiagnosticQueue, ShutdownWhileTasksStillLog) {
  for (int round = 0; round < 20; ++round) {
    RecordingSink capture;
    auto queue = diagnostic_queue_start(sink_into(capture));
    ASSERT_TRUE(queue.has_value());
    diagnostic_queue_publish(**queue);
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t)
      workers.emplace_back([&] {
        while (!stop.load()) diagnostic_log(DiagnosticLevel::warn, {"still=running"});
      });
    // Shut down only once the workers are certainly inside their loops.
    while (capture.chunks().empty()) std::this_thread::yield();
    // Every other round a second queue replaces the first before the first
    // is shut down, while sites may still be inside the first.
    RecordingSink next_capture;
    std::unique_ptr<DiagnosticQueue> next;
    if (round % 2 == 1) {
      auto started = diagnostic_queue_start(sink_into(next_capture));
      ASSERT_TRUE(started.has_value());
      next = std::move(*started);
      diagnostic_queue_publish(*next);
    }
    diagnostic_queue_shutdown(std::move(*queue));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    diagnostic_queue_shutdown(std::move(next));
    stop = true;
    for (auto& worker : workers) worker.join();
  }
}

TEST(DiagnosticQueue, LoggingWithoutQueueDoesNothing) {
  diagnostic_log(DiagnosticLevel::error, {"nobody=listens"});
}

}  // namespace
}  // namespace zox
