#include "tui/text/ascii_chunks.h"

#include <algorithm>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace zox {

size_t take_ascii_chunks_portable(const unsigned char* p, size_t max_bytes, uint8_t tab_width,
                                  ChunkBytes accept, uint64_t& columns) {
  size_t taken = 0;
  for (; max_bytes - taken >= 64; taken += 64) {
    uint64_t chunk_columns = 0;
    for (size_t i = taken; i < taken + 64; i++) {
      unsigned char byte = p[i];
      bool printable = byte >= 0x20 && byte < 0x7F;
      if (accept == ChunkBytes::printable ? !printable : byte >= 0x80) return taken;
      chunk_columns += printable ? 1 : byte == '\t' ? tab_width : 0;
    }
    columns += chunk_columns;
  }
  return taken;
}

#if defined(__x86_64__)

// Both vector variants count in byte lanes, at most 4 per lane and chunk, so
// a round of 63 chunks cannot overflow them; then the lanes are summed.
constexpr size_t kChunksPerRound = 63;

size_t take_ascii_chunks_sse2(const unsigned char* p, size_t max_bytes, uint8_t tab_width,
                              ChunkBytes accept, uint64_t& columns) {
  const __m128i one = _mm_set1_epi8(1);
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i tab = _mm_set1_epi8('\t');
  auto load = [p](size_t at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at)); };
  auto lane_sum = [](__m128i counts) {
    __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
    return static_cast<uint64_t>(_mm_cvtsi128_si64(sums)) +
           static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  };
  size_t taken = 0;
  while (max_bytes - taken >= 64) {
    size_t round_end = taken + std::min<size_t>((max_bytes - taken) & ~size_t{63}, kChunksPerRound * 64);
    __m128i printable = _mm_setzero_si128();
    __m128i tabs = _mm_setzero_si128();
    size_t at = taken;
    for (; at < round_end; at += 64) {
      __m128i v0 = load(at), v1 = load(at + 16), v2 = load(at + 32), v3 = load(at + 48);
      // b + 1 > 0x20 as signed bytes holds exactly for 0x20..0x7E.
      __m128i p0 = _mm_cmpgt_epi8(_mm_add_epi8(v0, one), space);
      __m128i p1 = _mm_cmpgt_epi8(_mm_add_epi8(v1, one), space);
      __m128i p2 = _mm_cmpgt_epi8(_mm_add_epi8(v2, one), space);
      __m128i p3 = _mm_cmpgt_epi8(_mm_add_epi8(v3, one), space);
      if (accept == ChunkBytes::printable) {
        __m128i all = _mm_and_si128(_mm_and_si128(p0, p1), _mm_and_si128(p2, p3));
        if (_mm_movemask_epi8(all) != 0xFFFF) break;
      } else {
        __m128i any = _mm_or_si128(_mm_or_si128(v0, v1), _mm_or_si128(v2, v3));
        if (_mm_movemask_epi8(any) != 0) break;
        tabs = _mm_sub_epi8(tabs, _mm_cmpeq_epi8(v0, tab));
        tabs = _mm_sub_epi8(tabs, _mm_cmpeq_epi8(v1, tab));
        tabs = _mm_sub_epi8(tabs, _mm_cmpeq_epi8(v2, tab));
        tabs = _mm_sub_epi8(tabs, _mm_cmpeq_epi8(v3, tab));
      }
      printable = _mm_sub_epi8(printable, _mm_add_epi8(_mm_add_epi8(p0, p1), _mm_add_epi8(p2, p3)));
    }
    columns += lane_sum(printable) + lane_sum(tabs) * tab_width;
    taken = at;
    if (at < round_end) break;
  }
  return taken;
}

__attribute__((target("avx2"))) size_t take_ascii_chunks_avx2(const unsigned char* p,
                                                              size_t max_bytes, uint8_t tab_width,
                                                              ChunkBytes accept,
                                                              uint64_t& columns) {
  const __m256i one = _mm256_set1_epi8(1);
  const __m256i space = _mm256_set1_epi8(0x20);
  const __m256i tab = _mm256_set1_epi8('\t');
  const __m256i zero = _mm256_setzero_si256();
  size_t taken = 0;
  while (max_bytes - taken >= 64) {
    size_t round_end = taken + std::min<size_t>((max_bytes - taken) & ~size_t{63}, kChunksPerRound * 64);
    __m256i printable = zero;
    __m256i tabs = zero;
    size_t at = taken;
    for (; at < round_end; at += 64) {
      __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at));
      __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at + 32));
      __m256i p0 = _mm256_cmpgt_epi8(_mm256_add_epi8(v0, one), space);
      __m256i p1 = _mm256_cmpgt_epi8(_mm256_add_epi8(v1, one), space);
      if (accept == ChunkBytes::printable) {
        if (_mm256_movemask_epi8(_mm256_and_si256(p0, p1)) != -1) break;
      } else {
        if (_mm256_movemask_epi8(_mm256_or_si256(v0, v1)) != 0) break;
        tabs = _mm256_sub_epi8(tabs, _mm256_cmpeq_epi8(v0, tab));
        tabs = _mm256_sub_epi8(tabs, _mm256_cmpeq_epi8(v1, tab));
      }
      printable = _mm256_sub_epi8(printable, _mm256_add_epi8(p0, p1));
    }
    // Printable counts in the low and tab counts in the high half of each
    // 64-bit lane sum, so one horizontal add gives both.
    __m256i sums = _mm256_add_epi64(_mm256_sad_epu8(printable, zero),
                                    _mm256_slli_epi64(_mm256_sad_epu8(tabs, zero), 32));
    __m128i half = _mm_add_epi64(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
    uint64_t both = static_cast<uint64_t>(_mm_cvtsi128_si64(half)) +
                    static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(half, half)));
    columns += (both & 0xFFFFFFFF) + (both >> 32) * tab_width;
    taken = at;
    if (at < round_end) break;
  }
  return taken;
}

bool cpu_has_avx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

size_t take_ascii_chunks(const unsigned char* p, size_t max_bytes, uint8_t tab_width,
                         ChunkBytes accept, uint64_t& columns) {
  if (cpu_has_avx2()) return take_ascii_chunks_avx2(p, max_bytes, tab_width, accept, columns);
  return take_ascii_chunks_sse2(p, max_bytes, tab_width, accept, columns);
}

#else

size_t take_ascii_chunks(const unsigned char* p, size_t max_bytes, uint8_t tab_width,
                         ChunkBytes accept, uint64_t& columns) {
  return take_ascii_chunks_portable(p, max_bytes, tab_width, accept, columns);
}

#endif

}  // namespace zox
