#include "tui/text/ascii_chunks.h"

#include <gtest/gtest.h>

#include <string>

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

// Long enough for several rounds of lane counting (63 chunks each).
TEST(AsciiChunks, EveryVariantCountsTheSame) {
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
    EXPECT_EQ(take_ascii_chunks_portable(p, c.text.size(), 3, c.accept, columns), c.taken) << c.name;
    EXPECT_EQ(columns, c.columns) << c.name;
    columns = 0;
    EXPECT_EQ(take_ascii_chunks(p, c.text.size(), 3, c.accept, columns), c.taken) << c.name;
    EXPECT_EQ(columns, c.columns) << c.name;
#if defined(__x86_64__)
    columns = 0;
    EXPECT_EQ(take_ascii_chunks_sse2(p, c.text.size(), 3, c.accept, columns), c.taken) << c.name;
    EXPECT_EQ(columns, c.columns) << c.name;
    if (cpu_has_avx2()) {
      columns = 0;
      EXPECT_EQ(take_ascii_chunks_avx2(p, c.text.size(), 3, c.accept, columns), c.taken) << c.name;
      EXPECT_EQ(columns, c.columns) << c.name;
    }
#endif
  }
}

}  // namespace
}  // namespace zox
