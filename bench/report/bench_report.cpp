// Reads the JSON files the benchmarks wrote into one folder and prints one
// line per goal: what was measured, the figure's median over the runs with
// its lowest and highest, the goal, and whether it holds.
//
//   zox-bench-report <folder of benchmark JSON files>
//
// scripts/bench runs every benchmark program with repetitions shuffled
// together (Google Benchmark's random interleaving), so repetition k of one
// side of a comparison ran among repetition k of the other, under the same
// stretch of the machine's load. A comparison is made repetition by
// repetition: the ratio of the two sides' k-th runs, and the figure printed
// is the median of those ratios, with their minimum and maximum. The verdict
// follows the median; "noisy" beside it says that the spread reaches both
// sides of the goal, so that one run alone could have said either.
//
// Exit status 0 when every goal has its figures (held or missed), 1 when a
// benchmark is missing or reported an error, 2 on bad usage.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

// One repetition of one benchmark.
struct Run {
  double real_ns = 0;
  std::map<std::string, double> numbers;
};

struct Benchmark {
  std::map<int, Run> runs;  // by repetition index
  std::string error;
};

std::map<std::string, Benchmark> g_benchmarks;

double to_ns(double value, const std::string& unit) {
  if (unit == "us") return value * 1e3;
  if (unit == "ms") return value * 1e6;
  if (unit == "s") return value * 1e9;
  return value;
}

void load(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // The spread of a counter that is always 0 comes out as a bare NaN, which
  // JSON does not have.
  text = std::regex_replace(text, std::regex(R"(: -?(nan|inf|infinity)\b)", std::regex::icase), ": null");
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /* allow_exceptions= */ false);
  if (doc.is_discarded()) std::fprintf(stderr, "cannot read %s\n", file.c_str());
  if (!doc.is_object() || !doc.contains("benchmarks")) return;
  for (const auto& b : doc["benchmarks"]) {
    std::string name = b.value("run_name", b.value("name", ""));
    Benchmark& benchmark = g_benchmarks[name];
    if (b.value("error_occurred", false)) {
      if (benchmark.error.empty()) benchmark.error = b.value("error_message", "error");
      continue;
    }
    // The library's own mean, median and spread rows: the figures here are
    // made from the repetitions themselves.
    if (b.value("run_type", "iteration") == "aggregate") continue;
    Run run;
    run.real_ns = to_ns(b.value("real_time", 0.0), b.value("time_unit", "ns"));
    for (const auto& [key, value] : b.items())
      if (value.is_number()) run.numbers[key] = value.get<double>();
    benchmark.runs[b.value("repetition_index", 0)] = run;
  }
}

// A figure per repetition, or why there is none.
struct Figure {
  std::map<int, double> values;
  std::string problem;
};

Figure problem(std::string text) { return {{}, std::move(text)}; }

// Benchmarks whose name starts with the prefix, in name order.
std::vector<std::pair<std::string, const Benchmark*>> benchmarks_with(const std::string& prefix) {
  std::vector<std::pair<std::string, const Benchmark*>> out;
  for (const auto& [name, benchmark] : g_benchmarks)
    if (name.starts_with(prefix)) out.emplace_back(name, &benchmark);
  return out;
}

using Extract = std::function<double(const Run&)>;

Extract real_time() {
  return [](const Run& run) { return run.real_ns; };
}
Extract counter(std::string key) {
  return [key](const Run& run) {
    auto it = run.numbers.find(key);
    return it == run.numbers.end() ? 0.0 : it->second;
  };
}

Figure of(const Benchmark* benchmark, const Extract& extract) {
  if (benchmark == nullptr) return problem("benchmark missing");
  if (!benchmark->error.empty()) return problem("error: " + benchmark->error);
  if (benchmark->runs.empty()) return problem("benchmark missing");
  Figure figure;
  for (const auto& [index, run] : benchmark->runs) figure.values[index] = extract(run);
  return figure;
}

