/*
 * Tests CaptureBuffer growth, shrinking, moving, truncation and in-place writing. The first two
 * tests run under both sensitivities.
 */
#include "installer/process/capture_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace zox {
namespace {

TEST(CaptureBuffer, GrowsKeepsBytesAndShrinksToExactLength) {
  for (Sensitivity sensitivity : {Sensitivity::plain, Sensitivity::sensitive}) {
    CaptureBuffer buffer(sensitivity);
    std::string expected;
    // Pieces "0," through "2999," total 13890 bytes, so capacity grows 4096, 8192, 16384. That
    // leaves slack before shrink_to_fit.
    for (int i = 0; i < 3000; ++i) {
      std::string piece = std::to_string(i) + ",";
      ASSERT_TRUE(buffer.append(piece).has_value());
      expected += piece;
    }
    EXPECT_EQ(buffer.view(), expected);
    EXPECT_GT(buffer.capacity(), buffer.size());
    ASSERT_TRUE(buffer.shrink_to_fit().has_value());
    EXPECT_EQ(buffer.capacity(), expected.size());
    EXPECT_EQ(buffer.view(), expected);

    CaptureBuffer moved(std::move(buffer));
    EXPECT_EQ(moved.view(), expected);
    EXPECT_EQ(moved.sensitivity(), sensitivity);
    // The moved-from buffer must be left empty with its storage handed over.
    EXPECT_TRUE(buffer.empty());
    moved.reset();
    EXPECT_EQ(moved.data(), nullptr);
  }
}

// The bytes cut off a sensitive buffer are wiped in place; a plain buffer
// leaves them, which is what makes the difference observable.
TEST(CaptureBuffer, TruncateWipesTheCutBytesOfASensitiveBuffer) {
  for (Sensitivity sensitivity : {Sensitivity::plain, Sensitivity::sensitive}) {
    CaptureBuffer buffer(sensitivity);
    ASSERT_TRUE(buffer.append("keep:hunter2").has_value());
    buffer.truncate(5);
    EXPECT_EQ(buffer.view(), "keep:");
    // These bytes lie past size() but inside the still-allocated capacity, since truncate keeps
    // the storage.
    std::string_view cut(buffer.data() + 5, 7);
    if (sensitivity == Sensitivity::sensitive)
      EXPECT_EQ(cut, std::string_view("\0\0\0\0\0\0\0", 7));
    else
      EXPECT_EQ(cut, "hunter2");
  }
}

TEST(CaptureBuffer, PrepareAndCommitAppendInPlace) {
  CaptureBuffer buffer;
  // Even a 10-byte request takes the 4096-byte minimum; shrinking then leaves exactly the 3
  // committed bytes.
  auto at = buffer.prepare(10);
  ASSERT_TRUE(at.has_value());
  std::memcpy(*at, "abc", 3);
  buffer.commit(3);
  EXPECT_EQ(buffer.view(), "abc");
  ASSERT_TRUE(buffer.shrink_to_fit().has_value());
  EXPECT_EQ(buffer.capacity(), 3u);
}

}  // namespace
}  // namespace zox
