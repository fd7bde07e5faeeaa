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

#define ZOX_TARGET_AVX512 __attribute__((target("avx512f,avx512bw,popcnt")))

namespace {

ZOX_TARGET_AVX512 inline __m512i load_chunk(const unsigned char* p) { return _mm512_loadu_si512(p); }

// b - 0x20 is below 0x5F, unsigned, exactly for 0x20..0x7E.
ZOX_TARGET_AVX512 inline __m512i less_space(__m512i v) { return _mm512_sub_epi8(v, _mm512_set1_epi8(0x20)); }
ZOX_TARGET_AVX512 inline __mmask64 outside_printable(__m512i shifted) {
  return _mm512_cmpge_epu8_mask(shifted, _mm512_set1_epi8(0x5F));
}

// Columns of a chunk that holds only ASCII: its printable bytes and its tabs.
ZOX_TARGET_AVX512 inline void count_chunk(__m512i v, uint64_t& printable, uint64_t& tabs) {
  printable += static_cast<uint64_t>(_mm_popcnt_u64(~outside_printable(less_space(v))));
  tabs += static_cast<uint64_t>(_mm_popcnt_u64(_mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\t'))));
}

// Loads four chunks; false when one of them holds a byte of 0x80 or more.
ZOX_TARGET_AVX512 inline bool load_ascii_group(const unsigned char* q, __m512i& v0, __m512i& v1,
                                               __m512i& v2, __m512i& v3) {
  v0 = load_chunk(q);
  v1 = load_chunk(q + 64);
  v2 = load_chunk(q + 128);
  v3 = load_chunk(q + 192);
  return _mm512_movepi8_mask(_mm512_or_si512(_mm512_or_si512(v0, v1), _mm512_or_si512(v2, v3))) == 0;
}

}  // namespace

// Four chunks are tested together first, since text is nearly always
// accepted whole; a group that fails is taken again chunk by chunk, to find
// the first chunk that fails.
ZOX_TARGET_AVX512 size_t take_ascii_chunks_avx512bw(const unsigned char* p, size_t max_bytes,
                                                  uint8_t tab_width, ChunkBytes accept,
                                                  uint64_t& columns) {
  size_t taken = 0;
  if (accept == ChunkBytes::printable) {
    for (; max_bytes - taken >= 256; taken += 256) {
      const unsigned char* q = p + taken;
      __m512i largest = _mm512_max_epu8(
          _mm512_max_epu8(less_space(load_chunk(q)), less_space(load_chunk(q + 64))),
          _mm512_max_epu8(less_space(load_chunk(q + 128)), less_space(load_chunk(q + 192))));
      if (outside_printable(largest) != 0) break;
    }
    for (; max_bytes - taken >= 64; taken += 64) {
      if (outside_printable(less_space(load_chunk(p + taken))) != 0) break;
    }
    columns += taken;
    return taken;
  }
  uint64_t printable = 0;
  uint64_t tabs = 0;
  for (; max_bytes - taken >= 256; taken += 256) {
    __m512i v0, v1, v2, v3;
    if (!load_ascii_group(p + taken, v0, v1, v2, v3)) break;
    count_chunk(v0, printable, tabs);
    count_chunk(v1, printable, tabs);
    count_chunk(v2, printable, tabs);
    count_chunk(v3, printable, tabs);
  }
  for (; max_bytes - taken >= 64; taken += 64) {
    __m512i v = load_chunk(p + taken);
    if (_mm512_movepi8_mask(v) != 0) break;
    count_chunk(v, printable, tabs);
  }
  columns += printable + tabs * tab_width;
  return taken;
}

#define ZOX_TARGET_AVX512VBMI __attribute__((target("avx512f,avx512bw,avx512vbmi,popcnt")))

// The columns of every ASCII byte come from a 128-entry table (two registers,
// one byte lookup per byte), and sums of absolute differences add them up
// (one per group of four chunks, or per chunk when the tabs are too wide for
// a byte to hold four), so no count needs a compare or a mask. Printable
// chunks need no table: the compare of the AVX-512BW path is as cheap.
ZOX_TARGET_AVX512VBMI size_t take_ascii_chunks_avx512vbmi(const unsigned char* p, size_t max_bytes,
                                                          uint8_t tab_width, ChunkBytes accept,
                                                          uint64_t& columns) {
  if (accept == ChunkBytes::printable) {
    return take_ascii_chunks_avx512bw(p, max_bytes, tab_width, accept, columns);
  }
  alignas(64) unsigned char table[128];
  for (unsigned byte = 0; byte < 128; ++byte) {
    table[byte] = byte >= 0x20 && byte < 0x7F ? 1 : byte == '\t' ? tab_width : 0;
  }
  const __m512i low = _mm512_load_si512(table);
  const __m512i high = _mm512_load_si512(table + 64);
  const __m512i zero = _mm512_setzero_si512();
  auto columns_of = [&](__m512i v) ZOX_TARGET_AVX512VBMI { return _mm512_permutex2var_epi8(low, v, high); };
  // Each 64-bit lane of a chunk's sum is at most 8 x 255.
  auto chunk_sums = [&](__m512i v) ZOX_TARGET_AVX512VBMI { return _mm512_sad_epu8(columns_of(v), zero); };
  // Four chunks' columns fit in a byte (4 x 63) unless the tabs are wider.
  const bool group_fits_a_byte = tab_width <= 63;
  __m512i sums = zero;
  size_t taken = 0;
  for (; max_bytes - taken >= 256; taken += 256) {
    __m512i v0, v1, v2, v3;
    if (!load_ascii_group(p + taken, v0, v1, v2, v3)) break;
    if (group_fits_a_byte) {
      const __m512i group = _mm512_add_epi8(_mm512_add_epi8(columns_of(v0), columns_of(v1)),
                                            _mm512_add_epi8(columns_of(v2), columns_of(v3)));
      sums = _mm512_add_epi64(sums, _mm512_sad_epu8(group, zero));
    } else {
      sums = _mm512_add_epi64(sums, _mm512_add_epi64(_mm512_add_epi64(chunk_sums(v0), chunk_sums(v1)),
                                                     _mm512_add_epi64(chunk_sums(v2), chunk_sums(v3))));
    }
  }
  for (; max_bytes - taken >= 64; taken += 64) {
    __m512i v = load_chunk(p + taken);
    if (_mm512_movepi8_mask(v) != 0) break;
    sums = _mm512_add_epi64(sums, chunk_sums(v));
  }
  // Through memory: g++ 12's own lane extracts warn about uninitialised use.
  alignas(64) uint64_t lanes[8];
  _mm512_store_si512(lanes, sums);
  for (uint64_t lane : lanes) columns += lane;
  return taken;
}

#undef ZOX_TARGET_AVX512VBMI
#undef ZOX_TARGET_AVX512

bool cpu_has_avx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

bool cpu_has_avx512bw() {
  static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("popcnt");
  return has;
}

bool cpu_has_avx512vbmi() {
  static const bool has = cpu_has_avx512bw() && __builtin_cpu_supports("avx512vbmi");
  return has;
}

namespace {
bool always() { return true; }
constexpr AsciiChunkPath kPaths[] = {
    {"portable", take_ascii_chunks_portable, always},
    {"sse2", take_ascii_chunks_sse2, always},
    {"avx2", take_ascii_chunks_avx2, cpu_has_avx2},
    {"avx512bw", take_ascii_chunks_avx512bw, cpu_has_avx512bw},
    {"avx512vbmi", take_ascii_chunks_avx512vbmi, cpu_has_avx512vbmi},
};
}  // namespace

#else

namespace {
bool always() { return true; }
constexpr AsciiChunkPath kPaths[] = {{"portable", take_ascii_chunks_portable, always}};
}  // namespace

#endif

std::span<const AsciiChunkPath> ascii_chunk_paths() { return kPaths; }

namespace {
TakeAsciiChunks widest_available_path() {
  TakeAsciiChunks chosen = take_ascii_chunks_portable;
  for (const AsciiChunkPath& path : kPaths)
    if (path.available()) chosen = path.take;
  return chosen;
}
}  // namespace

size_t take_ascii_chunks(const unsigned char* p, size_t max_bytes, uint8_t tab_width,
                         ChunkBytes accept, uint64_t& columns) {
  static const TakeAsciiChunks chosen = widest_available_path();
  return chosen(p, max_bytes, tab_width, accept, columns);
}

}  // namespace zox
