/*
 * Table and example tests for device_numbers: which "MAJ:MIN" texts parse_maj_min accepts and
 * which error each rejected form gets, how parse_dev_numbers carries a disk entry's fields over
 * and rejects a sector size past 32 bits, and that format_maj_min writes plain decimal.
 */
#include "installer/blockdev/device_numbers.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

namespace zox {
namespace {

TEST(ParseMajMin, Table) {
  const struct {
    const char* text;
    Result<DevNumbers> expected;
  } cases[] = {
      {"8:1", DevNumbers{8, 1}},
      {"259:12", DevNumbers{259, 12}},
      {"0:0", DevNumbers{0, 0}},
      {"4294967295:4294967295", DevNumbers{4294967295u, 4294967295u}},
      {"4294967296:0", fail(Error::Overflow)},
      {"1:99999999999999999999999", fail(Error::Overflow)},
      {"", fail(Error::InvalidIdentity)},
      {"8", fail(Error::InvalidIdentity)},
      {":1", fail(Error::InvalidIdentity)},
      {"8:", fail(Error::InvalidIdentity)},
      {"8:1:2", fail(Error::InvalidIdentity)},
      {"8 :1", fail(Error::InvalidIdentity)},
      {"+8:1", fail(Error::InvalidIdentity)},
      {"-8:1", fail(Error::InvalidIdentity)},
      {"8:0x1", fail(Error::InvalidIdentity)},
      {"x:99999999999", fail(Error::InvalidIdentity)},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_maj_min(c.text), c.expected) << c.text;
}

TEST(ParseDevNumbers, TakesTheDiskIdentity) {
  DiskEntry disk{.maj_min = "259:0", .disk_seq = 17, .ptuuid = "x", .log_sec = 4096};
  disk.size = 1ull << 40;
  EXPECT_EQ(parse_dev_numbers(disk),
            (DeviceIdentity{.disk_seq = 17, .size = 1ull << 40, .log_sec = 4096, .major = 259, .minor = 0}));
  // One past the 32-bit range is enough to give Overflow, even with valid device numbers.
  disk.log_sec = 1ull << 32;
  EXPECT_EQ(parse_dev_numbers(disk), fail(Error::Overflow));
  disk.log_sec = 512;
  // log_sec is set back to 512 first, so the only fault left is the dash in place of the colon.
  disk.maj_min = "259-0";
  EXPECT_EQ(parse_dev_numbers(disk), fail(Error::InvalidIdentity));
}

TEST(FormatMajMin, DecimalWithoutLeadingZeros) {
  EXPECT_EQ(format_maj_min(makedev(8, 1)), "8:1");
  EXPECT_EQ(format_maj_min(makedev(259, 10)), "259:10");
  EXPECT_EQ(format_maj_min(makedev(0, 0)), "0:0");
  EXPECT_EQ(format_maj_min(makedev(4095, 1048575)), "4095:1048575");
}

}  // namespace
}  // namespace zox
