/*
 * Tests OutputWriter's one sink call per frame, its buffer growth and shrinking, and its handling
 * of failed growth, plus FdSink's failure flag, using a recording sink or a real pipe.
 */
#include "tui/render/output_writer.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <unistd.h>

#include "base/fd_util.h"
#include "tests/fakes/recording_sink.h"

namespace zox {
namespace {

constexpr size_t MiB = 1u << 20;

// Sends one frame of the given size in appends of at most 64 KiB; a size of zero gives an empty
// frame.
void frame_of(OutputWriter& w, size_t bytes) {
  static const std::string chunk(64 * 1024, 'x');
  w.frame_begin();
  while (bytes > 0) {
    size_t n = bytes < chunk.size() ? bytes : chunk.size();
    ASSERT_TRUE(w.append(chunk.data(), n).has_value());
    bytes -= n;
  }
  w.frame_end();
}

TEST(OutputWriter, OneSinkCallPerFrameEvenWhenEmpty) {
  fakes::RecordingSink rec;
  auto w = OutputWriter::init({&rec, fakes::RecordingSink::write_result});
  ASSERT_TRUE(w.has_value());
  w->frame_begin();
  EXPECT_EQ(w->frame_end(), OutputWriter::FrameOutcome::sent);
  w->frame_begin();
  (void)w->append("ab");
  (void)w->append_decimal(1234567890123ull);
  w->frame_end();
  ASSERT_EQ(rec.chunks().size(), 2u);
  EXPECT_EQ(rec.chunks()[0], "");
  EXPECT_EQ(rec.chunks()[1], "ab1234567890123");
}

// Capacity starts at 2 MiB. A frame of exactly 2 MiB fits and counts as small, while 2 MiB + 1
// clears the count, and 5 MiB doubles the capacity up to 8 MiB. After 63 one-MiB frames and one
// empty frame, the shrink to 2 MiB shows only at the following frame_begin.
TEST(OutputWriter, GrowsByDoublingAndShrinksAfter64SmallFrames) {
  fakes::RecordingSink rec;
  auto w = *OutputWriter::init({&rec, fakes::RecordingSink::write_result});
  EXPECT_EQ(w.capacity(), 2 * MiB);
  frame_of(w, 2 * MiB);
  EXPECT_EQ(w.capacity(), 2 * MiB);
  EXPECT_EQ(w.small_frames(), 1u);
  frame_of(w, 2 * MiB + 1);
  EXPECT_EQ(w.small_frames(), 0u);
  frame_of(w, 5 * MiB);
  EXPECT_EQ(w.capacity(), 8 * MiB);
  for (int i = 0; i < 63; ++i) frame_of(w, MiB);
  w.frame_begin();
  EXPECT_EQ(w.capacity(), 8 * MiB);
  w.frame_end();  // the 64th small frame (empty)
  w.frame_begin();
  EXPECT_EQ(w.capacity(), 2 * MiB);
  w.frame_end();
}

// A 3 MiB frame doubles 2 MiB to 4 MiB, but a single 9 MiB append grows straight to 9 MiB rather
// than to the next power of two.
TEST(OutputWriter, ThreeMiBFrameLeavesFourMiB) {
  auto w = *OutputWriter::init({});
  frame_of(w, 3 * MiB);
  EXPECT_EQ(w.capacity(), 4 * MiB);
  w.frame_begin();
  std::string big(9 * MiB, 'y');
  ASSERT_TRUE(w.append(big).has_value());
  EXPECT_EQ(w.capacity(), 9 * MiB);
  w.frame_end();
}

TEST(OutputWriter, FailedGrowthDropsTheFrameOnly) {
  fakes::RecordingSink rec;
  auto w = *OutputWriter::init({&rec, fakes::RecordingSink::write_result});
  w.set_growth_limit_for_test(2 * MiB);
  w.frame_begin();
  (void)w.append("kept?");
  std::string big(3 * MiB, 'z');
  // The 3 MiB append cannot fit under the 2 MiB limit, so the frame is dropped whole, taking the
  // earlier "kept?" bytes with it.
  EXPECT_EQ(w.append(big).error(), Error::BufferFull);
  EXPECT_TRUE(w.frame_failed());
  EXPECT_EQ(w.frame_end(), OutputWriter::FrameOutcome::failed);
  EXPECT_TRUE(rec.chunks().empty());
  EXPECT_EQ(w.small_frames(), 0u);
  w.frame_begin();
  (void)w.append("next");
  EXPECT_EQ(w.frame_end(), OutputWriter::FrameOutcome::sent);
  ASSERT_EQ(rec.chunks().size(), 1u);
  EXPECT_EQ(rec.chunks()[0], "next");
}

TEST(FdSink, BrokenPipeSetsStickyFlag) {
  // Ignoring SIGPIPE makes a write to a pipe with no reader fail with EPIPE instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);  // as the programs do at start-up
  auto pipe = *make_pipe(Blocking::blocking);
  pipe.read_end.reset();
  FdSink sink{pipe.write_end.get()};
  auto w = *OutputWriter::init(fd_sink(sink));
  w.frame_begin();
  w.frame_end();
  EXPECT_FALSE(sink.failed);  // an empty frame writes nothing
  w.frame_begin();
  (void)w.append("x");
  w.frame_end();
  EXPECT_TRUE(sink.failed);
  w.frame_begin();
  w.frame_end();
  EXPECT_TRUE(sink.failed);
}

}  // namespace
}  // namespace zox
