// deps: zox_text
// Grapheme segmentation and display width against ICU's character break
// iterator and utf8proc, on the same corpora: plain ASCII text, and a mix of
// Latin with accents, CJK, emoji (with ZWJ sequences, skin tones and flags)
// and Devanagari. ICU only segments; utf8proc segments and looks up a width
// per code point, as ours segments and measures every cluster.
//
// Goals: at least 3x utf8proc on mixed text, the peer that does the same
// work (the two taking turns in BM_MixedAgainstUtf8procTakingTurns; ICU,
// which only segments, beside it in BM_MixedAgainstIcuTakingTurns);
// text_width on ASCII within 2x of memchr over the same bytes (the two taking turns in
// BM_AsciiWidthTakingTurns; each alone in BM_ZoxTextWidth/0 and BM_Memchr/0).

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include <unicode/ubrk.h>
#include <unicode/utext.h>
#include <utf8proc.h>

#include "bench/taking_turns.h"
#include "tui/text/ascii_chunks.h"
#include "tui/text/width.h"

namespace {

using namespace zox;

constexpr size_t kCorpusBytes = 256 * 1024;

const std::string& ascii_corpus() {
  static const std::string text = [] {
    const char* words[] = {"the ", "installer ", "writes ", "a ", "partition ", "table, ",
                           "then ", "copies ", "the ", "image.\n", "Disk ", "/dev/nvme0n1 ",
                           "(512 GiB)\t", "is ", "free; ", "continue? "};
    std::string out;
    unsigned i = 0;
    while (out.size() < kCorpusBytes) out += words[(i++ * 7) % std::size(words)];
    return out;
  }();
  return text;
}

const std::string& mixed_corpus() {
  static const std::string text = [] {
    const char* pieces[] = {
        "Grüße aus Zürich, ",            // Latin with precomposed letters
        "e\xCC\x81t\xC3\xA9 ",           // combining acute
        "\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97\xE7\xAC\xA6 ",  // CJK
        "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD ",                  // thumbs up, skin tone
        "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7 ",  // family
        "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA ",                  // flag
        "\xE0\xA4\x95\xE0\xA5\x8D\xE0\xA4\xB7\xE0\xA4\xBF ",  // Devanagari conjunct
        "\xE2\x9D\xA4\xEF\xB8\x8F ",                          // heart, VS16
        "plain words in between ",
        "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4 ",              // Hangul
    };
    std::string out;
    unsigned i = 0;
    while (out.size() < kCorpusBytes) out += pieces[(i++ * 3) % std::size(pieces)];
    return out;
  }();
  return text;
}

const std::string& corpus(int which) { return which == 0 ? ascii_corpus() : mixed_corpus(); }

void label(benchmark::State& state, const std::string& text) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetLabel(state.range(0) == 0 ? "ascii" : "mixed");
}

void BM_ZoxTextWidth(benchmark::State& state) {
  const std::string& text = corpus(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(text_width(text, 2, false, WidthMethod::unicode));
  }
  label(state, text);
}
BENCHMARK(BM_ZoxTextWidth)->Arg(0)->Arg(1);

// Ours over one text: every cluster found and measured.
uint32_t zox_columns(const std::string& text) {
  GraphemeWalker walker(text, 2, WidthMethod::unicode);
  GraphemeCluster cluster;
  uint32_t columns = 0;
  while (walker.next(cluster)) columns += cluster.width;
  return columns;
}

void BM_ZoxWalkClusters(benchmark::State& state) {
  const std::string& text = corpus(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(zox_columns(text));
  label(state, text);
}
BENCHMARK(BM_ZoxWalkClusters)->Arg(0)->Arg(1);

void BM_ZoxScanSpans(benchmark::State& state) {
  const std::string& text = corpus(static_cast<int>(state.range(0)));
  std::vector<GraphemeSpan> spans;
  for (auto _ : state) {
    spans.clear();
    benchmark::DoNotOptimize(scan_grapheme_spans(text, 2, false, WidthMethod::unicode, spans));
  }
  label(state, text);
}
BENCHMARK(BM_ZoxScanSpans)->Arg(0)->Arg(1);

void BM_ZoxMeasure(benchmark::State& state) {
  const std::string& text = corpus(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(text_measure(text, UINT32_MAX, 2, false, WidthMethod::unicode));
  }
  label(state, text);
}
BENCHMARK(BM_ZoxMeasure)->Arg(0)->Arg(1);

// ICU's character break iterator over one text; closed with the object.
class IcuCharacterBreaks {
 public:
  explicit IcuCharacterBreaks(const std::string& text) {
    breaks_ = ubrk_open(UBRK_CHARACTER, "en", nullptr, 0, &status_);
    utext_ = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status_);
    ubrk_setUText(breaks_, utext_, &status_);
  }
  ~IcuCharacterBreaks() {
    ubrk_close(breaks_);
    utext_close(utext_);
  }
  IcuCharacterBreaks(const IcuCharacterBreaks&) = delete;
  IcuCharacterBreaks& operator=(const IcuCharacterBreaks&) = delete;

  // The error of the set-up, or nullptr.
  const char* error() const { return U_FAILURE(status_) ? u_errorName(status_) : nullptr; }
  int32_t count() {
    int32_t count = 0;
    ubrk_first(breaks_);
    while (ubrk_next(breaks_) != UBRK_DONE) count++;
    return count;
  }

 private:
  UErrorCode status_ = U_ZERO_ERROR;
  UBreakIterator* breaks_ = nullptr;
  UText* utext_ = nullptr;
};

