#pragma once
// The two sides of a comparison taking turns inside one benchmark loop: each
// iteration times one run of each, the order changing from one iteration to
// the next, so that both meet the same moment of the machine's load. The
// figure is the median of the pairs' own ratios ("pair_ratio"), which a
// stall of either side in one pair cannot move; the medians of each side's
// times are kept beside it.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace zox::bench {

inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

class TakingTurns {
 public:
  // One pair; false as soon as either side fails (it answers false).
  template <typename Ours, typename Theirs>
  bool pair(Ours&& ours, Theirs&& theirs) {
    double a = 0, b = 0;
    bool ok = ours_first_ ? timed(ours, a) && timed(theirs, b) : timed(theirs, b) && timed(ours, a);
    ours_first_ = !ours_first_;
    if (!ok) return false;
    ours_.push_back(a);
    theirs_.push_back(b);
    ratios_.push_back(a / b);
    return true;
  }

  // The counters: pair_ratio, and <ours>_ms and <theirs>_ms.
  void report(benchmark::State& state, const std::string& ours, const std::string& theirs) const {
    if (ratios_.empty()) return;
    state.counters["pair_ratio"] = median(ratios_);
    state.counters[ours + "_ms"] = median(ours_);
    state.counters[theirs + "_ms"] = median(theirs_);
  }

 private:
  template <typename Side>
  static bool timed(Side& side, double& ms) {
    auto start = std::chrono::steady_clock::now();
    bool ok = side();
    ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return ok;
  }

  bool ours_first_ = true;
  std::vector<double> ours_, theirs_, ratios_;
};

}  // namespace zox::bench
