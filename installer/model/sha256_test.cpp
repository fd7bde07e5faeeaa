#include "installer/model/sha256.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace zox {
namespace {

// The digest that coreutils' sha256sum prints for the bytes.
std::string sha256sum_of(const std::string& bytes) {
  char path[] = "/tmp/zox-sha256-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  FILE* file = fdopen(fd, "w");
  fwrite(bytes.data(), 1, bytes.size(), file);
  fclose(file);
  std::string command = std::string("/usr/bin/sha256sum --binary ") + path;
  FILE* pipe = popen(command.c_str(), "r");
  std::string line(200, '\0');
  size_t got = fread(line.data(), 1, line.size(), pipe);
  pclose(pipe);
  unlink(path);
  return line.substr(0, std::min<size_t>(got, 64));
}

std::string pattern(size_t size) {
  std::string bytes(size, '\0');
  uint32_t state = 12345;
  for (char& byte : bytes) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

// Lengths around the 64-byte block and its 55/56-byte padding edge.
TEST(Sha256, AgreesWithSha256sum) {
  for (size_t size : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 1u << 20}) {
    std::string bytes = pattern(size);
    std::string expected = sha256sum_of(bytes);
    ASSERT_EQ(expected.size(), kSha256HexSize);
    EXPECT_EQ(*sha256_hex(bytes), expected) << size;

    // The same bytes fed in uneven pieces, including empty ones.
    Sha256Hasher hasher = *Sha256Hasher::create();
    size_t offset = 0;
    for (size_t piece = 0; offset < bytes.size(); piece = (piece * 7 + 3) % 1000) {
      size_t take = std::min(piece, bytes.size() - offset);
      ASSERT_TRUE(hasher.update(std::string_view(bytes).substr(offset, take)));
      offset += take;
    }
    EXPECT_EQ(*hasher.finish(), expected) << size;
    // A finished hasher starts over.
    ASSERT_TRUE(hasher.update(bytes));
    EXPECT_EQ(*hasher.finish(), expected) << size;
  }
}

TEST(Sha256, KnownDigest) {
  EXPECT_EQ(*sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace zox
