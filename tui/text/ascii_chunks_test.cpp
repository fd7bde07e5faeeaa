#include "tui/text/ascii_chunks.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace zox {
namespace {

struct ChunkCase {
  const char* name;
  std::string text;
  ChunkBytes accept;
  size_t taken;
  uint64_t columns;  // with tab width 3
};

std::string repeat(std::string_view piece, size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += piece;
  out.resize(bytes);
  return out;
}

std::string with_byte_at(std::string text, size_t at, char byte) {
  text[at] = byte;
  return text;
}

}  // namespace

void PrintTo(const AsciiChunkPath& path, std::ostream* out) { *out << path.name; }

namespace {

// Each width path is held against the portable one; a path this processor
// cannot run is skipped, never run.
class AsciiChunkPathTest : public ::testing::TestWithParam<AsciiChunkPath> {
 protected:
  void SetUp() override {
    if (!GetParam().available()) GTEST_SKIP() << GetParam().name << " is not supported by this processor";
  }

  // The path answers like the portable one for both kinds of chunk, from
  // the first `starts` offsets and with budgets cut at and between chunk ends.
  void expect_same_as_portable(std::string_view text, uint8_t tab_width, const std::string& what,
                               size_t starts = 1) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (ChunkBytes accept : {ChunkBytes::printable, ChunkBytes::ascii}) {
      for (size_t start = 0; start < std::min(starts, text.size()); ++start) {
        size_t rest = text.size() - start;
        for (size_t max_bytes : {rest, rest / 2, rest & ~size_t{63}, std::min<size_t>(rest, 64)}) {
          uint64_t want_columns = 5;
          size_t want = take_ascii_chunks_portable(bytes + start, max_bytes, tab_width, accept, want_columns);
          uint64_t columns = 5;
          size_t got = GetParam().take(bytes + start, max_bytes, tab_width, accept, columns);
          if (got != want || columns != want_columns) {
            ADD_FAILURE() << what << " from offset " << start << " within " << max_bytes
                          << (accept == ChunkBytes::printable ? " printable" : " ascii") << ": took " << got
                          << " bytes and " << columns << " columns, want " << want << " and " << want_columns;
            return;
          }
        }
      }
    }
  }
};

// Long enough for several rounds of lane counting (63 chunks each).
TEST_P(AsciiChunkPathTest, CountsLikeTheTable) {
  const ChunkCase cases[] = {
      {"printable", repeat("word ", 10000), ChunkBytes::printable, 9984, 9984},
      {"tabs and controls", repeat("ab\tc\r\n\x01", 10000), ChunkBytes::ascii, 9984,
       9984 / 7 * 6 + 2},  // whole pieces, then "ab"
      {"tabs stop printable chunks", repeat("ab\tc\r\n\x01", 10000), ChunkBytes::printable, 0, 0},
      {"high byte", with_byte_at(repeat("x", 10000), 9000, '\x80'), ChunkBytes::ascii, 8960, 8960},
      {"control in printable", with_byte_at(repeat("x", 10000), 4100, '\n'), ChunkBytes::printable,
       4096, 4096},
      {"DEL", with_byte_at(repeat("x", 300), 70, '\x7f'), ChunkBytes::printable, 64, 64},
      {"short", "abc", ChunkBytes::ascii, 0, 0},
  };
  for (const ChunkCase& c : cases) {
    const auto* p = reinterpret_cast<const unsigned char*>(c.text.data());
    uint64_t columns = 0;
    EXPECT_EQ(GetParam().take(p, c.text.size(), 3, c.accept, columns), c.taken) << c.name;
    EXPECT_EQ(columns, c.columns) << c.name;
  }
}

// A text of tabs only gives every byte the whole tab width: at the widest
// widths the columns of a few chunks no longer fit the byte counters a
// vector path may add them up in.
TEST_P(AsciiChunkPathTest, TabsAtTheWidestWidths) {
  const std::string tabs(64 * 8 + 5, '\t');
  const auto* p = reinterpret_cast<const unsigned char*>(tabs.data());
  for (unsigned tab_width : {1u, 8u, 63u, 64u, 85u, 255u}) {
    uint64_t columns = 0;
    EXPECT_EQ(GetParam().take(p, tabs.size(), static_cast<uint8_t>(tab_width), ChunkBytes::ascii, columns), 64u * 8)
        << tab_width;
    EXPECT_EQ(columns, 64u * 8 * tab_width) << tab_width;
  }
}

