// deps: zox_firmware
// Reading the firmware's listing at its largest: 256 KiB with about 4,000
// entries. Goals: the parse within 3x of the least a reader that keeps the
// listing must do (copy the text into a string of its own and cut it into
// lines with memchr), with at most one allocation per entry plus a constant;
// a comparison of two such states within 2x of one parse.
//
// The heap is the C library's, as in the installer, with one setting fixed:
// every block of 128 KiB or more is mapped fresh and given back when freed,
// as the installer's one parse of a listing meets it. Left to itself, the
// library moves that threshold up after the first such block is freed and
// then trims the top of its heap or keeps it depending on what earlier
// benchmarks of this program left there, so the parse, whose listing copy
// and entry list pass the trim threshold together where the baseline's do
// not, faulted in its pages in some runs and not in others: its time fell
// into two clusters a factor of twenty apart on a machine where a page fault
// is dear. With the threshold fixed both sides fault in every page they
// write, every time; the counts of those faults ("parse_faults",
// "copy_and_split_faults") stand beside the times, since what a fault costs
// differs far more between machines than the parse does.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "bench/allocation_counter.h"
#include "bench/taking_turns.h"
#include "installer/firmware/firmware_state.h"

namespace zox {
namespace {

constexpr int kEntries = 4000;

// BootCurrent, Timeout, an order naming every entry, then the entries with
// labels and device paths of varied length, filled up to 256 KiB.
const std::string& large_listing() {
  static const std::string text = [] {
    std::string t = "BootCurrent: 0001\nTimeout: 3 seconds\nBootOrder: ";
    char number[8];
    for (int i = 0; i < kEntries; ++i) {
      std::snprintf(number, sizeof number, "%s%04X", i ? "," : "", i);
      t += number;
    }
    t += '\n';
    const size_t budget = (kFirmwareOutputMax - t.size()) / kEntries;
    for (int i = 0; i < kEntries; ++i) {
      std::string line;
      char head[64];
      std::snprintf(head, sizeof head, "Boot%04X%c Entry %d\t", i, i % 7 ? '*' : ' ', i);
      line = head;
      line += i % 2 ? "HD(1,GPT,6d1a5c2e-8f0b-4a51-9c3e-2b7d4e9f1a60,0x800,0x32000)/File(\\EFI\\" :
                      "PciRoot(0x0)/Pci(0x14,0x0)/USB(16,0)/";
      while (line.size() + 1 < budget) line += 'x';
      line.resize(budget - 1);
      t += line;
      t += '\n';
    }
    return t;
  }();
  return text;
}

void BM_ParseFirmwareState(benchmark::State& state) {
  const std::string& text = large_listing();
  uint64_t allocations = 0;
  size_t entries = 0;
  for (auto _ : state) {
    uint64_t before = bench::g_allocations.load(std::memory_order_relaxed);
    auto parsed = parse_firmware_state(text);
    allocations = bench::g_allocations.load(std::memory_order_relaxed) - before;
    if (!parsed) {
      state.SkipWithError("the listing did not parse");
      return;
    }
    entries = parsed->entries.size();
    benchmark::DoNotOptimize(parsed->entries.data());
  }
  state.counters["bytes"] = static_cast<double>(text.size());
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["allocations"] = static_cast<double>(allocations);
  state.counters["allocations_beyond_one_per_entry"] =
      static_cast<double>(allocations) - static_cast<double>(entries);
}
BENCHMARK(BM_ParseFirmwareState)->Unit(benchmark::kMicrosecond);

// The baseline: the text copied into a string of its own and cut into lines
// with memchr, each line kept as a view in a list reserved for them, both
// made afresh each time on the same heap, as a parse makes its own.
bool copy_and_split(const std::string& listing) {
  std::string text = listing;
  std::vector<std::string_view> lines;
  lines.reserve(kEntries + 8);
  const char* cursor = text.data();
  const char* end = cursor + text.size();
  while (cursor < end) {
    const char* newline = static_cast<const char*>(std::memchr(cursor, '\n', end - cursor));
    if (newline == nullptr) newline = end;
    lines.emplace_back(cursor, newline - cursor);
    cursor = newline + 1;
  }
  benchmark::DoNotOptimize(lines.data());
  benchmark::ClobberMemory();
  return lines.size() > kEntries;
}

// The parse and the baseline taking turns (bench/taking_turns.h).
void BM_ParseAgainstCopyAndSplit(benchmark::State& state) {
  const std::string& text = large_listing();
  bench::TakingTurns turns;
  auto parse = [&] {
    auto parsed = parse_firmware_state(text);
    benchmark::DoNotOptimize(parsed);
    return parsed.has_value();
  };
  for (auto _ : state) {
    if (!turns.pair(parse, [&] { return copy_and_split(text); })) {
      state.SkipWithError("the listing did not parse");
      return;
    }
  }
  turns.report(state, "parse", "copy_and_split");
}
BENCHMARK(BM_ParseAgainstCopyAndSplit)->MinTime(0.2)->Unit(benchmark::kMicrosecond);

void BM_FirmwareStateEqual(benchmark::State& state) {
  auto a = parse_firmware_state(large_listing());
  auto b = parse_firmware_state(large_listing());
  if (!a || !b) {
    state.SkipWithError("the listing did not parse");
    return;
  }
  for (auto _ : state) {
    bool same = firmware_state_equal(*a, *b);
    if (!same) {
      state.SkipWithError("two parses of one listing differ");
      return;
    }
    benchmark::DoNotOptimize(same);
  }
}
BENCHMARK(BM_FirmwareStateEqual)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zox

int main(int argc, char** argv) {
  // Fixed before any allocation of the benchmarks: see the top of the file.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
