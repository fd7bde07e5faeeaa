/*
 * Tests for Secret that check its contents survive growth, insert and erase, and that clear,
 * truncate and erase leave zeros in the storage behind the contents. They also check that storage
 * from a larger reserve is zero past the contents even when the allocator hands back a dirty
 * block, that wiped() is true only with no contents and zero storage, and that a move empties its
 * source.
 */
#include "base/secret.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace zox {
namespace {

TEST(Secret, GrowsAndKeepsContents) {
  Secret secret;
  ASSERT_TRUE(secret.append("correct horse").has_value());
  const char* first = secret.data();
  std::string big(200, 'x');
  ASSERT_TRUE(secret.append(big).has_value());
  // The 213 bytes in total force new storage, so the pointer changes and the first 13 bytes must
  // be carried over.
  EXPECT_NE(first, secret.data());
  EXPECT_EQ(secret.view(), "correct horse" + big);
}

TEST(Secret, ClearWipesWholeCapacity) {
  Secret secret = *Secret::from("hunter2");
  const char* data = secret.data();
  size_t capacity = secret.capacity();
  secret.clear();
  EXPECT_TRUE(secret.empty());
  // Reads through the saved pointer, which stays valid because clear keeps the storage. Every byte
  // of capacity must be zero, not just the 7 bytes of contents.
  for (size_t i = 0; i < capacity; ++i) EXPECT_EQ(data[i], 0) << i;
}

TEST(Secret, TruncateWipesTail) {
  Secret secret = *Secret::from("abcdef");
  secret.truncate(2);
  EXPECT_EQ(secret.view(), "ab");
  EXPECT_EQ(secret.data()[2], 0);
  // Offset 5 held the last byte of "abcdef" and is still inside the storage that truncate keeps.
  EXPECT_EQ(secret.data()[5], 0);
}

TEST(Secret, InsertAndEraseInTheMiddle) {
  Secret secret = *Secret::from("hunter");
  ASSERT_TRUE(secret.insert(3, "XY").has_value());
  EXPECT_EQ(secret.view(), "hunXYter");
  // 99 is past the 8-byte contents, so "!" lands at offset 8.
  ASSERT_TRUE(secret.insert(99, "!").has_value()) << "past the end means at the end";
  EXPECT_EQ(secret.view(), "hunXYter!");
  secret.erase(3, 2);
  EXPECT_EQ(secret.view(), "hunter!");
  // The two bytes the contents gave up are zero, not a stale copy of "r!".
  EXPECT_EQ(secret.data()[7], 0);
  EXPECT_EQ(secret.data()[8], 0);
  // Only 2 bytes follow offset 5, so the count of 99 is clamped to 2. Erasing at the end
  // afterwards removes nothing.
  secret.erase(5, 99);
  EXPECT_EQ(secret.view(), "hunte");
  secret.erase(5, 1);
  EXPECT_EQ(secret.view(), "hunte");
}

TEST(Secret, InsertThatGrowsKeepsEveryByte) {
  Secret secret;
  ASSERT_TRUE(secret.reserve(4).has_value());
  ASSERT_TRUE(secret.append("abcd").has_value());
  // Capacity 4 holds "abcd" exactly, so inserting 10 bytes at the front must grow the storage and
  // move "abcd" behind them.
  ASSERT_TRUE(secret.insert(0, "0123456789").has_value());
  EXPECT_EQ(secret.view(), "0123456789abcd");
  EXPECT_GE(secret.capacity(), 14u);
}

TEST(Secret, FreshStorageBehindTheContentsIsZero) {
  // A freed block full of bytes, which the allocator is likely to hand out
  // again for the same size.
  void* dirty = std::malloc(64);
  ASSERT_NE(dirty, nullptr);
  std::memset(dirty, 0x5A, 64);
  std::free(dirty);
  Secret secret;
  ASSERT_TRUE(secret.append("pw").has_value());
  // Growing to 64 may reuse the freed block. Every byte past "pw" must be zero anyway.
  ASSERT_TRUE(secret.reserve(64).has_value());
  for (size_t i = secret.size(); i < secret.capacity(); ++i) ASSERT_EQ(secret.data()[i], 0) << i;
}

TEST(Secret, WipedMeansNoContentsAndZeroStorage) {
  Secret secret;
  EXPECT_TRUE(secret.wiped());
  ASSERT_TRUE(secret.append("pw").has_value());
  EXPECT_FALSE(secret.wiped());
  secret.clear();
  EXPECT_TRUE(secret.wiped());
  // Clear keeps the storage, so wiped() holds with a nonzero capacity.
  EXPECT_NE(secret.capacity(), 0u);
}

TEST(Secret, MoveLeavesSourceEmpty) {
  Secret a = *Secret::from("pw");
  Secret b = std::move(a);
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(a.data(), nullptr);
  EXPECT_EQ(b.view(), "pw");
}

}  // namespace
}  // namespace zox