// Text the width tests and the fuzz target know to be hard, set into plain
// text at every offset of a few chunks: marks, CJK, emoji sequences, flags,
// Indic and Hangul, C1 controls, broken UTF-8, DEL, NUL, CR LF and TAB.
std::vector<std::string> unicode_corpus() {
  std::vector<std::string> corpus = {
      "e\xCC\x81", "\xE4\xB8\xAD\xE6\x96\x87", "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9",
      "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", "\xE0\xA4\x95\xE0\xA5\x8D\xE0\xA4\xB7", "\xED\x95\x9C",
      "\xE2\x9D\xA4\xEF\xB8\x8F", "\xC2\x85", "\x80", "\xFF", "\xF0\x9F", "\x7F", std::string(1, '\0'),
      "\r\n", "\t", "\x1B[0m",
  };
  // The fuzz target's corpus holds the inputs it found interesting.
  const char* root = std::getenv("ZOX_SOURCE_DIR");
  std::filesystem::path dir = std::filesystem::path(root != nullptr ? root : ".") / "fuzz/corpus/text_width";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (bytes.size() > 2) corpus.push_back(bytes.substr(2, 512));  // the text after the two option bytes
  }
  return corpus;
}

TEST_P(AsciiChunkPathTest, MatchesPortableOnUnicodeCorpus) {
  std::vector<std::string> corpus = unicode_corpus();
  ASSERT_GT(corpus.size(), 16u) << "the fuzz corpus was not found";
  const std::string filler = repeat("plain text, with words ", 320 + 64);
  for (const std::string& sample : corpus) {
    for (size_t at = 0; at + sample.size() <= filler.size(); ++at) {
      std::string text = filler;
      text.replace(at, sample.size(), sample);
      expect_same_as_portable(text, 4, "sample at " + std::to_string(at));
      if (HasFailure()) return;
    }
  }
}

// Random printable text with one control or high byte at every offset, and
// fully random bytes.
TEST_P(AsciiChunkPathTest, MatchesPortableWithAControlAtEveryOffset) {
  std::mt19937 rng(22);
  std::string base(256 + 64, ' ');
  for (char& c : base) c = static_cast<char>(0x20 + rng() % 95);
  for (unsigned char odd : {0x00, 0x09, 0x0A, 0x0D, 0x1F, 0x7F, 0x80, 0xC3, 0xFF}) {
    for (size_t at = 0; at < base.size(); ++at) {
      std::string text = with_byte_at(base, at, static_cast<char>(odd));
      std::string_view view = text;
      const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
      for (ChunkBytes accept : {ChunkBytes::printable, ChunkBytes::ascii}) {
        uint64_t want_columns = 0, columns = 0;
        size_t want = take_ascii_chunks_portable(bytes, view.size(), 7, accept, want_columns);
        ASSERT_EQ(GetParam().take(bytes, view.size(), 7, accept, columns), want)
            << "byte " << int(odd) << " at " << at;
        ASSERT_EQ(columns, want_columns) << "byte " << int(odd) << " at " << at;
      }
    }
  }
  for (int round = 0; round < 50; ++round) {
    std::string text(64 * 9 + rng() % 64, ' ');
    // Mostly ASCII controls and text, so that whole chunks are taken too.
    for (char& c : text) c = static_cast<char>(rng() % 50 == 0 ? rng() % 256 : rng() % 128 < 8 ? rng() % 32 : 0x20 + rng() % 95);
    expect_same_as_portable(text, static_cast<uint8_t>(rng() % 256), "random round " + std::to_string(round),
                            text.size());
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(EveryPath, AsciiChunkPathTest, ::testing::ValuesIn(ascii_chunk_paths()),
                         [](const ::testing::TestParamInfo<AsciiChunkPath>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace zox
