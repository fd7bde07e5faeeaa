// Reads the JSON files the benchmarks wrote into one folder and prints one
// line per goal: what was measured, the goal, and whether it holds.
//
//   zox-bench-report <folder of benchmark JSON files>
//
// Exit status 0 when every goal has its figures (held or missed), 1 when a
// benchmark is missing or reported an error, 2 on bad usage.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

struct Row {
  double real_ns = 0;
  std::map<std::string, double> numbers;
  std::string error;
};

std::map<std::string, Row> g_rows;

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
    Row row;
    if (b.value("error_occurred", false)) {
      row.error = b.value("error_message", "error");
      g_rows[name] = row;
      continue;
    }
    std::string run_type = b.value("run_type", "iteration");
    // With repetitions the median stands for the run; a single run's own
    // row is used when there is no median.
    std::string aggregate = b.value("aggregate_name", "");
    // A benchmark that computes its own minimum is compared by it.
    if (run_type == "aggregate" && aggregate == "min") name += "#min";
    else if (run_type == "aggregate" && aggregate != "median") continue;
    if (run_type == "iteration" && g_rows.contains(name)) continue;
    row.real_ns = to_ns(b.value("real_time", 0.0), b.value("time_unit", "ns"));
    for (const auto& [key, value] : b.items())
      if (value.is_number()) row.numbers[key] = value.get<double>();
    g_rows[name] = row;
  }
}

// Rows whose name starts with the prefix, in name order.
std::vector<std::pair<std::string, const Row*>> rows_with(const std::string& prefix) {
  std::vector<std::pair<std::string, const Row*>> out;
  for (const auto& [name, row] : g_rows)
    if (name.starts_with(prefix)) out.emplace_back(name, &row);
  return out;
}

const Row* row_of(const std::string& prefix) {
  auto rows = rows_with(prefix);
  return rows.empty() ? nullptr : rows.front().second;
}

int g_missing = 0;

void line(const std::string& what, const std::string& measured, const std::string& goal, std::optional<bool> holds) {
  std::printf("%-44s %-30s goal %-26s %s\n", what.c_str(), measured.c_str(), goal.c_str(),
              !holds ? "NO FIGURE" : *holds ? "holds" : "missed");
  if (!holds) ++g_missing;
}

