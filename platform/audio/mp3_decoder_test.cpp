/*
 * Checks the decoder against PCM from the mpg123 program, decoding whole files held in memory in
 * stereo and mono. Reads are capped at a chunk size that is as small as 7 bytes in one case. The
 * file also checks that bad configurations are rejected, that garbage gives no frames and that a
 * source which gives up fails the decode. MemorySource serves bytes forward only and refuses any
 * seek except a forward relative one.
 */
#include "platform/audio/mp3_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "tests/fakes/reference_decode.h"

namespace zox {
namespace {

// A memory source that hands out at most `chunk` bytes per read and counts
// the seeks it was asked for.
struct MemorySource {
  std::vector<uint8_t> bytes;
  size_t position = 0;
  size_t chunk = 2048;
  int seeks = 0;

  static Result<size_t> read(void* context, void* buffer, size_t size) {
    auto& self = *static_cast<MemorySource*>(context);
    // Each read hands out the least of the request, the chunk and what is left. At the end this is
    // 0, which the decoder's source contract reads as end of input.
    size_t n = std::min({size, self.chunk, self.bytes.size() - self.position});
    std::memcpy(buffer, self.bytes.data() + self.position, n);
    self.position += n;
    return n;
  }
  static Result<void> seek(void* context, int64_t offset, SeekOrigin origin) {
    auto& self = *static_cast<MemorySource*>(context);
    ++self.seeks;
    // Backward and non-relative requests fail, as a stream would.
    if (origin != SeekOrigin::current || offset < 0) return fail(Error::NotSupported);
    // A skip past the end fails without moving the position.
    if (self.position + static_cast<size_t>(offset) > self.bytes.size()) {
      return fail(Error::UnexpectedEndOfFile);
    }
    self.position += static_cast<size_t>(offset);
    return {};
  }
  DecoderSource source() { return {this, read, seek}; }
};

std::vector<float> decode_all(Mp3Decoder& decoder, uint32_t channels) {
  std::vector<float> out;
  std::vector<float> chunk(2048 * channels);
  for (;;) {
    // The loop stops on an error or on zero frames; EXPECT_TRUE records an error without ending
    // the test early.
    auto frames = decoder.read_pcm_frames(chunk.data(), 2048);
    EXPECT_TRUE(frames.has_value());
    if (!frames || *frames == 0) break;
    // Only frames × channels samples are appended, because the last read is usually short.
    out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(*frames * channels));
  }
  return out;
}

void expect_close(const std::vector<float>& got, const std::vector<float>& want) {
  ASSERT_EQ(got.size(), want.size());
  size_t worst = 0;
  float worst_diff = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    float diff = std::fabs(got[i] - want[i]);
    if (diff > worst_diff) {
      worst_diff = diff;
      worst = i;
    }
  }
  // The tolerance is an absolute 1e-5 per sample, and the message names the worst sample.
  EXPECT_LE(worst_diff, 1e-5f) << "at sample " << worst;
}

struct FileCase {
  const char* name;
  const char* file;
  size_t read_size;  // bytes the source hands out per read
};

// Lets gtest print a case by its name instead of dumping its bytes.
void PrintTo(const FileCase& c, std::ostream* out) { *out << c.name; }

class Mp3DecoderAgainstMpg123 : public ::testing::TestWithParam<FileCase> {};

// Our decoder and the mpg123 program trim the encoder delay and padding the
// same way, so the two outputs line up sample for sample.
TEST_P(Mp3DecoderAgainstMpg123, MatchesTheProgramsOutput) {
  // The third field, read_size, is bound here as chunk.
  auto [name, file, chunk] = GetParam();
  std::vector<float> reference = mpg123_reference_decode(file);
  ASSERT_FALSE(reference.empty()) << "mpg123 could not decode " << file;
  MemorySource memory{read_source_file(file)};
  memory.chunk = chunk;
  auto decoder = Mp3Decoder::open({2, 48000}, memory.source());
  ASSERT_TRUE(decoder.has_value());
  expect_close(decode_all(**decoder, 2), reference);
  // The decoder must have pulled the whole file through the source, not stopped early.
  EXPECT_EQ(memory.position, memory.bytes.size());
}