// The first benchmark whose name starts with the prefix.
Figure figure(const std::string& prefix, const Extract& extract = real_time()) {
  auto found = benchmarks_with(prefix);
  return of(found.empty() ? nullptr : found.front().second, extract);
}

// Over every benchmark with the prefix (and `part` in its name),
// repetition by repetition, the largest value (the slowest screen, the most
// allocations).
Figure largest(const std::string& prefix, const Extract& extract = real_time(), const std::string& part = "") {
  auto found = benchmarks_with(prefix);
  std::erase_if(found, [&](const auto& entry) { return entry.first.find(part) == std::string::npos; });
  if (found.empty()) return problem("benchmark missing");
  Figure out;
  for (const auto& [name, benchmark] : found) {
    Figure one = of(benchmark, extract);
    if (!one.problem.empty()) return one;
    for (const auto& [index, value] : one.values)
      out.values[index] = out.values.contains(index) ? std::max(out.values[index], value) : value;
  }
  return out;
}

// Two figures made into one repetition by repetition. A side measured once
// (a benchmark with a single run of its own) meets every run of the other.
Figure combine(const Figure& a, const Figure& b, const std::function<double(double, double)>& how) {
  if (!a.problem.empty()) return a;
  if (!b.problem.empty()) return b;
  Figure out;
  if (a.values.size() == 1 || b.values.size() == 1) {
    for (const auto& [i, x] : a.values)
      for (const auto& [j, y] : b.values) out.values[a.values.size() == 1 ? j : i] = how(x, y);
  } else {
    for (const auto& [index, x] : a.values)
      if (auto it = b.values.find(index); it != b.values.end()) out.values[index] = how(x, it->second);
  }
  if (out.values.empty()) return problem("no repetition of both sides");
  return out;
}

Figure scaled(Figure figure, double factor) {
  for (auto& [index, value] : figure.values) value *= factor;
  return figure;
}

Figure ratio(const Figure& ours, const Figure& theirs) {
  return combine(ours, theirs, [](double x, double y) { return y != 0 ? x / y : 0; });
}

// One counter of two benchmarks, ours / theirs.
Figure counter_ratio(const std::string& ours, const std::string& theirs, const std::string& key) {
  return ratio(figure(ours, counter(key)), figure(theirs, counter(key)));
}

struct Spread {
  double low = 0, median = 0, high = 0;
};

Spread spread(const Figure& figure) {
  std::vector<double> values;
  for (const auto& [index, value] : figure.values) values.push_back(value);
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {values.front(), median, values.back()};
}

int g_missing = 0;

void print_line(const std::string& what, const std::string& measured, const std::string& goal,
                const std::string& verdict) {
  std::printf("%-46s %-34s goal %-26s %s\n", what.c_str(), measured.c_str(), goal.c_str(), verdict.c_str());
}

