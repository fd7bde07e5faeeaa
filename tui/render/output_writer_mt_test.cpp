/*
 * Runs OutputWriter over an FdSink on a blocking pipe while another thread keeps sending SIGUSR1
 * to the writing thread and a slow reader drains the pipe.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <string>
#include <thread>

#include "base/fd_util.h"
#include "tui/render/output_writer.h"

namespace zox {
namespace {

// Empty handler, so SIGUSR1 interrupts blocking writes instead of ending the process.
void on_signal(int) {}

// A slow reader and a storm of signals interrupting the writes: every byte
// arrives exactly once and in order.
TEST(FdSink, InterruptedWritesLoseAndRepeatNothing) {
  struct sigaction sa {};
  sa.sa_handler = on_signal;  // no SA_RESTART: writes really see EINTR
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &sa, nullptr), 0);

  auto pipe = *make_pipe(Blocking::blocking);
  std::string expected;
  // Numbered pieces make a lost, repeated or reordered byte change the string; the loop stops once
  // 3 MiB is reached.
  for (int i = 0; expected.size() < (3u << 20); ++i) expected += "frame-bytes-" + std::to_string(i) + ";";

  std::string received;
  std::thread reader([&] {
    char buf[4096];
    for (;;) {
      ssize_t n = read(pipe.read_end.get(), buf, sizeof buf);
      if (n <= 0) break;
      received.append(buf, static_cast<size_t>(n));
      if (received.size() % 7 == 0) usleep(50);
    }
  });

  std::atomic<bool> writing{true};
  // Taken here, on the test's own thread, which is the one that writes.
  pthread_t writer_thread = pthread_self();
  std::thread storm([&] {
    while (writing.load()) {
      pthread_kill(writer_thread, SIGUSR1);
      usleep(20);
    }
  });

  FdSink sink{pipe.write_end.get()};
  auto w = *OutputWriter::init(fd_sink(sink));
  for (size_t offset = 0; offset < expected.size(); offset += 256 * 1024) {
    w.frame_begin();
    ASSERT_TRUE(w.append(std::string_view(expected).substr(offset, 256 * 1024)).has_value());
    w.frame_end();
  }
  writing = false;
  storm.join();
  // Closing the write end gives the reader end-of-file, so its loop ends.
  pipe.write_end.reset();
  reader.join();
  EXPECT_FALSE(sink.failed);
  EXPECT_TRUE(received == expected) << received.size() << " of " << expected.size();
}

}  // namespace
}  // namespace zox
