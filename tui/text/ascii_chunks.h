#pragma once
// The widest fast path of the width scanners: whole 64-byte chunks of ASCII
// text measured with vector instructions, no decoding and no table lookups.
// The scanners call take_ascii_chunks; the variants behind it are declared
// here so that tests can hold them against each other.

#include <cstddef>
#include <cstdint>

namespace zox {

enum class ChunkBytes : uint8_t {
  printable,  // stop at the first chunk with a byte outside 0x20..0x7E
  ascii,      // stop at the first chunk with a byte of 0x80 or more
};

// Takes whole 64-byte chunks from p, at most max_bytes, while they hold only
// the accepted bytes, adds their columns (printable bytes 1, TAB tab_width,
// other controls 0) to columns and returns the bytes taken. Each byte of such
// a chunk but the last is a cluster of its own, or half of a CR LF, which is
// 0 wide either way; the caller settles the last byte against what follows.
size_t take_ascii_chunks(const unsigned char* p, size_t max_bytes, uint8_t tab_width,
                         ChunkBytes accept, uint64_t& columns);

// One byte at a time, for any processor.
size_t take_ascii_chunks_portable(const unsigned char* p, size_t max_bytes, uint8_t tab_width,
                                  ChunkBytes accept, uint64_t& columns);

#if defined(__x86_64__)
size_t take_ascii_chunks_sse2(const unsigned char* p, size_t max_bytes, uint8_t tab_width,
                              ChunkBytes accept, uint64_t& columns);
// Only on processors that have AVX2 (cpu_has_avx2).
size_t take_ascii_chunks_avx2(const unsigned char* p, size_t max_bytes, uint8_t tab_width,
                              ChunkBytes accept, uint64_t& columns);
bool cpu_has_avx2();
#endif

}  // namespace zox