std::string format(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

// One goal's line. `pattern` prints one value (e.g. "%.2fx"); the median
// comes first, then the lowest and highest repetition when they differ.
// `holds` judges one value.
void goal(const std::string& what, const Figure& figure, const char* pattern, const std::string& goal_text,
          const std::function<bool(double)>& holds) {
  const bool held_to_nothing = goal_text == "none";
  if (!figure.problem.empty()) {
    print_line(what, figure.problem, goal_text, "NO FIGURE");
    ++g_missing;
    return;
  }
  Spread s = spread(figure);
  std::string measured = format(pattern, s.median);
  if (s.low != s.high) measured += " (" + format(pattern, s.low) + " to " + format(pattern, s.high) + ")";
  std::string verdict = held_to_nothing ? "-" : holds(s.median) ? "holds" : "missed";
  if (holds(s.low) != holds(s.high)) verdict += ", noisy";
  print_line(what, measured, goal_text, verdict);
}

// A figure shown beside a goal's line to explain it, held to nothing.
void info(const std::string& what, const Figure& figure, const char* pattern) {
  goal(what, figure, pattern, "none", [](double) { return true; });
}

auto at_most(double limit) {
  return [limit](double value) { return value <= limit; };
}
auto below(double limit) {
  return [limit](double value) { return value < limit; };
}
auto at_least(double limit) {
  return [limit](double value) { return value >= limit; };
}

// ours / theirs by time, at most `limit`.
void time_ratio(const std::string& what, const std::string& ours, const std::string& theirs, double limit) {
  goal(what, ratio(figure(ours), figure(theirs)), "%.2fx", format("<= %.2gx", limit), at_most(limit));
}

void zero_allocations(const std::string& what, const std::string& prefix, const std::string& key) {
  goal(what, largest(prefix, counter(key)), "%g", "0", [](double value) { return value == 0; });
}

bool installer_screen(const std::string& name) {
  for (const char* screen : {"/welcome/", "/keyboard_list/", "/time_zones/", "/summary/", "/progress/"})
    if (name.find(screen) != std::string::npos) return true;
  return false;
}

// A byte count is the same in every repetition; the first one stands.
double first_value(const Benchmark& benchmark, const std::string& key) {
  return benchmark.runs.empty() ? 0 : counter(key)(benchmark.runs.begin()->second);
}

// Over the side-by-side render rows that have the counter (installer screens
// or the sample scenes): the range of ours / ncurses.
void render_ratio(const std::string& what, const std::string& ratio_counter, double limit, bool installer) {
  std::string goal_text = format("<= %.1fx", limit);
  double low = 1e300, high = 0;
  for (const auto& [name, benchmark] : benchmarks_with("BM_RenderFrame/")) {
    if (!benchmark->error.empty() || benchmark->runs.empty()) continue;
    if (!benchmark->runs.begin()->second.numbers.contains(ratio_counter)) continue;
    if (installer_screen(name) != installer) continue;
    low = std::min(low, first_value(*benchmark, ratio_counter));
    high = std::max(high, first_value(*benchmark, ratio_counter));
  }
  if (high == 0) {
    print_line(what, "no figures", goal_text, "NO FIGURE");
    ++g_missing;
    return;
  }
  print_line(what, format("%.2f", low) + format(" to %.2fx (screens)", high), goal_text,
             high <= limit ? "holds" : "missed");
}

// The largest excess of our bytes over ncurses's among the rows that have
// both counters.
void render_excess(const std::string& what, const std::string& ours_key, const std::string& theirs_key,
                   double allowed) {
  std::string goal_text = format("<= ncurses + %g B", allowed);
  double worst = -1e300;
  double ours = 0, theirs = 0;
  for (const auto& [name, benchmark] : benchmarks_with("BM_RenderFrame/")) {
    if (!benchmark->error.empty() || benchmark->runs.empty()) continue;
    if (!benchmark->runs.begin()->second.numbers.contains(ours_key)) continue;
    double mine = first_value(*benchmark, ours_key), peer = first_value(*benchmark, theirs_key);
    if (mine - peer > worst) {
      worst = mine - peer;
      ours = mine;
      theirs = peer;
    }
  }
  if (worst == -1e300) {
    print_line(what, "no figures", goal_text, "NO FIGURE");
    ++g_missing;
    return;
  }
  print_line(what, format("%g", ours) + format(" B vs %g B", theirs), goal_text,
             worst <= allowed ? "holds" : "missed");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: zox-bench-report <folder of benchmark JSON files>\n", stderr);
    return 2;
  }
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(argv[1], error))
    if (entry.path().extension() == ".json") load(entry.path());

  // Why each goal stands where it does is written above it.
  //
  // Every external program goes through the runner; what it adds to a bare
  // spawn must stay well under the program's own start, so that the
  // installer's hundreds of commands cost little more than the commands.
  goal("command runner vs bare posix_spawn", figure("BM_RunnerTakingTurns", counter("pair_ratio")), "%.2fx",
       "<= 1.3x", at_most(1.3));
  // Discovery and the checks run while the user waits on a screen: what
  // they add to their own commands (parsing, lists, checks) stays a fifth of
  // the commands' time, which the user cannot tell from the commands alone.
  time_ratio("candidate discovery vs its two lsblk runs", "BM_DiscoverCandidates", "BM_TwoLsblkCommands", 1.2);
  goal("media discovery vs its own commands", figure("BM_DiscoveryTakingTurns", counter("pair_ratio")), "%.2fx",
       "<= 1.2x", at_most(1.2));
  time_ratio("connection check vs its four commands in sh", "BM_ConnectValidation", "BM_FourCommandsInShell", 1.2);
  time_ratio("installation, every command replayed, vs them", "BM_InstallationRunReplayed",
             "BM_ReplayedCommandsThroughRunner", 1.2);
  // The evidence hash reads whole files while the user waits for the
  // export; the writer's confinement and record around the library's digest
  // may add a fifth.
  goal("hash record 256 MiB vs EVP_Digest loop", figure("BM_HashRecordAgainstDigest", counter("pair_ratio")), "%.2fx",
       "<= 1.2x", at_most(1.2));
  // Every page the export makes resident at its peak, the code it maps in
  // included: that is what the live system must find free for it, beside
  // the installer, on a machine whose root lives in RAM. 4 MiB is the
  // budget it was built to: bounded reads (8 KiB pieces, a 512 KiB log
  // tail), nothing held whole.
  goal("debug export, first: peak growth, every page",
       scaled(figure("BM_DebugExportPeakMemory", counter("peak_growth_bytes")), 1.0 / 1048576), "%.2f MiB",
       "< 4 MiB", below(4));
  info("  its own heap, buffers and stacks only",
       scaled(figure("BM_DebugExportPeakMemory", counter("own_peak_growth_bytes")), 1.0 / 1048576), "%.2f MiB");
  // Whole 1 GiB copies in four pairs under the same load. The copy is most
  // of an installation's wall time and the pipeline only starts dd and
  // waits for it, so it may add at most a tenth to dd's own time: on a
  // 10-minute copy, a minute is the most a user should wait for the
  // pipeline. A repetition's figure is each side's fastest copy: load only
  // ever adds time, so the fastest is the copy the machine touched least.
  // The median of the pairs' own ratios is below it without a goal: single
  // copies of the same command here take from 0.77 s to 1.7 s even with
  // nothing else running, so in one quiet run that median read from 0.53x
  // to 2.2x while each side's fastest copy stayed within 1% of the other's.
  goal("raw copy 1 GiB loop to loop vs bare dd",
       ratio(figure("BM_RawCopyPairs", counter("guarded_ms")), figure("BM_RawCopyPairs", counter("dd_ms"))),
       "%.3fx", "<= 1.1x", at_most(1.1));
  info("  the same, median of the pairs' ratios", figure("BM_RawCopyPairs", counter("pair_ratio")), "%.3fx");
  goal("raw copy: runner's own CPU vs dd's", scaled(figure("BM_RawCopyPairs", counter("runner_cpu_share")), 100),
       "%.2f%%", "< 1%", below(1));
  // The runner's own processor time during the copy: one per cent is what
  // may go to waiting and reading dd's report on a machine that has to copy
  // gigabytes as fast as its disks allow.
  // What the release of an earlier run's leftovers adds to a clean start
  // (the start without it in brackets would be the other row): under a
  // millisecond, nothing a user could see at the start.
  goal("clean start: the leftovers' release adds",
       scaled(combine(figure("BM_CleanStartWithRelease"), figure("BM_CleanStartWithoutRelease"),
                      [](double with, double without) { return with - without; }),
              1e-3),
       "%.3g us", "< 1 ms", below(1000));
  // A system that crashed often leaves thousands of pstore records; past
  // its budget the collection only counts them, so they may add at most
  // half to the export's time.
  time_ratio("debug export, 6,000 pstore records vs none", "BM_DebugExportPstore/1", "BM_DebugExportPstore/0", 1.5);
  // The catalogue's one date per zone is built while the user waits for
  // the time zone screen: at most twice a shell loop of the same commands, the least any program
  // running them one by one would take.
  time_ratio("time zone catalogue vs a shell loop", "BM_TimezoneCatalogue", "BM_ShellZoneLoop", 2);
  // The disk tree is read on every discovery of the disks: it may cost half again a bare parse of the same text, in time and memory.
  goal("lsblk tree 2 MiB vs bare JSON parse", figure("BM_LsblkTreeTakingTurns", counter("pair_ratio")), "%.2fx",
       "<= 1.5x", at_most(1.5));
  goal("lsblk tree 2 MiB: peak heap vs bare parse",
       counter_ratio("BM_ParseLsblkTree", "BM_BareJsonParse", "peak_heap_bytes"),
       "%.2fx", "<= 1.5x", at_most(1.5));
  // Every subsystem logs from its own thread, some in inner loops: a line
  // must cost under a microsecond and never allocate, so that logging never
  // shows in what it logs.
  goal("log enqueue, writer draining (4 threads)", figure("BM_Enqueue/draining_writer"), "%.0f ns", "< 1000 ns",
       below(1000));
  goal("log enqueue, writer lagging (4 threads)", figure("BM_Enqueue/lagging_writer"), "%.0f ns", "< 1000 ns",
       below(1000));
  info("  lines stored, not dropped", scaled(figure("BM_Enqueue/lagging_writer", counter("written")), 100),
       "%.0f%%");
  goal("log enqueue, writer blocked: drop path", figure("BM_Enqueue/blocked_writer_drop_path"), "%.0f ns",
       "< 1000 ns", below(1000));
  zero_allocations("log enqueue allocations", "BM_Enqueue/", "allocations");
  // The screens poll the backend on every frame: an idle poll may cost at
  // most two reads of an empty pipe and never allocate; under a flood the
  // screens must still get half the events of a plain queue and news within
  // 100 ms, a tenth of a second a user would notice.
  time_ratio("backend poll, empty ring vs empty pipe read", "BM_PollEmptyRing", "BM_BarePipeRead", 2);
  goal("backend flood: events/s vs mutex+pipe queue",
       counter_ratio("BM_ScreensDuringFlood/backend_context", "BM_ScreensDuringFlood/mutex_and_pipe",
                     "events_per_second"),
       "%.2fx", ">= 0.5x", at_least(0.5));
  goal("backend flood: longest wait for news", figure("BM_ScreensDuringFlood/backend_context",
                                                      counter("longest_gap_ms")),
       "%.1f ms", "< 100 ms", below(100));
  info("  the same, mutex+pipe queue", figure("BM_ScreensDuringFlood/mutex_and_pipe", counter("longest_gap_ms")),
       "%.1f ms");
  zero_allocations("backend poll allocations", "BM_Poll", "allocations");
  // A refresh copies every disk and target into the screens' snapshot: the
  // copy per target must not grow with the list's size (within 1.5x from
  // 8x16 to 64x128) nor take more than twice the lists' own memory.
  goal("snapshot adoption 64x128 per target vs 8x16",
       figure("BM_AdoptSnapshotPerTarget/distinct_sources", counter("pair_ratio")), "%.2fx", "<= 1.5x",
       at_most(1.5));
  info("  the same, one 8x16 source copied 64 times",
       figure("BM_AdoptSnapshotPerTarget/one_hot_source", counter("pair_ratio")), "%.2fx");
  goal("snapshot adoption memory vs source lists", figure("BM_AdoptSnapshot/64/128", counter("memory_ratio")),
       "%.2fx", "<= 2.0x", at_most(2));
  // The key is shredded once an installation, right after partitioning:
  // its checks (the directory, its parent and the key looked up afresh) may
  // add half to a plain overwrite, and nothing may be allocated where a
  // secret is handled. Ten system calls against five: the ratio grows toward
  // 2x where a system call costs more against a 16 KiB copy.
  goal("key shred, 10 syscalls vs plain write's 5", figure("BM_ShredKeyTakingTurns", counter("pair_ratio")),
       "%.2fx", "<= 1.5x", at_most(1.5));
  zero_allocations("key shred allocations", "BM_ShredKeyTakingTurns", "allocations");
  // Every frame segments and measures all the text it shows: at least three
  // times the speed of a general library doing the same work, so that text
  // never takes a frame's budget.
  goal("segmentation + width vs utf8proc's, mixed",
       figure("BM_MixedAgainstUtf8procTakingTurns", counter("pair_ratio")), "%.1fx", ">= 3x", at_least(3));
  info("  speed vs ICU's segmentation alone", figure("BM_MixedAgainstIcuTakingTurns", counter("pair_ratio")),
       "%.1fx");
  // Most text is ASCII: its width may cost at most two memory scans.
  goal("ASCII text width vs memchr, 256 KB", figure("BM_AsciiWidthTakingTurns", counter("pair_ratio")), "%.2fx",
       "<= 2x", at_most(2));
  // A 10 MB log opened in a view must show within 50 ms, under what a user
  // reads as a pause; the page faults are shown because what they cost
  // decides much of the figure from one machine to another.
  goal("text load 10 MB, fresh process (its CPU)",
       figure("BM_TextBufferSetText/fresh_process", counter("cpu_ms")), "%.3g ms", "< 50 ms", below(50));
  info("  the same, wall clock", figure("BM_TextBufferSetText/fresh_process", counter("wall_ms")), "%.3g ms");
  info("  the same, its page faults", figure("BM_TextBufferSetText/fresh_process", counter("page_faults")), "%.0f");
  goal("text load 10 MB, warm heap (mallopt)", scaled(figure("BM_TextBufferSetText/warm_heap_mallopt"), 1e-6),
       "%.3g ms", "< 50 ms", below(50));
  // Views ask for line starts in inner loops: at most twice an array of the
  // same positions. The array of bare offsets holds half the bytes, so its
  // figure also tells how much of the rope's list the cache kept.
  goal("line start by index vs the same positions",
       figure("BM_LineStartTakingTurns/same_positions", counter("pair_ratio")), "%.2fx", "<= 2x", at_most(2));
  info("  the same, vs a vector of byte offsets",
       figure("BM_LineStartTakingTurns/byte_offsets", counter("pair_ratio")), "%.2fx");
  // Wrapping, a text view and an installer frame each stay within a small
  // part of a 60 Hz frame (2, 0.5 and 5 ms), and a progress tick within a
  // few hundred bytes, so that a slow terminal link keeps up.
  goal("word wrap of 64 KB at width 80 (slowest)", scaled(largest("BM_WordWrapRebuild64K/"), 1e-6), "%.3g ms",
       "< 2 ms", below(2));
  goal("text view draw, 200x60 (slowest)", scaled(largest("BM_DrawViewport200x60/"), 1e-6), "%.3g ms",
       "< 0.5 ms", below(0.5));
  goal("installer frame, draw + render (slowest)", scaled(largest("BM_Frame/"), 1e-6), "%.3g ms", "< 5 ms",
       below(5));
  goal("progress tick at 80x24", figure("BM_ProgressTickBytes", counter("bytes_per_tick")), "%g B", "< 400 B",
       below(400));
  // The renderer's output is checked against ncurses's on the same cells:
  // the same screens always; no more bytes than ncurses's optimiser writes
  // (a fifth more for a whole frame, the frame wrapper's 26 bytes for a
  // change), and no more time on the same job; a whole 200x60 frame within
  // a millisecond and without an allocation.
  {
    auto rows = benchmarks_with("BM_RenderFrame/");
    size_t refused = 0;
    std::string first;
    for (const auto& [name, benchmark] : rows)
      if (!benchmark->error.empty() && refused++ == 0) first = name + ": " + benchmark->error;
    if (rows.empty()) {
      print_line("renderer vs ncurses: same screens", "benchmark missing", "all agree", "NO FIGURE");
      ++g_missing;
    } else {
      print_line("renderer vs ncurses: same screens",
                 format("%g of ", double(rows.size() - refused)) + format("%g agree", double(rows.size())),
                 "all agree", refused == 0 ? "holds" : "missed");
    }
    if (refused != 0) std::printf("  first refusal: %s\n", first.c_str());
  }
  render_ratio("renderer vs ncurses: whole frame, installer", "full_bytes_ratio", 1.2, true);
  // Mostly blank screens, which ncurses clears in one sequence.
  render_ratio("renderer vs ncurses: whole frame, samples", "full_bytes_ratio", 1.2, false);
  // The allowance is the frame wrapper: synchronized update open and close
  // and the final reset.
  render_excess("renderer vs ncurses: one key, changed cells", "zox_key_bytes", "nc_key_bytes", 26);
  render_excess("installer's frame on a key vs ncurses's", "zox_key_frame_bytes", "nc_key_bytes", 26);
  render_excess("renderer vs ncurses: progress tick", "zox_tick_bytes", "nc_tick_bytes", 26);
  goal("renderer: whole 200x60 frame time (slowest)",
       scaled(largest("BM_RenderFrame/", counter("zox_ms"), "/200x60/"), 1e3), "%.0f us", "< 1000 us",
       below(1000));
  // Both turn the same placed cells into bytes written to a memory file.
  goal("renderer vs ncurses: 200x60 frame time (worst)",
       largest("BM_RenderFrame/", counter("pair_ratio"), "/200x60/"), "%.2fx", "<= 1x", at_most(1));
  zero_allocations("renderer: allocations per frame", "BM_RenderFrame/", "render_allocations");
  // The notification service must add little to the bus's own round trip
  // (0.8x an echo service that does nothing but reply and signal), and its
  // memory must not grow with the notifications it has seen.
  goal("Notify throughput vs an echo service", figure("BM_NotifyTakingTurns", counter("pair_ratio")), "%.2fx",
       ">= 0.8x", at_least(0.8));
  goal("zox-notifyd memory over 100 k notifications", figure("BM_MemoryOver100kNotifications",
                                                              counter("rss_growth_kib")),
       "%g KiB growth", "flat (< 1 MiB growth)", below(1024));
  // The audio callback runs on the device's own thread, which must never
  // wait on the heap: no allocation, ever.
  zero_allocations("audio device callback allocations", "BM_DeviceCallback", "allocations");
  // The firmware listing is read around the writing of the boot entries,
  // while the user waits on the progress screen: within three times the least a reader that keeps it must do,
  // with at most one allocation per entry, and a comparison of two within
  // twice one parse. Both sides on fresh pages for their large blocks, as a
  // first parse meets them.
  goal("firmware listing parse vs copy + memchr split", figure("BM_ParseAgainstCopyAndSplit", counter("pair_ratio")),
       "%.2fx", "<= 3x", at_most(3));
  info("  the parse's page faults", figure("BM_ParseAgainstCopyAndSplit", counter("parse_faults")), "%.0f");
  info("  the copy and split's", figure("BM_ParseAgainstCopyAndSplit", counter("copy_and_split_faults")), "%.0f");
  {
    // At most one allocation per entry and a constant.
    Figure entries = figure("BM_ParseFirmwareState", counter("entries"));
    double count = entries.values.empty() ? 0 : entries.values.begin()->second;
    goal("firmware listing parse allocations", figure("BM_ParseFirmwareState", counter("allocations")),
         ("%g for " + format("%g entries", count)).c_str(), "<= 1 per entry + 8", at_most(count + 8));
  }
  time_ratio("firmware state comparison vs one parse", "BM_FirmwareStateEqual", "BM_ParseFirmwareState", 2);
  // Wi-Fi discovery runs while the user waits on the network screen: half
  // again the same bus calls made bare; the route wait's polling thread
  // must leave the processor to the rest (under 5% of a core).
  goal("Wi-Fi discovery, 500 networks vs sd-bus calls", figure("BM_DiscoverWifiPairs", counter("pair_ratio")),
       "%.2fx", "<= 1.5x", at_most(1.5));
  goal("Wi-Fi route wait, CPU over 5 s", figure("BM_RouteWaitCpu", counter("cpu_percent")), "%.2f%% of a core",
       "< 5% of a core", below(5));
  return g_missing == 0 ? 0 : 1;
}
