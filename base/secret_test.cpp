#include "base/secret.h"

#include <gtest/gtest.h>

namespace zox {
namespace {

TEST(Secret, GrowsAndKeepsContents) {
  Secret secret;
  ASSERT_TRUE(secret.append("correct horse").has_value());
  const char* first = secret.data();
  std::string big(200, 'x');
  ASSERT_TRUE(secret.append(big).has_value());
  EXPECT_NE(first, secret.data());
  EXPECT_EQ(secret.view(), "correct horse" + big);
}

TEST(Secret, ClearWipesWholeCapacity) {
  Secret secret = *Secret::from("hunter2");
  const char* data = secret.data();
  size_t capacity = secret.capacity();
  secret.clear();
  EXPECT_TRUE(secret.empty());
  for (size_t i = 0; i < capacity; ++i) EXPECT_EQ(data[i], 0) << i;
}

TEST(Secret, TruncateWipesTail) {
  Secret secret = *Secret::from("abcdef");
  secret.truncate(2);
  EXPECT_EQ(secret.view(), "ab");
  EXPECT_EQ(secret.data()[2], 0);
  EXPECT_EQ(secret.data()[5], 0);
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
