/*
 * Tests that every error code survives a trip through its name, that errno mapping also records
 * the raw errno, and that TRY stops a chain of Result calls at the first error.
 */
#include "base/error.h"

#include <cerrno>
#include <gtest/gtest.h>

#include "base/result.h"

namespace zox {
namespace {

TEST(Error, NamesRoundTrip) {
  EXPECT_EQ(error_name(Error::None), "None");
  EXPECT_EQ(error_name(Error::MediaTaskBusy), "MediaTaskBusy");
  // Each code is turned into its name and back; a duplicate or a misordered entry in the list
  // would fail here and print the code.
  for (uint16_t code = 1; code < error_code(Error::Count_); ++code) {
    Error e = error_from_code(code);
    EXPECT_EQ(error_from_name(error_name(e)), e) << code;
  }
  EXPECT_EQ(error_from_code(60000), Error::Unexpected);
}

TEST(Error, ErrnoMappingKeepsErrno) {
  EXPECT_EQ(error_from_errno(EPIPE), Error::BrokenPipe);
  EXPECT_EQ(last_errno(), EPIPE);
  EXPECT_EQ(error_from_errno(EACCES), Error::AccessDenied);
  EXPECT_EQ(error_from_errno(EROFS), Error::ReadOnlyFileSystem);
  EXPECT_EQ(error_name(error_from_errno(EROFS)), "ReadOnlyFileSystem");
  EXPECT_EQ(error_from_errno(9999), Error::Unexpected);
}

Result<int> half(int v) {
  if (v % 2) return fail(Error::InvalidArgument);
  return v / 2;
}
Result<void> check(bool ok) {
  if (!ok) return fail(Error::Busy);
  return {};
}
// For 8, half gives 4, the check passes and half gives 2. For 6, half gives 3 and the second half
// fails with InvalidArgument. For -8, half gives -4 and the check fails with Busy before the
// second half runs.
Result<int> quarter(int v) {
  int h = TRY(half(v));
  TRY(check(h >= 0));
  return TRY(half(h));
}

TEST(Result, TryPropagates) {
  EXPECT_EQ(*quarter(8), 2);
  EXPECT_EQ(quarter(6).error(), Error::InvalidArgument);
  EXPECT_EQ(quarter(-8).error(), Error::Busy);
}

}  // namespace
}  // namespace zox
