#pragma once
// The widest fast path of the width scanners: whole 64-byte chunks of ASCII
// text measured with vector instructions, no decoding and no table lookups.
// The scanners call take_ascii_chunks; the variants behind it are declared
// here so that tests can hold them against each other.

#include <cstddef>
#include <cstdint>
#include <span>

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
// Every x86-64 processor has SSE2.
size_t take_ascii_chunks_sse2(const unsigned char* p, size_t max_bytes, uint8_t tab_width,
                              ChunkBytes accept, uint64_t& columns);
// Only on processors that have AVX2 (cpu_has_avx2).
size_t take_ascii_chunks_avx2(const unsigned char* p, size_t max_bytes, uint8_t tab_width,
                              ChunkBytes accept, uint64_t& columns);
bool cpu_has_avx2();
// Only on processors that have AVX-512BW and POPCNT (cpu_has_avx512bw): one
// 64-byte compare per chunk, the matching bytes counted with popcount.
size_t take_ascii_chunks_avx512bw(const unsigned char* p, size_t max_bytes, uint8_t tab_width,
                                  ChunkBytes accept, uint64_t& columns);
bool cpu_has_avx512bw();
// Only on processors that also have AVX-512VBMI (cpu_has_avx512vbmi): the
// columns of each byte looked up in a table held in two registers.
size_t take_ascii_chunks_avx512vbmi(const unsigned char* p, size_t max_bytes, uint8_t tab_width,
                                    ChunkBytes accept, uint64_t& columns);
bool cpu_has_avx512vbmi();
#endif

using TakeAsciiChunks = size_t (*)(const unsigned char* p, size_t max_bytes, uint8_t tab_width,
                                   ChunkBytes accept, uint64_t& columns);

struct AsciiChunkPath {
  const char* name;
  TakeAsciiChunks take;
  bool (*available)();  // whether this processor can run it
};

// Every variant built into the program, narrowest first; take_ascii_chunks
// runs the last one the processor can run.
std::span<const AsciiChunkPath> ascii_chunk_paths();

}  // namespace zox
