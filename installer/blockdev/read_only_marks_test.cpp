/*
 * Tests the read-only marks kept as files in a runtime directory, one file per device, named from
 * its device number with the colon turned into a dash, holding a number and a newline. The first
 * test records, replaces, lists and forgets marks. The second checks which device numbers are
 * refused and which directory entries a listing skips.
 */
#include "installer/blockdev/read_only_marks.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

#include "tests/fakes/loop_device.h"
#include "tests/fakes/test_files.h"

namespace zox {
namespace {

// The listing order is not assumed, so marks are compared after sorting by device number in byte
// order: "259:3" comes before "7:1".
std::vector<ReadOnlyMark> sorted(std::vector<ReadOnlyMark> marks) {
  std::ranges::sort(marks, {}, &ReadOnlyMark::maj_min);
  return marks;
}

TEST(ReadOnlyMarks, RecordListForget) {
  TestDir dir;
  const std::string runtime = dir / "zox";
  // A missing runtime directory lists as an empty vector, not as an error.
  EXPECT_EQ(list_read_only_marks(runtime), std::vector<ReadOnlyMark>{}) << "no directory holds no mark";
  ASSERT_TRUE(record_read_only_mark({"259:3", 41}, runtime));
  struct stat st{};
  ASSERT_EQ(::stat(runtime.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u) << "the runtime directory is made private";
  ASSERT_TRUE(record_read_only_mark({"7:1", 9}, runtime));
  ASSERT_TRUE(record_read_only_mark({"259:3", 42}, runtime)) << "a mark of the same device is replaced";
  EXPECT_EQ(read_text(runtime + "/read-only-259-3"), "42\n");
  EXPECT_EQ(sorted(*list_read_only_marks(runtime)), (std::vector<ReadOnlyMark>{{"259:3", 42}, {"7:1", 9}}));
  ASSERT_TRUE(forget_read_only_mark("259:3", runtime));
  // Forgetting a mark that is already gone still succeeds.
  ASSERT_TRUE(forget_read_only_mark("259:3", runtime)) << "a mark already gone";
  EXPECT_EQ(*list_read_only_marks(runtime), (std::vector<ReadOnlyMark>{{"7:1", 9}}));
}

TEST(ReadOnlyMarks, RefusesMalformedNumbersAndSkipsForeignEntries) {
  TestDir dir;
  // Each text lacks a major or a minor, has a third part, a non-digit or a sign, or is a path.
  for (const char* maj_min : {"", "8", "8:", ":3", "8:3:1", "a:3", "8:-3", "../8:3"})
    EXPECT_EQ(record_read_only_mark({maj_min, 1}, dir.path()), fail(Error::InvalidRequest)) << maj_min;
  // Only "read-only-8-7" survives the listing. The others fail on the content (not a number, no
  // trailing newline, empty), on a non-digit major, on a missing minor or on a foreign prefix.
  const std::pair<const char*, const char*> entries[] = {
      {"read-only-8-3", "not a number\n"}, {"read-only-8-4", "12"},      {"read-only-x-4", "12\n"},
      {"read-only-8", "12\n"},             {"other-8-5", "12\n"},        {"read-only-8-6", ""},
      {"read-only-8-7", "12\n"},
  };
  for (auto [name, text] : entries) write_text(dir / name, text);
  EXPECT_EQ(*list_read_only_marks(dir.path()), (std::vector<ReadOnlyMark>{{"8:7", 12}}));
}

}  // namespace
}  // namespace zox