std::string format(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

// An error or a missing row, told on the goal's line; true when usable.
bool usable(const std::string& what, const std::string& goal, std::initializer_list<const Row*> rows) {
  for (const Row* row : rows) {
    if (row == nullptr) {
      line(what, "benchmark missing", goal, std::nullopt);
      return false;
    }
    if (!row->error.empty()) {
      line(what, "error: " + row->error, goal, std::nullopt);
      return false;
    }
  }
  return true;
}

double number(const Row& row, const std::string& key) {
  auto it = row.numbers.find(key);
  return it == row.numbers.end() ? 0 : it->second;
}

// ours / theirs by time, at most `limit`.
void time_ratio(const std::string& what, const std::string& ours, const std::string& theirs, double limit) {
  std::string goal = format("<= %.1fx", limit);
  const Row* a = row_of(ours);
  const Row* b = row_of(theirs);
  if (!usable(what, goal, {a, b})) return;
  double ratio = a->real_ns / b->real_ns;
  line(what, format("%.2fx", ratio), goal, ratio <= limit);
}

void time_limit(const std::string& what, const std::string& prefix, double limit_ns, const char* unit,
                double unit_ns) {
  std::string goal = "< " + format("%g", limit_ns / unit_ns) + " " + unit;
  auto rows = rows_with(prefix);
  if (rows.empty()) {
    line(what, "benchmark missing", goal, std::nullopt);
    return;
  }
  double worst = 0;
  for (const auto& [name, row] : rows) {
    if (!usable(what, goal, {row})) return;
    worst = std::max(worst, row->real_ns);
  }
  std::string measured = format("%.3g ", worst / unit_ns) + unit + (rows.size() > 1 ? " (slowest)" : "");
  line(what, measured, goal, worst < limit_ns);
}

void zero_allocations(const std::string& what, const std::string& prefix, const std::string& counter) {
  auto rows = rows_with(prefix);
  if (rows.empty()) {
    line(what, "benchmark missing", "0", std::nullopt);
    return;
  }
  double most = 0;
  for (const auto& [name, row] : rows) {
    if (!usable(what, "0", {row})) return;
    most = std::max(most, number(*row, counter));
  }
  line(what, format("%g", most), "0", most == 0);
}

bool installer_screen(const std::string& name) {
  for (const char* screen : {"/welcome/", "/keyboard_list/", "/time_zones/", "/summary/", "/progress/"})
    if (name.find(screen) != std::string::npos) return true;
  return false;
}

// Over the side-by-side render rows that have the counter (installer screens
// or the sample scenes): the range of ours / ncurses.
void render_ratio(const std::string& what, const std::string& ratio_counter, double limit, bool installer) {
  std::string goal = format("<= %.1fx", limit);
  double low = 1e300, high = 0;
  for (const auto& [name, row] : rows_with("BM_RenderFrame/")) {
    if (!row->error.empty() || !row->numbers.contains(ratio_counter)) continue;
    if (installer_screen(name) != installer) continue;
    low = std::min(low, number(*row, ratio_counter));
    high = std::max(high, number(*row, ratio_counter));
  }
  if (high == 0) {
    line(what, "no figures", goal, std::nullopt);
    return;
  }
  line(what, format("%.2f", low) + format("-%.2fx", high), goal, high <= limit);
}

// The largest excess of our bytes over ncurses's among the rows that have it.
void render_excess(const std::string& what, const std::string& kind, double allowed) {
  std::string goal = format("<= ncurses + %g B", allowed);
  double worst = -1e300;
  double ours = 0, theirs = 0;
  for (const auto& [name, row] : rows_with("BM_RenderFrame/")) {
    if (!row->error.empty() || !row->numbers.contains("zox_" + kind)) continue;
    double excess = number(*row, "zox_" + kind) - number(*row, "nc_" + kind);
    if (excess > worst) {
      worst = excess;
      ours = number(*row, "zox_" + kind);
      theirs = number(*row, "nc_" + kind);
    }
  }
  if (worst == -1e300) {
    line(what, "no figures", goal, std::nullopt);
    return;
  }
  line(what, format("%g", ours) + format(" B vs %g B", theirs), goal, worst <= allowed);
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

  time_ratio("command runner vs bare posix_spawn", "BM_RunnerTrue", "BM_BareSpawnTrue", 1.3);
  time_ratio("candidate discovery vs its two lsblk runs", "BM_DiscoverCandidates", "BM_TwoLsblkCommands", 1.2);
  time_ratio("media discovery vs its own commands", "BM_DiscoverSystem", "BM_DiscoveryCommands", 1.2);
  time_ratio("connection check vs its four commands in sh", "BM_ConnectValidation", "BM_FourCommandsInShell", 1.2);
  time_ratio("installation run vs its instant commands", "BM_InstallationRunInstantCommands",
             "BM_InstantCommandsThroughRunner", 1.2);
  time_ratio("hash record 256 MiB vs sha256sum", "BM_WriteFileHashRecord", "BM_Sha256sumFile", 1.2);
  {
    const Row* row = row_of("BM_DebugExportPeakMemory");
    const std::string what = "debug export: peak memory growth";
    if (usable(what, "< 4 MiB", {row})) {
      double mib = number(*row, "peak_growth_bytes") / 1048576;
      line(what, format("%.2f MiB", mib), "< 4 MiB", mib < 4);
    }
  }
  {
    // Whole 1 GiB copies, run in pairs under the same load: the median of
    // the pairs' own ratios. The fastest copies of each side, compared on
    // their own, hang on one lucky copy of either side.
    const Row* pairs = row_of("BM_RawCopyPairs/iterations:1/real_time");
    if (usable("raw copy 1 GiB loop to loop vs bare dd", "<= 1.05x", {pairs}) && number(*pairs, "pair_ratio") > 0) {
      double ratio = number(*pairs, "pair_ratio");
      line("raw copy 1 GiB loop to loop vs bare dd", format("%.3fx", ratio), "<= 1.05x", ratio <= 1.05);
    }
  }
  {
    // What the release of an earlier run's leftovers adds to a clean start.
    const Row* with = row_of("BM_CleanStartWithRelease");
    const Row* without = row_of("BM_CleanStartWithoutRelease");
    const std::string what = "clean start: the leftovers' release adds";
    if (usable(what, "< 1 ms", {with, without})) {
      double added = with->real_ns - without->real_ns;
      line(what, format("%.3g us", added / 1e3) + format(" (start %.3g us)", without->real_ns / 1e3), "< 1 ms",
           added < 1e6);
    }
  }
  time_ratio("debug export, 6,000 pstore records vs none", "BM_DebugExportPstore/1", "BM_DebugExportPstore/0", 1.5);
  time_ratio("time zone catalogue vs a shell loop", "BM_TimezoneCatalogue", "BM_ShellZoneLoop", 2);
  time_ratio("lsblk tree 2 MiB vs bare JSON parse", "BM_ParseLsblkTree", "BM_BareJsonParse", 1.5);
  {
    const Row* ours = row_of("BM_ParseLsblkTree");
    const Row* bare = row_of("BM_BareJsonParse");
    const std::string what = "lsblk tree 2 MiB: peak heap vs bare parse";
    if (usable(what, "<= 1.5x", {ours, bare}) && number(*bare, "peak_heap_bytes") > 0) {
      double ratio = number(*ours, "peak_heap_bytes") / number(*bare, "peak_heap_bytes");
      line(what, format("%.2fx", ratio) + format(" of %.1f MiB", number(*bare, "peak_heap_bytes") / 1048576),
           "<= 1.5x", ratio <= 1.5);
    }
  }
  time_limit("log enqueue, writer draining (4 threads)", "BM_Enqueue/draining_writer", 1000, "ns", 1);
  time_limit("log enqueue, writer blocked: drop path", "BM_Enqueue/blocked_writer_drop_path", 1000, "ns", 1);
  zero_allocations("log enqueue allocations", "BM_Enqueue/", "allocations");
  time_ratio("backend poll, empty ring vs empty pipe read", "BM_PollEmptyRing", "BM_BarePipeRead", 2);
  time_ratio("backend poll during a progress flood", "BM_PollDuringProgressFlood/real_time", "BM_BarePipeRead", 2);
  zero_allocations("backend poll allocations", "BM_Poll", "allocations");
  {
    const Row* small = row_of("BM_AdoptSnapshot/8/16");
    const Row* large = row_of("BM_AdoptSnapshot/64/128");
    if (usable("snapshot adoption 64x128 per target vs 8x16", "<= 1.5x", {small, large})) {
      double ratio = number(*large, "ns_per_target") / number(*small, "ns_per_target");
      line("snapshot adoption 64x128 per target vs 8x16", format("%.2fx", ratio), "<= 1.5x", ratio <= 1.5);
      double memory = number(*large, "memory_ratio");
      line("snapshot adoption memory vs source lists", format("%.2fx", memory), "<= 2.0x", memory <= 2);
    }
  }
  time_ratio("key shred 16 KiB vs plain write+fsync+unlink", "BM_ShredKey", "BM_PlainOverwriteUnlink", 1.5);
  zero_allocations("key shred allocations", "BM_ShredKey", "allocations");
  {
    const Row* ours = row_of("BM_ZoxWalkClusters/1");
    const Row* icu = row_of("BM_IcuCharacterBreak/1");
    if (usable("segmentation + width vs ICU, mixed text", ">= 3x ICU's speed", {ours, icu})) {
      double speedup = icu->real_ns / ours->real_ns;
      line("segmentation + width vs ICU, mixed text", format("%.1fx ICU's speed", speedup), ">= 3x ICU's speed",
           speedup >= 3);
    }
  }
  time_ratio("ASCII text width vs memchr, 256 KB", "BM_ZoxTextWidth/0", "BM_Memchr/0", 2);
  time_limit("text load 10 MB, fresh process", "BM_TextBufferSetText/fresh_process", 50e6, "ms", 1e6);
  time_limit("text load 10 MB, warm heap (mallopt)", "BM_TextBufferSetText/warm_heap_mallopt", 50e6, "ms", 1e6);
  time_ratio("line start by index vs a vector", "BM_RopeLineStart", "BM_VectorLineStart", 2);
  time_limit("word wrap of 64 KB at width 80", "BM_WordWrapRebuild64K/", 2e6, "ms", 1e6);
  time_limit("text view draw, 200x60", "BM_DrawViewport200x60/", 0.5e6, "ms", 1e6);
  time_limit("installer frame, draw + render", "BM_Frame/", 5e6, "ms", 1e6);
  {
    const Row* tick = row_of("BM_ProgressTickBytes");
    if (usable("progress tick at 80x24", "< 400 B", {tick})) {
      double bytes = number(*tick, "bytes_per_tick");
      line("progress tick at 80x24", format("%g B", bytes), "< 400 B", bytes < 400);
    }
  }
  {
    auto rows = rows_with("BM_RenderFrame/");
    size_t refused = 0;
    std::string first;
    for (const auto& [name, row] : rows)
      if (!row->error.empty() && refused++ == 0) first = name + ": " + row->error;
    if (rows.empty()) line("renderer vs ncurses: same screens", "benchmark missing", "all agree", std::nullopt);
    else line("renderer vs ncurses: same screens", format("%g of ", double(rows.size() - refused)) +
                                                       format("%g agree", double(rows.size())),
              "all agree", refused == 0);
    if (refused != 0) std::printf("  first refusal: %s\n", first.c_str());
  }
  render_ratio("renderer vs ncurses: whole frame, installer", "full_bytes_ratio", 1.2, true);
  // Mostly blank screens, which ncurses clears in one sequence.
  render_ratio("renderer vs ncurses: whole frame, samples", "full_bytes_ratio", 1.2, false);
  // The frame wrapper: synchronized update open and close and the final reset.
  render_excess("renderer vs ncurses: one key in a list", "key_bytes", 26);
  render_excess("renderer vs ncurses: progress tick", "tick_bytes", 26);
  {
    double slowest = 0, ratio = 0;
    bool any = false;
    for (const auto& [name, row] : rows_with("BM_RenderFrame/")) {
      if (!row->error.empty() || name.find("/200x60/") == std::string::npos) continue;
      any = true;
      slowest = std::max(slowest, number(*row, "zox_us"));
      ratio = std::max(ratio, number(*row, "us_ratio"));
    }
    line("renderer: whole 200x60 frame time", format("%.0f us", slowest) + format(", %.2fx ncurses", ratio),
         "< 1000 us, <= 1x ncurses", any ? std::optional<bool>(slowest < 1000 && ratio <= 1) : std::nullopt);
  }
  zero_allocations("renderer: allocations per frame", "BM_RenderFrame/", "render_allocations");
  {
    const Row* ours = row_of("BM_NotifyRoundTrip/zox_notifyd");
    const Row* echo = row_of("BM_NotifyRoundTrip/echo_service");
    if (usable("Notify throughput vs an echo service", ">= 0.8x", {ours, echo})) {
      double ratio = number(*ours, "items_per_second") / number(*echo, "items_per_second");
      line("Notify throughput vs an echo service", format("%.2fx", ratio), ">= 0.8x", ratio >= 0.8);
    }
  }
  {
    const Row* memory = row_of("BM_MemoryOver100kNotifications");
    if (usable("zox-notifyd memory over 100 k notifications", "flat (< 1 MiB growth)", {memory})) {
      double growth = number(*memory, "rss_growth_kib");
      line("zox-notifyd memory over 100 k notifications", format("%g KiB growth", growth), "flat (< 1 MiB growth)",
           growth < 1024);
    }
  }
  zero_allocations("audio device callback allocations", "BM_DeviceCallback", "allocations");
  time_ratio("firmware listing parse vs memchr, 256 KiB", "BM_ParseFirmwareState", "BM_FirmwareLinesMemchr", 3);
  {
    const Row* parse = row_of("BM_ParseFirmwareState");
    const std::string goal = "<= 1 per entry + 8";
    if (usable("firmware listing parse allocations", goal, {parse})) {
      double entries = number(*parse, "entries");
      double allocations = number(*parse, "allocations");
      line("firmware listing parse allocations", format("%g", allocations) + format(" for %g entries", entries),
           goal, allocations <= entries + 8);
    }
  }
  time_ratio("firmware state comparison vs one parse", "BM_FirmwareStateEqual", "BM_ParseFirmwareState", 2);
  time_ratio("Wi-Fi discovery, 500 networks vs busctl", "BM_DiscoverWifi_zox", "BM_DiscoverWifi_busctl_three_calls",
             1.5);
  {
    const Row* wait = row_of("BM_RouteWaitCpu");
    if (usable("Wi-Fi route wait, CPU over 5 s", "< 5% of a core", {wait})) {
      double percent = number(*wait, "cpu_percent");
      line("Wi-Fi route wait, CPU over 5 s", format("%.2f%% of a core", percent), "< 5% of a core", percent < 5);
    }
  }
  return g_missing == 0 ? 0 : 1;
}