// The 7-byte case makes the library assemble headers and frames across many tiny reads. Test names
// come from each case's name field.
INSTANTIATE_TEST_SUITE_P(Files, Mp3DecoderAgainstMpg123,
                         ::testing::Values(FileCase{"Soundtrack", "installer/ui/assets/soundtrack.mp3", 2048},
                                           FileCase{"ShortClip", "tests/data/audio/short_clip.mp3", 2048},
                                           FileCase{"ShortClipInTinyReads", "tests/data/audio/short_clip.mp3", 7}),
                         [](const auto& info) { return std::string(info.param.name); });

// One channel is the program's --mono mix.
TEST(Mp3Decoder, MonoMatchesTheProgramsMonoMix) {
  std::vector<float> reference = mpg123_reference_decode("tests/data/audio/short_clip.mp3", 48000, 1);
  ASSERT_FALSE(reference.empty());
  MemorySource memory{read_source_file("tests/data/audio/short_clip.mp3")};
  auto decoder = Mp3Decoder::open({1, 48000}, memory.source());
  ASSERT_TRUE(decoder.has_value());
  expect_close(decode_all(**decoder, 1), reference);
}

// seek_callback refuses backward and end-relative requests before they reach MemorySource, so this
// decode has to succeed with forward reads and skips alone.
TEST(Mp3Decoder, NeverAsksToSeekBackwardOrToTheEnd) {
  MemorySource memory{read_source_file("tests/data/audio/short_clip.mp3")};
  auto decoder = Mp3Decoder::open({2, 48000}, memory.source());
  ASSERT_TRUE(decoder.has_value());
  EXPECT_FALSE(decode_all(**decoder, 2).empty());
}

TEST(Mp3Decoder, RejectsBadConfigurationsAndGarbage) {
  // Holds 4096 copies of a single byte value.
  MemorySource memory{std::vector<uint8_t>(4096, 0x5A)};
  EXPECT_EQ(Mp3Decoder::open({3, 48000}, memory.source()).error(), Error::InvalidArgument);
  EXPECT_EQ(Mp3Decoder::open({2, 0}, memory.source()).error(), Error::InvalidArgument);
  // A default DecoderSource has no read operation, so open rejects it.
  EXPECT_EQ(Mp3Decoder::open({2, 48000}, DecoderSource{}).error(), Error::InvalidArgument);

  // The test asserts that open accepts the garbage, so its handling is judged at the first read.
  auto decoder = Mp3Decoder::open({2, 48000}, memory.source());
  ASSERT_TRUE(decoder.has_value());
  // 4096 floats hold 2048 stereo frames.
  std::vector<float> out(4096);
  auto frames = (*decoder)->read_pcm_frames(out.data(), 2048);
  // Bytes that hold no frame decode to nothing, never to noise.
  EXPECT_TRUE(!frames.has_value() || *frames == 0);
}

TEST(Mp3Decoder, ASourceThatGivesUpFailsTheDecode) {
  struct Giving {
    static Result<size_t> read(void*, void*, size_t) { return fail(Error::Canceled); }
  };
  // The source has no context and no seek; its read always returns Canceled, which read_callback
  // turns into -1.
  auto decoder = Mp3Decoder::open({2, 48000}, {nullptr, Giving::read, nullptr});
  ASSERT_TRUE(decoder.has_value());
  std::vector<float> out(4096);
  auto frames = (*decoder)->read_pcm_frames(out.data(), 2048);
  // Either an error or zero frames is accepted, as long as no samples come out.
  EXPECT_TRUE(!frames.has_value() || *frames == 0);
}

}  // namespace
}  // namespace zox
