/*
 * Drives the source probes through a scripted runner that answers each expected argv with a canned
 * reply and records every call. One test checks the happy path and the exact stream limits,
 * timeout and operation of both calls. A case table checks each refusal of probe_source_device,
 * and a further test covers the block-size bounds and the sector-size check.
 */
#include "installer/storage/source_probe.h"

#include <gtest/gtest.h>

#include "tests/fakes/scripted_runner.h"

namespace zox {
namespace {

using Argv = std::vector<std::string>;
using fakes::ScriptedReply;
using fakes::ScriptedRunner;

// These must equal, word for word, the argv the probes build for /dev/sdb1, because the scripted
// replies are registered against these exact vectors.
const Argv kBlkid = {"/usr/bin/blkid", "--probe", "--output", "value", "--match-tag", "TYPE", "/dev/sdb1"};
const Argv kBlockdev = {"/usr/bin/blockdev", "--getsize64", "/dev/sdb1"};

// Only the source path is set, since the probes read nothing else from the inventory.
DiskInventory live_on(std::string path) {
  DiskInventory inventory;
  inventory.source.path = std::move(path);
  return inventory;
}

TEST(SourceProbe, SizeOfAnExt4Source) {
  ScriptedRunner scripted;
  // The CR before the LF shows that trim_line_ends strips both characters.
  scripted.on(kBlkid, {.stdout_text = "ext4\r\n"});
  scripted.on(kBlockdev, {.stdout_text = "4294967296\n"});
  EXPECT_EQ(probe_source_device(scripted.runner(), live_on("/dev/sdb1")), Result<uint64_t>(4294967296));
  auto calls = scripted.calls();
  // Exactly two calls are expected: the type probe, then the size probe.
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) {
    EXPECT_EQ(call.operation, OperationId::selected_source);
    // 30'000'000'000 ns is kSourceProbeTimeoutNs. 65536 is the 64 * 1024 limit used for both
    // standard error and standard input.
    EXPECT_EQ(call.timeout_ns, 30'000'000'000);
    EXPECT_EQ(call.stdout_max, 128u);
    EXPECT_EQ(call.stderr_max, 65536u);
    EXPECT_EQ(call.stdin_max, 65536u);
    // The probes send no input, keep the process environment and do not ask for a private run.
    EXPECT_FALSE(call.stdin_length);
    EXPECT_FALSE(call.minimal_environment);
    EXPECT_FALSE(call.private_run);
  }
}

// Each case breaks one reply and keeps the other valid, so exactly one step is tested per case.
TEST(SourceProbe, Refusals) {
  struct Case {
    std::string name;
    ScriptedReply blkid;
    ScriptedReply blockdev;
    Error error;
  };
  const ScriptedReply ext4{.stdout_text = "ext4\n"};
  const ScriptedReply size{.stdout_text = "1048576\n"};
  // The blockdev reply in the first six cases is never used, because the type check fails first.
  const Case cases[] = {
      {"vfat", {.stdout_text = "vfat\n"}, size, Error::SourceIsNotExt4},
      {"ext4 with a blank", {.stdout_text = "ext4 \n"}, size, Error::SourceIsNotExt4},
      {"nothing found", {.stdout_text = "", .code = 2}, size, Error::CommandFailed},
      {"blkid killed", {.status = SubprocessStatus::signal, .code = 9}, size, Error::CommandFailed},
      {"blkid cannot start", {.error = Error::SpawnFailed}, size, Error::SpawnFailed},
      {"an answer past 128 bytes", {.stdout_text = std::string(129, 'x')}, size, Error::StreamTooLong},
      {"size 0", ext4, {.stdout_text = "0\n"}, Error::InvalidSourceSize},
      {"not whole sectors", ext4, {.stdout_text = "1000\n"}, Error::InvalidSourceSize},
      {"a word", ext4, {.stdout_text = "big\n"}, Error::InvalidSourceSize},
      {"a sign", ext4, {.stdout_text = "+512\n"}, Error::InvalidSourceSize},
      {"two numbers", ext4, {.stdout_text = "512 512\n"}, Error::InvalidSourceSize},
      {"empty", ext4, {.stdout_text = "\n"}, Error::InvalidSourceSize},
      {"past 64 bits", ext4, {.stdout_text = "18446744073709551616\n"}, Error::Overflow},
      {"blockdev fails", ext4, {.code = 1}, Error::CommandFailed},
      {"the largest whole size", ext4, {.stdout_text = "18446744073709551104\n"}, Error::None},
  };
  for (const Case& c : cases) {
    ScriptedRunner scripted;
    scripted.on(kBlkid, c.blkid);
    scripted.on(kBlockdev, c.blockdev);
    auto size = probe_source_device(scripted.runner(), live_on("/dev/sdb1"));
    // Mapping success to Error::None lets one table hold both refusals and the one accepted size.
    EXPECT_EQ(size ? Error::None : size.error(), c.error) << c.name;
  }
}

// Block-size answers are checked against the 512-to-65536 power-of-two bounds. Then
// check_sector_size_fits is checked with sector sizes below, equal to and above the block size.
TEST(SourceBlockSize, TheLiveRootsBlocksAgainstTheDisksSectors) {
  const Argv blkid = {"/usr/bin/blkid", "--probe", "--output", "value", "--match-tag", "BLOCK_SIZE", "/dev/sdb1"};
  struct Case {
    std::string answer;
    Result<uint64_t> block;
  };
  // 256 is below the floor, 131072 is above the ceiling and 3000 is not a power of two. "4096
  // bytes" leaves text after the digits.
  const Case cases[] = {
      {"1024\n", 1024},
      {"4096\r\n", 4096},
      {"65536\n", 65536},
      {"256\n", fail(Error::InvalidSourceBlockSize)},
      {"131072\n", fail(Error::InvalidSourceBlockSize)},
      {"3000\n", fail(Error::InvalidSourceBlockSize)},
      {"0\n", fail(Error::InvalidSourceBlockSize)},
      {"\n", fail(Error::InvalidSourceBlockSize)},
      {"4096 bytes\n", fail(Error::InvalidSourceBlockSize)},
  };
  for (const Case& c : cases) {
    ScriptedRunner scripted;
    scripted.on(blkid, {.stdout_text = c.answer});
    EXPECT_EQ(probe_source_block_size(scripted.runner(), live_on("/dev/sdb1")), c.block) << c.answer;
    // The block-size probe makes one call and asks for no TYPE first.
    ASSERT_EQ(scripted.calls().size(), 1u);
    EXPECT_EQ(scripted.calls()[0].operation, OperationId::selected_source);
  }
  ScriptedRunner missing;
  // An exit code of 2 with no output fails as CommandFailed before any parsing.
  missing.on(blkid, {.code = 2});
  EXPECT_EQ(probe_source_block_size(missing.runner(), live_on("/dev/sdb1")),
            Result<uint64_t>(fail(Error::CommandFailed)));

  // 1 KiB blocks live on 512-byte and 1 KiB sectors, not on 4 KiB ones.
  EXPECT_TRUE(check_sector_size_fits(512, 1024));
  EXPECT_TRUE(check_sector_size_fits(1024, 1024));
  // A 4096-byte sector is larger than a 1024-byte block, so it is refused.
  EXPECT_EQ(check_sector_size_fits(4096, 1024), Result<void>(fail(Error::SectorSizeUnsupported)));
  // A logical sector size of zero counts as unknown and is refused.
  EXPECT_EQ(check_sector_size_fits(0, 4096), Result<void>(fail(Error::SectorSizeUnsupported)));
}

}  // namespace
}  // namespace zox