void BM_IcuCharacterBreak(benchmark::State& state) {
  const std::string& text = corpus(static_cast<int>(state.range(0)));
  IcuCharacterBreaks breaks(text);
  if (breaks.error()) {
    state.SkipWithError(breaks.error());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(breaks.count());
  label(state, text);
}
BENCHMARK(BM_IcuCharacterBreak)->Arg(0)->Arg(1);

// utf8proc's segmentation and width over one text: a break test and a
// width lookup per code point, the same work as ours.
int64_t utf8proc_columns(const std::string& text) {
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  auto size = static_cast<utf8proc_ssize_t>(text.size());
  utf8proc_int32_t previous = -1;
  utf8proc_int32_t break_state = 0;
  int64_t clusters = 0;
  int64_t columns = 0;
  for (utf8proc_ssize_t pos = 0; pos < size;) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t length = utf8proc_iterate(bytes + pos, size - pos, &cp);
    if (length <= 0) {
      cp = 0xFFFD;
      length = 1;
    }
    if (previous < 0 || utf8proc_grapheme_break_stateful(previous, cp, &break_state)) clusters++;
    columns += utf8proc_charwidth(cp);
    previous = cp;
    pos += length;
  }
  benchmark::DoNotOptimize(clusters);
  return columns;
}

void BM_Utf8procGraphemes(benchmark::State& state) {
  const std::string& text = corpus(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(utf8proc_columns(text));
  label(state, text);
}
BENCHMARK(BM_Utf8procGraphemes)->Arg(0)->Arg(1);

// Each ASCII chunk path the processor can run, over the ASCII corpus.
void BM_AsciiChunkPath(benchmark::State& state) {
  const AsciiChunkPath& path = ascii_chunk_paths()[static_cast<size_t>(state.range(0))];
  if (!path.available()) {
    state.SkipWithError("not supported by this processor");
    return;
  }
  const std::string& text = ascii_corpus();
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (auto _ : state) {
    uint64_t columns = 0;
    benchmark::DoNotOptimize(path.take(bytes, text.size(), 2, ChunkBytes::ascii, columns));
    benchmark::DoNotOptimize(columns);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetLabel(path.name);
}
BENCHMARK(BM_AsciiChunkPath)->DenseRange(0, static_cast<int>(ascii_chunk_paths().size()) - 1);

// Memory-scan speed over the same bytes: a byte that never occurs.
void BM_Memchr(benchmark::State& state) {
  const std::string& text = corpus(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::memchr(text.data(), 0x01, text.size()));
  }
  label(state, text);
}
BENCHMARK(BM_Memchr)->Arg(0)->Arg(1);

// The ASCII width against memchr with the two taking turns in one loop
// (bench/taking_turns.h), eight calls a turn: what the goal compares, so
// that a stretch of load lands on both sides of a pair.
void BM_AsciiWidthTakingTurns(benchmark::State& state) {
  constexpr int kCalls = 8;
  const std::string& text = ascii_corpus();
  zox::bench::TakingTurns turns;
  for (auto _ : state) {
    turns.pair(
        [&] {
          for (int i = 0; i < kCalls; ++i) benchmark::DoNotOptimize(text_width(text, 2, false, WidthMethod::unicode));
          return true;
        },
        [&] {
          for (int i = 0; i < kCalls; ++i) benchmark::DoNotOptimize(std::memchr(text.data(), 0x01, text.size()));
          return true;
        });
  }
  turns.report(state, "width", "memchr");
}
BENCHMARK(BM_AsciiWidthTakingTurns);

// A peer's pass over the text and ours taking turns in one loop
// (bench/taking_turns.h), so that a stretch of load lands on both sides of a
// pair; "pair_ratio" is the peer's time against ours.
template <typename Peer>
void peer_against_ours(benchmark::State& state, const std::string& text, const char* name, Peer peer) {
  zox::bench::TakingTurns turns;
  for (auto _ : state) {
    turns.pair(
        [&] {
          benchmark::DoNotOptimize(peer());
          return true;
        },
        [&] {
          benchmark::DoNotOptimize(zox_columns(text));
          return true;
        });
  }
  turns.report(state, name, "ours");
}

// Ours against ICU on the mixed text: ICU only segments, so this stands
// beside the goal's comparison.
void BM_MixedAgainstIcuTakingTurns(benchmark::State& state) {
  const std::string& text = mixed_corpus();
  IcuCharacterBreaks breaks(text);
  if (breaks.error()) {
    state.SkipWithError(breaks.error());
    return;
  }
  peer_against_ours(state, text, "icu", [&] { return breaks.count(); });
}
BENCHMARK(BM_MixedAgainstIcuTakingTurns);

// Ours against utf8proc on the mixed text: the comparison the goal is held
// to, since utf8proc, like ours, finds the clusters and measures them.
void BM_MixedAgainstUtf8procTakingTurns(benchmark::State& state) {
  const std::string& text = mixed_corpus();
  peer_against_ours(state, text, "utf8proc", [&] { return utf8proc_columns(text); });
}
BENCHMARK(BM_MixedAgainstUtf8procTakingTurns);

}  // namespace

BENCHMARK_MAIN();
